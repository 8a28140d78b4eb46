// The client against the simulator stand-in under Wine, over real pipes and
// sockets, with configuration files in the prefix's folders and ports in its
// registry (written by the stand-in as it starts).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sim_server.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using simstandin::SimServer;
using simstandin::SimServerOptions;
using simstandin::Transport;

// Answers an empty string when the lookup fails, so callers append to it without a check. The path
// is freed on both ways out: CoTaskMemFree accepts the null that a failed lookup leaves.
std::wstring FolderOf(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

// The answer is taken when the fixture is built, so a test that changed the current folder later
// would write its file where it was before.
std::wstring CurrentFolder() {
  wchar_t buffer[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, buffer);
  return buffer;
}

// SimBus.cfg in the three folders the client reads, removed afterwards.
class ConfigFiles {
 public:
  // The values index paths_, so the order here must match the three assignments in the constructor
  // and the size of the array.
  enum Where { Public, User, Current };
  ConfigFiles() {
    paths_[Public] = FolderOf(FOLDERID_PublicDocuments) + L"\\SimBus.cfg";
    paths_[User] = FolderOf(FOLDERID_Documents) + L"\\SimBus.cfg";
    paths_[Current] = CurrentFolder() + L"\\SimBus.cfg";
    // A file left by a run that was cut short would change the defaults that several tests open
    // with, so each fixture begins with none.
    RemoveAll();
  }
  ~ConfigFiles() { RemoveAll(); }
  // Replaces the whole file, so a second Write to the same place leaves nothing of the first. The
  // text goes out byte for byte: callers supply their own CR LF. A failed assertion here only
  // returns from Write, and the calling test goes on with the failure recorded.
  void Write(Where where, const std::string& text) {
    HANDLE file = CreateFileW(paths_[where].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  void RemoveAll() {
    // Deleting a file that is not there fails, which is the usual case here, so the result is
    // ignored.
    for (const auto& p : paths_) DeleteFileW(p.c_str());
  }

 private:
  std::wstring paths_[3];
};

// Lays out each word with its lowest byte first, whatever the host's order: 0xF0000001 becomes 01
// 00 00 F0. Expected requests and simulated records are both built from it.
std::vector<std::uint8_t> Le(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return bytes;
}

// Builds the first request expected on every connection: four words (16 bytes), a name field of
// 256 bytes padded with zeros, and six words (24 bytes), which make the 296 in the first word. The
// name must not exceed 256 bytes, as it is copied into the field without a check.
std::vector<std::uint8_t> OpenRecord(const std::string& name) {
  std::vector<std::uint8_t> r = Le({296, 28, 0xF0000001, 1});
  std::vector<std::uint8_t> field(256, 0);
  std::memcpy(field.data(), name.data(), name.size());
  r.insert(r.end(), field.begin(), field.end());
  for (auto b : Le({0, 0x50334400, 4, 2, 0, 0})) r.push_back(b);
  return r;
}

// Serves where a dispatch needs some procedure: a null one has an answer of its own, which would
// hide the status under test.
void KVO_CALL IgnoreRecord(void*, std::uint32_t, void*) {}

class SimBusLink : public ::testing::Test {
 protected:
  void TearDown() override {
    // Calls SimBus_Close directly, because the fixture's Close erases from open_ and would upset
    // this loop. The count checked afterwards is the whole process's, so a connection that a test
    // opened outside Open and left behind fails here.
    for (SimBusHandle h : open_) SimBus_Close(h);
    open_.clear();
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
  }
  // Must come before Open, and before any configuration text that quotes a port, since Port is
  // asked of the running server.
  bool Start(SimServerOptions options = {}) {
    sim_ = std::make_unique<SimServer>(std::move(options));
    return sim_->Start();
  }
  SimBusResult Open(SimBusHandle* handle, const char* name = "KVOGauge", std::uint32_t index = 0) {
    const SimBusResult r = SimBus_Open(handle, name, nullptr, 0, nullptr, index);
    // Only a successful open is remembered, so TearDown has nothing to close for a failed one.
    if (r == kSimBusOk) open_.push_back(*handle);
    return r;
  }
  SimBusResult Close(SimBusHandle handle) {
    // Forgotten before it is closed, so TearDown cannot close the same handle a second time.
    std::erase(open_, handle);
    return SimBus_Close(handle);
  }
  std::string KindOfFirst() {
    // Waits for the first request and not just the connection, so the server has seen real traffic
    // on the transport it names. EXPECT is used because ASSERT cannot return from a function with
    // a value.
    EXPECT_TRUE(sim_->WaitForRequests(1, 1, 30s));
    auto info = sim_->Connection(1);
    return info ? info->kind : "";
  }
  // Looks behind the opaque handle at the connection object itself; valid only until the handle is
  // closed.
  static simbus::ClientConnection* Of(SimBusHandle h) { return static_cast<simbus::ClientConnection*>(h); }

  // Members are destroyed in reverse order, so the server stops before the configuration files are
  // removed, and both happen after TearDown has closed the connections.
  ConfigFiles files_;
  std::unique_ptr<SimServer> sim_;
  std::vector<SimBusHandle> open_;
};

TEST_F(SimBusLink, DefaultConfigurationReachesThePipeWithTheRecordsByteForByte) {
  ASSERT_TRUE(Start());
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  EXPECT_EQ(KindOfFirst(), "pipe");
  ASSERT_EQ(SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  ASSERT_EQ(SimBus_AddClientEventToNotificationGroup(h, 0, 1, 1), kSimBusOk);
  ASSERT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 10000000), kSimBusOk);
  // The calls return without showing that the server has read anything, so the test waits for all
  // four requests: the open and the three calls above.
  ASSERT_TRUE(sim_->WaitForRequests(1, 4, 30s));
  const auto requests = sim_->Requests(1);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], OpenRecord("KVOGauge"));
  // Five words (20 bytes) and the 256-byte name make 276. The fourth word counts the requests of
  // the connection: the open carried 1, this one 2, and the next two 3 and 4.
  std::vector<std::uint8_t> map = Le({276, 28, 0xF0000004, 2, 1});
  std::vector<std::uint8_t> name(256, 0);
  std::memcpy(name.data(), "AXIS_THROTTLE1_SET", 18);
  map.insert(map.end(), name.begin(), name.end());
  EXPECT_EQ(requests[1], map);
  EXPECT_EQ(requests[2], Le({28, 28, 0xF0000007, 3, 0, 1, 1}));
  EXPECT_EQ(requests[3], Le({24, 28, 0xF0000009, 4, 0, 10000000}));
}

TEST_F(SimBusLink, WithoutThePipeOnlyIpv4Listening) {
  SimServerOptions options;
  // With the pipe and IPv6 both absent, the default open has to get past them before it reaches
  // the one listener left.
  options.serve_pipe = false;
  options.serve_ipv6 = false;
  ASSERT_TRUE(Start(options));
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  EXPECT_EQ(KindOfFirst(), "ipv4");
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
}

TEST_F(SimBusLink, Ipv6AtTheLoopbackFromTheCurrentFolder) {
  ASSERT_TRUE(Start());
  // Written after Start, which settles the port, and before Open, which reads the file.
  files_.Write(ConfigFiles::Current, "[SimBus]\r\nProtocol=IPv6\r\nAddress=::1\r\nPort=" +
                                         std::to_string(sim_->Port(Transport::IPv6)) + "\r\n");
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  EXPECT_EQ(KindOfFirst(), "ipv6");
}

TEST_F(SimBusLink, APipeNameFromTheUsersDocuments) {
  SimServerOptions options;
  options.pipe_name = L"KVO link test";
  // With the sockets off, only the pipe of this name can answer, so a client that ignored the
  // section could not pass by falling back.
  options.serve_ipv4 = options.serve_ipv6 = false;
  ASSERT_TRUE(Start(options));
  // The suffix .2 matches the index 2 passed to Open below. No protocol is given, and the link is
  // still expected to be a pipe.
  files_.Write(ConfigFiles::User, "[SimBus.2]\r\nPort=KVO link test\r\n");
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h, "KVOGauge", 2), kSimBusOk);
  EXPECT_EQ(KindOfFirst(), "pipe");
}

TEST_F(SimBusLink, TheReceiveLimitFromThePublicDocumentsOnlyGrows) {
  ASSERT_TRUE(Start());
  files_.Write(ConfigFiles::Public, "[SimBus]\r\nMaxReceiveSize=100000\r\n");
  files_.Write(ConfigFiles::Current, "[SimBus]\r\nMaxReceiveSize=50000\r\n");
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  // Both files are taken into account and the larger value stands: the 50000 of the current folder
  // does not lower the 100000 of the public one.
  EXPECT_EQ(Of(h)->Framing().MaxReceiveSize(), 100000u);
}

// KeepRecord writes through this without a null check, so it must point at a live vector during
// every dispatch that uses that procedure.
std::vector<std::vector<std::uint8_t>>* g_records = nullptr;
void KVO_CALL KeepRecord(void* record, std::uint32_t length, void*) {
  // Copies the bytes, so the test can compare them after the callback has returned.
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  g_records->emplace_back(bytes, bytes + length);
}

// On a message pipe each record the server sends is one message. The
// client's end reads bytes, as it was opened (and so reads in the skip mode):
// a message larger than the client's first read (2 KiB) comes in parts with
// no ERROR_MORE_DATA, and the record is handed out whole. (A handle that
// reads messages answers ERROR_MORE_DATA for such a part; the Win32 backend's
// test shows that path on a handle switched before the channel takes it,
// which then keeps every completion.)
TEST_F(SimBusLink, AMessagePipeHandsOverRecordsLargerThanTheFirstReadWhole) {
  SimServerOptions options;
  options.pipe_message_mode = true;
  options.serve_ipv4 = options.serve_ipv6 = false;
  ASSERT_TRUE(Start(options));
  files_.Write(ConfigFiles::Current, "[SimBus]\r\nMaxReceiveSize=100000\r\n");
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  ASSERT_EQ(Of(h)->Kind(), simbus::ChannelKind::Pipe);
  // The lengths sent below are chosen around this capacity; if it changes, they no longer test
  // what they are meant to.
  ASSERT_EQ(Of(h)->Framing().Capacity(), 2048u);
  DWORD state = 0;
  ASSERT_TRUE(GetNamedPipeHandleStateW(reinterpret_cast<HANDLE>(Of(h)->Handle()), &state, nullptr, nullptr, nullptr,
                                       nullptr, 0));
  EXPECT_EQ(state & PIPE_READMODE_MESSAGE, 0u) << "the client's end reads bytes";
  ASSERT_TRUE(sim_->WaitForRequests(1, 1, 30s));
  std::vector<std::vector<std::uint8_t>> records;
  g_records = &records;
  // At most 3000 tries with 10 ms between them, about 30 seconds. The Open reply is taken out
  // first so that records and sent line up index by index later.
  for (int i = 0; i < 3000 && records.empty(); ++i) {
    ASSERT_EQ(SimBus_CallDispatch(h, &KeepRecord, nullptr), kSimBusOk);
    if (records.empty()) Sleep(10);
  }
  ASSERT_EQ(records.size(), 1u) << "the Open reply";
  records.clear();

  std::vector<std::vector<std::uint8_t>> sent;
  std::uint8_t seed = 1;
  // Against a first read of 2048 bytes, 2049 is one byte over, 4096 exactly twice as much, and
  // 20000 nearly ten times; 24 and 60 fit, and show that a short record after a long one is still
  // cut at the right place.
  for (const std::uint32_t length : {3000u, 2049u, 5000u, 24u, 20000u, 4096u, 60u}) {
    std::vector<std::uint8_t> record = Le({length, 1, 4});
    // The first three words fill bytes 0 to 11, so the pattern starts at 12. The seed moves it by
    // one for each record: byte 12 is 13 in the first and 14 in the second, so bytes taken from a
    // neighbouring record show up in the comparison.
    for (std::uint32_t i = 12; i < length; ++i) record.push_back(static_cast<std::uint8_t>(seed + i));
    ++seed;
    sent.push_back(std::move(record));
  }
  for (const auto& record : sent) ASSERT_TRUE(sim_->SendBytes(1, record));
  // A broken link ends the loop early, so that the checks below report its close status instead of
  // waiting out the bound.
  for (int i = 0; i < 3000 && records.size() < sent.size() && !Of(h)->IsBroken(); ++i) {
    ASSERT_EQ(SimBus_CallDispatch(h, &KeepRecord, nullptr), kSimBusOk);
    if (records.size() < sent.size()) Sleep(10);
  }
  g_records = nullptr;
  EXPECT_FALSE(Of(h)->IsBroken()) << std::hex << Of(h)->CloseStatus();
  ASSERT_EQ(records.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(records[i], sent[i]) << "record " << i;
}

TEST_F(SimBusLink, ABusyPipeThatFreesInTime) {
  ASSERT_TRUE(Start());
  // Together with the next test this brackets the client's patience: a hold of 1500 ms is waited
  // out and the pipe is used, while one of 8000 ms makes it go on to a socket.
  ASSERT_TRUE(sim_->HoldPipeBusy(1500ms));
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  EXPECT_EQ(Of(h)->Kind(), simbus::ChannelKind::Pipe);
}

TEST_F(SimBusLink, ABusyPipeThatDoesNotFreeGoesOnToIpv6) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(sim_->HoldPipeBusy(8000ms));
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  EXPECT_EQ(Of(h)->Kind(), simbus::ChannelKind::Socket);
}

TEST_F(SimBusLink, NagleIsSwitchedOffExactlyWhenAsked) {
  ASSERT_TRUE(Start());
  // Each round rewrites the file and opens a new connection, as the setting is looked at through a
  // fresh open. The round without the key shows that the option is not simply set on every socket.
  for (const bool off : {false, true}) {
    files_.Write(ConfigFiles::Current, "[SimBus]\r\nProtocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" +
                                           std::to_string(sim_->Port(Transport::IPv4)) +
                                           (off ? "\r\nDisableNagle=1\r\n" : "\r\n"));
    SimBusHandle h = nullptr;
    ASSERT_EQ(Open(&h), kSimBusOk);
    ASSERT_EQ(Of(h)->Kind(), simbus::ChannelKind::Socket);
    int value = 0;  // the option may come back in fewer bytes
    int length = sizeof value;
    ASSERT_EQ(getsockopt(static_cast<SOCKET>(Of(h)->Handle()), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char*>(&value), &length),
              0);
    EXPECT_EQ(value != 0, off);
    EXPECT_EQ(Close(h), kSimBusOk);
  }
}

TEST_F(SimBusLink, AMissingNumberedSectionTouchesNoTransport) {
  ASSERT_TRUE(Start());
  // The section has a header but no keys, and opening with its index is answered as an invalid
  // argument rather than with the defaults.
  files_.Write(ConfigFiles::Current, "[SimBus.3]\r\n");
  // Starts as a non-null value, so the null found afterwards proves that the failed open wrote it.
  SimBusHandle h = reinterpret_cast<SimBusHandle>(1);
  EXPECT_EQ(Open(&h, "KVOGauge", 3), kSimBusInvalidArg);
  EXPECT_EQ(h, nullptr);
  // That no connection comes cannot be waited for, so a mistaken one is given 200 ms to show
  // itself.
  Sleep(200);
  EXPECT_EQ(sim_->ConnectionCount(), 0u);
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
}

TEST_F(SimBusLink, NamesOf255And256Characters) {
  ASSERT_TRUE(Start());
  // 255 characters and a terminating zero just fill the 256-byte field; 256 would leave no room
  // for the zero.
  const std::string longest(255, 'k');
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h, longest.c_str()), kSimBusOk);
  ASSERT_TRUE(sim_->WaitForRequests(1, 1, 30s));
  EXPECT_EQ(sim_->Requests(1)[0], OpenRecord(longest));

  const std::string tooLong(256, 'k');
  SimBusHandle second = reinterpret_cast<SimBusHandle>(1);
  EXPECT_EQ(Open(&second, tooLong.c_str()), kSimBusNameTooLong);
  EXPECT_EQ(second, nullptr);
  // The overlong name is refused only after the transport has connected: the server sees a second
  // connection, which then ends without one request.
  ASSERT_TRUE(sim_->WaitForConnections(2, 30s));
  EXPECT_TRUE(sim_->WaitForEnd(2, 30s));
  EXPECT_EQ(sim_->Connection(2)->request_count, 0u);
}

TEST_F(SimBusLink, APeerThatDropsOrResetsTheLinkIsAnsweredWithItsStatus) {
  ASSERT_TRUE(Start());
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset over TCP" : "pipe closed");
    // A pipe can only be closed; a reset needs a socket.
    if (reset)
      files_.Write(ConfigFiles::Current, "[SimBus]\r\nProtocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" +
                                             std::to_string(sim_->Port(Transport::IPv4)) + "\r\n");
    SimBusHandle h = nullptr;
    ASSERT_EQ(Open(&h), kSimBusOk);
    // The open can return before the stand-in has numbered the connection.
    const std::uint32_t id = reset ? 2 : 1;
    ASSERT_TRUE(sim_->WaitForConnections(id, 30s));
    ASSERT_TRUE(sim_->WaitForRequests(id, 1, 30s));
    // A receive that fails as it is started records nothing, so the link must
    // drop while one is outstanding: after the Open reply has come in and the
    // completion that brought it has started the next receive.
    for (int i = 0; i < 3000 && Of(h)->Received().Empty(); ++i) Sleep(10);
    ASSERT_FALSE(Of(h)->Received().Empty());
    Sleep(100);
    ASSERT_TRUE(reset ? sim_->ResetConnection(id) : sim_->CloseConnection(id));
    for (int i = 0; i < 3000 && !Of(h)->IsBroken(); ++i) Sleep(10);
    ASSERT_TRUE(Of(h)->IsBroken());
    // The peer's end shows as the completion's own status: a pipe whose
    // server went away, or a connection reset. Every operation answers it;
    // dispatch without a procedure answers E_FAIL whatever the link.
    const SimBusResult expected =
        static_cast<SimBusResult>(reset ? 0xC000020Du : 0xC000014Bu);
    EXPECT_EQ(Of(h)->CloseStatus(), expected);
    EXPECT_EQ(Of(h)->LastCloseReason(), simbus::CloseReason::Disconnected);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), expected);
    // The Open reply was received but never dispatched in this test, and the call still answers
    // the link's status.
    EXPECT_EQ(SimBus_CallDispatch(h, &IgnoreRecord, nullptr), expected);
    EXPECT_EQ(SimBus_CallDispatch(h, nullptr, nullptr), kSimBusFail);
    EXPECT_EQ(Close(h), kSimBusOk) << "a broken connection closes with 0";
  }
}

TEST_F(SimBusLink, ClosingNullOneOfTwoAndTheLast) {
  EXPECT_EQ(SimBus_Close(nullptr), kSimBusFail);
  SimServerOptions options;
  // Without the pipe both connections are sockets, so each of them needs Winsock: it must outlast
  // the first close and stop with the second.
  options.serve_pipe = false;
  ASSERT_TRUE(Start(options));
  SimBusHandle first = nullptr, second = nullptr;
  ASSERT_EQ(Open(&first), kSimBusOk);
  ASSERT_EQ(Open(&second), kSimBusOk);
  EXPECT_EQ(Close(first), kSimBusOk);
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(simbus::Globals().ConnectionListHead, Of(second));
  ASSERT_EQ(SimBus_SetNotificationGroupPriority(second, 0, 5), kSimBusOk);
  ASSERT_TRUE(sim_->WaitForConnections(2, 30s));
  // Two requests are the second connection's open and its priority call, so closing the first did
  // not disturb its traffic.
  EXPECT_TRUE(sim_->WaitForRequests(2, 2, 30s));
  EXPECT_EQ(Close(second), kSimBusOk);
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(simbus::Globals().ConnectionListHead, nullptr);
}

int g_delivered = 0;
void KVO_CALL CountDelivery(void*, std::uint32_t, void*) { ++g_delivered; }

TEST_F(SimBusLink, RecordsQueuedAtCloseAreNeverDelivered) {
  ASSERT_TRUE(Start());
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  ASSERT_EQ(SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  ASSERT_EQ(SimBus_AddClientEventToNotificationGroup(h, 0, 1, 1), kSimBusOk);
  ASSERT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 10000000), kSimBusOk);
  ASSERT_TRUE(sim_->WaitForMasked("AXIS_THROTTLE1_SET", true, 30s));
  g_delivered = 0;
  ASSERT_EQ(SimBus_CallDispatch(h, &CountDelivery, nullptr), kSimBusOk);  // the Open reply
  // Taken after the Open reply's dispatch, so that only deliveries from here on count.
  const int before = g_delivered;
  sim_->MoveAxis("AXIS_THROTTLE1_SET", 8192);
  for (int i = 0; i < 3000 && Of(h)->Received().Empty(); ++i) Sleep(10);
  ASSERT_FALSE(Of(h)->Received().Empty());
  EXPECT_EQ(Close(h), kSimBusOk);
  // The handle is null, so the call must return before it uses the procedure: -2 is no address of
  // code, and calling it would end the process.
  SimBus_CallDispatch(nullptr, reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2)),
                      reinterpret_cast<void*>(static_cast<std::intptr_t>(-3)));
  EXPECT_EQ(g_delivered, before);
}

// What a procedure that dispatches again saw, over a real pipe: A and B come
// in one message; in A's procedure the server sends C and the procedure
// dispatches again, and in B's (handed out by that inner pass) it sends D.
struct Nesting {
  // The test fills in sim and handle before the first dispatch, since the procedure uses both to
  // send and to dispatch again.
  SimServer* sim = nullptr;
  SimBusHandle handle = nullptr;
  bool openReply = false;
  // Values are added on entry to the procedure, before any inner dispatch, so this is the order of
  // delivery and not the order in which the calls finish.
  std::vector<std::int32_t> events;
};

// The kind, 4, is the third word (offset 8) and the value the sixth (offset 20), where
// NestingProcedure reads them.
std::vector<std::uint8_t> EventRecord(std::int32_t value) {
  return Le({24, 1, 4, 0, 1, static_cast<std::uint32_t>(value)});
}

// Sends the record and waits, with a generous bound, until it is queued.
bool SendAndWaitQueued(Nesting& n, std::int32_t value) {
  if (!n.sim->SendBytes(1, EventRecord(value))) return false;
  // Ends as soon as anything is queued, so it shows the arrival of this record only when the queue
  // was empty at the send.
  for (int i = 0; i < 3000 && static_cast<simbus::ClientConnection*>(n.handle)->Received().Empty(); ++i) Sleep(10);
  return !static_cast<simbus::ClientConnection*>(n.handle)->Received().Empty();
}

// The outer call hands out 1, which sends 3 and dispatches again; the inner pass hands out 2,
// which sends 4. Only the value 1 dispatches again, and it is sent once, so the nesting goes one
// level deep.
void KVO_CALL NestingProcedure(void* record, std::uint32_t length, void* context) {
  auto& n = *static_cast<Nesting*>(context);
  std::uint32_t kind = 0;
  std::int32_t value = 0;
  std::memcpy(&kind, static_cast<const std::uint8_t*>(record) + 8, 4);
  if (kind == 2) n.openReply = true;
  // Anything but a 24-byte event is left alone, which also keeps the read at offset 20 inside the
  // record.
  if (kind != 4 || length != 24) return;
  std::memcpy(&value, static_cast<const std::uint8_t*>(record) + 20, 4);
  n.events.push_back(value);
  if (value == 1) {
    EXPECT_TRUE(SendAndWaitQueued(n, 3));
    EXPECT_EQ(SimBus_CallDispatch(n.handle, &NestingProcedure, &n), kSimBusOk);
  } else if (value == 2) {
    EXPECT_TRUE(SendAndWaitQueued(n, 4));
  }
}

TEST_F(SimBusLink, ANestedDispatchKeepsTheOrderAndLaterRecordsWaitForTheNextCall) {
  ASSERT_TRUE(Start());
  SimBusHandle h = nullptr;
  ASSERT_EQ(Open(&h), kSimBusOk);
  ASSERT_TRUE(sim_->WaitForConnections(1, 30s));
  Nesting n;
  n.sim = sim_.get();
  n.handle = h;
  for (int i = 0; i < 3000 && !n.openReply; ++i) {
    ASSERT_EQ(SimBus_CallDispatch(h, &NestingProcedure, &n), kSimBusOk);
    if (!n.openReply) Sleep(10);
  }
  ASSERT_TRUE(n.openReply);
  // Both records go out in one 48-byte send, so that the second is at hand when the procedure for
  // the first dispatches again.
  std::vector<std::uint8_t> both = EventRecord(1);
  const std::vector<std::uint8_t> second = EventRecord(2);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(sim_->SendBytes(1, both));
  for (int i = 0; i < 3000 && Of(h)->Received().Empty(); ++i) Sleep(10);
  ASSERT_FALSE(Of(h)->Received().Empty());
  EXPECT_EQ(SimBus_CallDispatch(h, &NestingProcedure, &n), kSimBusOk);
  // The record sent in the first procedure is handed out before the outer call returns; the one
  // sent in the second stays queued until the next call, which brings 4.
  EXPECT_EQ(n.events, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_FALSE(Of(h)->Received().Empty()) << "D came during the calls and waits";
  EXPECT_EQ(SimBus_CallDispatch(h, &NestingProcedure, &n), kSimBusOk);
  EXPECT_EQ(n.events, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// Fifty opens and closes in one process leave no handle and no channel.
TEST_F(SimBusLink, OpenAndCloseLeakNothing) {
  ASSERT_TRUE(Start());
  SimBusHandle warm = nullptr;  // the first open loads what the process keeps
  ASSERT_EQ(Open(&warm), kSimBusOk);
  ASSERT_EQ(Close(warm), kSimBusOk);
  // Counted after the warm-up open and close, so that what the process keeps from its first use is
  // in both figures.
  DWORD handlesBefore = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
  const auto channelsBefore = simbus::Globals().LiveChannelCount.load();
  for (int cycle = 0; cycle < 50; ++cycle) {
    SimBusHandle h = nullptr;
    ASSERT_EQ(Open(&h), kSimBusOk) << cycle;
    ASSERT_EQ(Close(h), kSimBusOk) << cycle;
  }
  DWORD handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(simbus::Globals().LiveChannelCount.load(), channelsBefore);
  // The stand-in's own pipe instances come and go on its threads; allow it
  // the one instance it may be between.
  EXPECT_LE(handlesAfter, handlesBefore + 2);
}

}  // namespace
