// The client as those around it see it: an application that calls the six
// operations, the simulator at the far end of the pipe or socket, and the
// simulator's main window and functions in its own process. Only the
// exported operations are called, and only what leaves the client is looked
// at: the bytes written, the answers, the records handed to the procedure,
// window messages and event signals, the test clock of the close, and the
// records and calls the simulator's side receives. Nothing here reaches
// into the client's own objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "simbus/protocol_names.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;
using Bytes = std::vector<std::uint8_t>;

// The fake system files pipes under this full path, so PipeOpens must use it as its key, and the
// expected "pipe:" entries in the call log carry it too.
const std::wstring kPipe = std::wstring(L"\\\\.\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);
const std::wstring kRegistryKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);

// The top bit is set, so as a signed answer this is negative. The break table relies on that sign
// when it works out what a later request must answer.
constexpr std::int32_t kAbort = static_cast<std::int32_t>(0x80004004);
constexpr std::uint32_t kPipeBroken = 0xC000014B;
constexpr std::uint32_t kCancelled = 0xC0000120;
constexpr std::uint32_t kWmCommand = 0x0111;
// The wParam that marks a WM_COMMAND as a link record. SimWindow ignores anything else, and the
// log shows it in hex, as in "send:111|2002A".
constexpr std::uintptr_t kLinkCommand = 0x2002A;

// Passed together with a null handle, these two values make SimBus_CallDispatch drain the
// connections that have dispatched before. Even then the answer is kSimBusFail, so the tests judge
// the pump by the records handed out and not by its answer.
const DispatchProc kPumpProcedure = reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2));
void* const kPumpContext = reinterpret_cast<void*>(static_cast<std::intptr_t>(-3));

// Copies with memcpy because a field may sit at an address that is not aligned for its type. There
// is no range check: the caller must know that at + 4 bytes exist.
std::uint32_t U32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t U64(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
// Grows the buffer with zeros when the field lies past its end and never shrinks it, so a record
// can be built field by field from an empty one. A Put at 12 into an empty buffer leaves 16 bytes,
// the first 12 of them zero.
void Put(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
std::uint64_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
// The address the client has to announce to the simulator and hand back at teardown. Both the
// expected entry record and SimTeardown compare against it.
const std::uint64_t kDispatchEntry = AddressOf(reinterpret_cast<const void*>(&SimBus_CallDispatch));

// A received record: length, version, kind, then a pattern that shows
// corruption.
Bytes Record(std::uint32_t length, std::uint32_t kind, std::uint8_t seed = 0x40) {
  // Each header field is written only if the length has room for it, so records too short for a
  // kind can be made as well: Record(8, 4) holds the length and the version, and the kind is
  // dropped.
  Bytes b(length, 0);
  if (length >= 4) Put(b, 0, length);
  if (length >= 8) Put(b, 4, 1);
  if (length >= 12) Put(b, 8, kind);
  // The pattern wraps at 256 and starts at offset 12, so the default seed 0x40 puts 0x4C there.
  // Different seeds keep records of equal length and kind apart, which the order checks depend on.
  for (std::size_t i = 12; i < length; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The common start of a request: its size, the constant 28, the operation's id and the record's
// number. The size must be at least 16, because the final resize would otherwise cut off fields
// already written.
Bytes Header(std::uint32_t size, std::uint32_t id, std::uint32_t number) {
  Bytes b;
  Put(b, 0, size);
  Put(b, 4, 28);
  Put(b, 8, id);
  Put(b, 12, number);
  b.resize(size, 0);
  return b;
}
// The name field runs from 20 to the record's end at 276, which is 256 bytes. A name of 255
// characters therefore still ends in a zero byte; a longer one must not be passed, since the copy
// does not check.
Bytes MapRecord(std::uint32_t number, std::uint32_t event, const std::string& name) {
  Bytes b = Header(276, 0xF0000004, number);
  Put(b, 16, event);
  std::memcpy(b.data() + 20, name.data(), name.size());
  return b;
}
// The three values are stored untouched, so a test can expect an odd maskable value such as 5 to
// go out as 5 and not as 1.
Bytes AddRecord(std::uint32_t number, std::uint32_t group, std::uint32_t event, std::uint32_t maskable) {
  Bytes b = Header(28, 0xF0000007, number);
  Put(b, 16, group);
  Put(b, 20, event);
  Put(b, 24, maskable);
  return b;
}
Bytes PriorityRecord(std::uint32_t number, std::uint32_t group, std::uint32_t priority) {
  Bytes b = Header(24, 0xF0000009, number);
  Put(b, 16, group);
  Put(b, 20, priority);
  return b;
}
// The number is fixed at 1 because the Open record is the first one a connection sends; requests
// count on from 2. The bytes between the name and offset 276, and those after 287, stay zero.
Bytes OpenRecord(const std::string& name) {
  Bytes b = Header(296, 0xF0000001, 1);
  std::memcpy(b.data() + 16, name.data(), name.size());
  Put(b, 276, 0x50334400);
  Put(b, 280, 4);
  Put(b, 284, 2);
  return b;
}

// What the application's procedure was handed.
struct Seen {
  // The bytes are copied during the call, since the client may give the buffer back once the
  // procedure returns. The addresses in the next field are therefore only compared and must not be
  // read through.
  std::vector<Bytes> records;
  std::vector<const void*> at;
  std::vector<void*> contexts;
};
// When set, Collect stores here and not in the context it is given. The pump calls each
// connection's procedure with that connection's own context, so this is how one list can show the
// order across several connections.
Seen* g_seenForContext = nullptr;
void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  // The context is still recorded below as it came in, even when the redirect is active, so a test
  // can check both where a record went and whose context it carried.
  auto* seen = g_seenForContext ? g_seenForContext : static_cast<Seen*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  seen->records.emplace_back(bytes, bytes + length);
  seen->at.push_back(record);
  seen->contexts.push_back(context);
}

// The simulator in its own process: its window and its five functions.
struct Simulator {
  std::vector<Bytes> records;      // link records its window received
  std::vector<std::string> calls;  // its functions, as called, with the clock
  std::vector<Bytes> sent;         // what HostSend was handed
  // Blocks made by SimAllocate. They are freed only when the simulator object goes, so sending or
  // discarding a buffer must not delete it, or it would be deleted twice.
  std::vector<std::uint8_t*> owned;
  ~Simulator() {
    for (std::uint8_t* b : owned) delete[] b;
  }
};
// The simulator's functions are plain function pointers with no context argument, so they reach
// the running test's record through this pointer. SetUp sets it and TearDown clears it.
Simulator* g_sim = nullptr;

// The fake clock moves only by the client's sleeps, so the suffix tells how far into its pauses
// the close had come when a function was called.
std::string Clock() { return "@" + std::to_string(fake::SleptMilliseconds()); }

// Logs whether the client passed the same dispatch address it announced earlier; any other pointer
// shows up as "other" and fails the comparison.
void KVO_CALL SimTeardown(void* entry) {
  g_sim->calls.push_back(std::string("teardown ") + (AddressOf(entry) == kDispatchEntry ? "entry" : "other") +
                         Clock());
}
// The request's size is logged, so a test can see that the client asks for exactly one record's
// bytes: 276 for a map, 28 for an add.
void* KVO_CALL SimAllocate(std::uint32_t link, std::uint32_t serial, std::uint32_t size) {
  g_sim->calls.push_back("allocate " + std::to_string(link) + " " + std::to_string(serial) + " " +
                         std::to_string(size));
  auto* b = new std::uint8_t[size];
  std::memset(b, 0xEE, size);  // the client must zero it
  g_sim->owned.push_back(b);
  return b;
}
void KVO_CALL SimDiscard(std::uint32_t link, std::uint32_t serial, void*) {
  g_sim->calls.push_back("discard " + std::to_string(link) + " " + std::to_string(serial));
}
// The bytes are copied at the moment of sending, so they show what the client had filled in by
// then, not what the block holds later.
void KVO_CALL SimSend(std::uint32_t link, std::uint32_t serial, std::uint32_t length, void* buffer) {
  g_sim->calls.push_back("send " + std::to_string(link) + " " + std::to_string(serial) + " " +
                         std::to_string(length));
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  g_sim->sent.emplace_back(b, b + length);
}
// The address goes into the log so a test can tell which buffer came back. Nothing is freed here:
// the delivered buffers are vectors owned by the test itself.
void KVO_CALL SimRelease(std::uint32_t link, std::uint32_t serial, void* buffer) {
  g_sim->calls.push_back("release " + std::to_string(link) + " " + std::to_string(serial) + " " +
                         std::to_string(AddressOf(buffer)) + Clock());
}

std::intptr_t SimWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (message != kWmCommand || wParam != kLinkCommand) return 0;
  auto* record = reinterpret_cast<std::uint8_t*>(lParam);
  // The record's first four bytes give its own size, which is how the window knows how much to
  // copy from a bare pointer.
  std::uint32_t size;
  std::memcpy(&size, record, 4);
  g_sim->records.emplace_back(record, record + size);
  // Kind 5 asks for the teardown function, and the answer is written into the sender's own record
  // at offset 16. The copy above is taken first, so the stored record still shows zeros there,
  // just as the client sent it.
  if (U32(g_sim->records.back(), 4) == 5) {
    const std::uint64_t teardown = AddressOf(reinterpret_cast<const void*>(&SimTeardown));
    std::memcpy(record + 16, &teardown, 8);
  }
  return 0;
}

using AcceptFn = std::uint32_t(KVO_CALL*)(const void*);
using DeliverFn = void(KVO_CALL*)(std::uint32_t, std::uint32_t, std::uint32_t, void*);

class Outsider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are reset before the allocation count is taken, so that the count is a baseline
    // for this test alone and TearDown can demand exactly the same number.
    fake::Reset();
    fake::ResetLink();
    g_sim = &sim_;
    g_seenForContext = nullptr;
    liveAllocations_ = fake::LiveAllocations();
    // The system completes what is outstanding on a handle once it is closed.
    fake::OnSleep([](std::uint32_t) {
      // The hook runs inside the client's own pauses. During a close it is what ends the reads
      // left on a closed handle; reads on handles still open are left waiting, which the tests
      // with two connections need.
      for (const auto& io : fake::Pending())
        if (!fake::IsStillOpen(io)) fake::Complete(io, kCancelled, 0);
    });
  }
  void TearDown() override {
    // The hook goes first, then whatever is still outstanding is completed, even on open handles,
    // so that memory held by an operation can be let go before the checks for leaks.
    fake::OnSleep(nullptr);
    for (const auto& io : fake::Pending()) fake::Complete(io, kCancelled, 0);
    EXPECT_EQ(fake::LiveAllocations(), liveAllocations_) << "memory outlived the test";
    EXPECT_EQ(fake::OpenHandleCount(), 0u) << "a handle was left open";
    for (const std::string& v : fake::Violations()) ADD_FAILURE() << "fake OS: " << v;
    g_sim = nullptr;
    g_seenForContext = nullptr;
  }

  // Must be called before Open, because the client already sends its first link records to the
  // window while opening.
  static void InSimulatorProcess() {
    fake::Link().HostWindowProcess = fake::Link().ProcessId;
    fake::Link().HostWindowProcedure = &SimWindow;
  }
  // Gives one successful outcome for each connection the test is going to open and replaces any
  // list set before.
  static void PipeOpens(int times = 1) {
    fake::Link().Pipes[kPipe] = std::vector<fake::PipeOutcome>(static_cast<std::size_t>(times), fake::PipeOutcome::Opens);
  }
  static SimBusHandle Open(void* window = nullptr, std::uint32_t message = 0, void* event = nullptr) {
    // The checks are EXPECT and not ASSERT because an ASSERT cannot be used in a function that
    // returns a value; after a failed open the test runs on.
    SimBusHandle h = nullptr;
    EXPECT_EQ(SimBus_Open(&h, "KVOGauge", window, message, event, 0), kSimBusOk);
    EXPECT_NE(h, nullptr);
    return h;
  }
  // The simulator writes these bytes to the oldest read outstanding.
  static void Arrive(const Bytes& bytes, std::uint32_t status = 0, fake::IoOp op = fake::IoOp::ReadFile) {
    // With several connections open, the oldest read belongs to the one that has waited longest,
    // so repeated calls right after opening serve the connections in opening order.
    auto io = fake::Oldest(op);
    ASSERT_TRUE(io) << "no read outstanding";
    fake::CompleteRead(*io, status, bytes);
  }
  // The same on the read started last: the newest connection's.
  static void ArriveOnNewest(const Bytes& bytes) {
    // A higher Id means a read started later. OpenRegistered needs this when an earlier connection
    // still has its read outstanding, as that one would otherwise swallow the second connection's
    // reply.
    std::optional<fake::PendingIo> newest;
    for (const auto& io : fake::Pending())
      if (io.Op == fake::IoOp::ReadFile && (!newest || io.Id > newest->Id)) newest = io;
    ASSERT_TRUE(newest) << "no read outstanding";
    fake::CompleteRead(*newest, 0, bytes);
  }
  // The server reads what the client wrote, write by write, in order.
  static std::vector<Bytes> ServerReads(fake::IoOp op = fake::IoOp::WriteFile) {
    std::vector<Bytes> got;
    // The oldest write is looked up anew after each completion, so a write the client starts
    // because the previous one finished is collected too. The full length is reported as written,
    // so partial writes do not occur here.
    while (auto w = fake::Oldest(op)) {
      got.push_back(w->Written);
      fake::Complete(*w, 0, w->Length);
    }
    return got;
  }
  static Bytes OpenReply(std::uint32_t linkId) {
    // The link id takes the four bytes at 300 and the last four bytes keep the pattern, so a reply
    // is whole only at 308 bytes.
    Bytes r = Record(308, 2);
    Put(r, 300, linkId);
    return r;
  }
  // Open in the simulator's process, the Open reply dispatched: the
  // RegisterConnection record the window received.
  Bytes OpenRegistered(SimBusHandle& h, std::uint32_t linkId, Seen& seen) {
    // The Open record is taken off the pipe first so that later ServerReads calls show requests
    // only. The registration is the last record the window gets in this sequence, which is why the
    // newest one is returned.
    h = Open();
    ServerReads();
    ArriveOnNewest(OpenReply(linkId));
    EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
    EXPECT_FALSE(sim_.records.empty());
    return sim_.records.empty() ? Bytes{} : sim_.records.back();
  }
  static Bytes HostFunctionTable(std::uint32_t linkId, std::uint32_t serial) {
    // The size, a constant 2, the link id and the serial fill 16 bytes and four 8-byte addresses
    // the other 32, giving 48. The order allocate, discard, send, release is part of the layout.
    // Teardown is absent because the client learns it from the answer to its query.
    Bytes f(48, 0);
    Put(f, 0, 48);
    Put(f, 4, 2);
    Put(f, 8, linkId);
    Put(f, 12, serial);
    const std::uint64_t fns[4] = {AddressOf(reinterpret_cast<const void*>(&SimAllocate)),
                                  AddressOf(reinterpret_cast<const void*>(&SimDiscard)),
                                  AddressOf(reinterpret_cast<const void*>(&SimSend)),
                                  AddressOf(reinterpret_cast<const void*>(&SimRelease))};
    std::memcpy(f.data() + 16, fns, sizeof fns);
    return f;
  }

  Simulator sim_;
  std::int64_t liveAllocations_ = 0;
};

// ---- what goes out -------------------------------------------------------------

TEST_F(Outsider, TheGaugesStartReachesTheServerAsOneRecordPerWriteNumberedFromOne) {
  PipeOpens();
  SimBusHandle h = Open();
  const char* events[3] = {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"};
  for (std::uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, id, events[id]), kSimBusOk);
    EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(h, 0, id, 1), kSimBusOk);
  }
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 10000000), kSimBusOk);
  // Open takes number 1, the three pairs of map and add take 2 to 7, and the priority 8. Comparing
  // lists also proves that each record went out in a write of its own, since two joined in one
  // write would be a single entry.
  const std::vector<Bytes> expected = {OpenRecord("KVOGauge"),   MapRecord(2, 0, events[0]), AddRecord(3, 0, 0, 1),
                                       MapRecord(4, 1, events[1]), AddRecord(5, 0, 1, 1),      MapRecord(6, 2, events[2]),
                                       AddRecord(7, 0, 2, 1),      PriorityRecord(8, 0, 10000000)};
  EXPECT_EQ(ServerReads(), expected);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

TEST_F(Outsider, NamesFieldsAndNumbersGoOutAsTheCallerGaveThem) {
  PipeOpens();
  SimBusHandle h = Open();
  ServerReads();
  // The longest name that fits with its closing zero, and below it the shortest that does not.
  const std::string longest(255, 'e');
  const std::string tooLong(256, 'e');
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 7, longest.c_str()), kSimBusOk);                       // 2
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 8, tooLong.c_str()), kSimBusNameTooLong);              // 3, given back
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 9, nullptr), kSimBusOk);                               // 4
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(h, 0xFFFFFFFF, 0x12345678, 5), kSimBusOk);       // 5
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 3, 0xFFFFFFFF), kSimBusOk);                        // 6
  // Number 3 is missing: the refused name used it up without sending anything, so the next record
  // is 4. A null name is sent as an empty one, and the extreme group, event and priority values
  // pass unchanged.
  const std::vector<Bytes> expected = {MapRecord(2, 7, longest), MapRecord(4, 9, ""),
                                       AddRecord(5, 0xFFFFFFFF, 0x12345678, 5), PriorityRecord(6, 3, 0xFFFFFFFF)};
  EXPECT_EQ(ServerReads(), expected);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

TEST_F(Outsider, WithoutAHandleEveryOperationFailsAndNothingIsTouched) {
  // SetUp has just emptied the logs, so the empty logs at the end show that none of these calls
  // reached the system at all, not even for a pause.
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(nullptr, 0, "AXIS_THROTTLE_SET"), kSimBusFail);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(nullptr, 0, 0, 1), kSimBusFail);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(nullptr, 0, 10000000), kSimBusFail);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(nullptr, &Collect, &seen), kSimBusFail);
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, &seen), kSimBusFail);
  EXPECT_EQ(SimBus_CallDispatch(nullptr, &Collect, kPumpContext), kSimBusFail);
  EXPECT_EQ(SimBus_Close(nullptr), kSimBusFail);
  EXPECT_EQ(fake::SleptMilliseconds(), 0u) << "a close of nothing paused";
  EXPECT_TRUE(fake::Writes().empty());
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_TRUE(fake::Link().Calls.empty());
}

// ---- opening -------------------------------------------------------------------

TEST_F(Outsider, AnOpenRefusedForItsArgumentsTouchesNothing) {
  // The pipe would open, so the empty logs can only come from the check of the arguments and not
  // from an absent simulator.
  PipeOpens();
  EXPECT_EQ(SimBus_Open(nullptr, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusInvalidArg);
  // A recognisable non-null value shows whether the handle was written. A missing name leaves it
  // alone, while an open that fails after trying to connect sets it to null.
  SimBusHandle h = reinterpret_cast<SimBusHandle>(std::uintptr_t{0x5150});
  EXPECT_EQ(SimBus_Open(&h, nullptr, nullptr, 0, nullptr, 0), kSimBusInvalidArg);
  EXPECT_EQ(h, reinterpret_cast<SimBusHandle>(std::uintptr_t{0x5150}));
  EXPECT_TRUE(fake::Link().Calls.empty());
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_TRUE(fake::Writes().empty());
}

TEST_F(Outsider, ANameTooLongForItsFieldIsRefusedAfterTheConnectionAndLeavesNothingOpen) {
  PipeOpens();
  SimBusHandle h = reinterpret_cast<SimBusHandle>(std::uintptr_t{0x5150});
  const std::string name(256, 'k');
  EXPECT_EQ(SimBus_Open(&h, name.c_str(), nullptr, 0, nullptr, 0), kSimBusNameTooLong);
  EXPECT_EQ(h, nullptr);
  // Exactly one attempt: the refusal is final, and the client does not go on to try the socket
  // addresses or the pipe again. The Open record was never written either.
  EXPECT_EQ(fake::Link().CallsStartingWith(L"pipe:"), std::vector<std::wstring>{L"pipe:" + kPipe});
  EXPECT_TRUE(fake::Writes().empty());
  EXPECT_EQ(fake::OpenHandleCount(), 0u);
  // A close's pauses: the failed connection went through the close sequence.
  EXPECT_EQ(fake::SleptMilliseconds(), 350u);
}

TEST_F(Outsider, NoSimulatorMeansFourAttemptsEFailAndAClearedHandle) {
  // Both ports are configured so that both socket attempts are made, but no pipe and no endpoint
  // is set up, so each attempt fails.
  fake::Link().SetRegistryText(kRegistryKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4), L"8500");
  fake::Link().SetRegistryText(kRegistryKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6), L"8600");
  SimBusHandle h = reinterpret_cast<SimBusHandle>(std::uintptr_t{0x5150});
  EXPECT_EQ(SimBus_Open(&h, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusFail);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(fake::Link().CallsStartingWith({L"pipe:", L"resolve:"}),
            (std::vector<std::wstring>{L"pipe:" + kPipe, L"resolve:23|::1|8600", L"resolve:2|127.0.0.1|8500",
                                       L"pipe:" + kPipe}));
  // Winsock must be stopped as often as it was started, even though no connection came about.
  EXPECT_EQ(fake::CountCalls("WSAStartup"), fake::CountCalls("WSACleanup"));
  EXPECT_TRUE(fake::Writes().empty());
}

// ---- what comes in -----------------------------------------------------------

TEST_F(Outsider, EachRecordIsAnnouncedOnceAndHandedOutOldestFirstWithTheContext) {
  PipeOpens();
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  void* const window = reinterpret_cast<void*>(std::uintptr_t{0x4711});
  SimBusHandle h = Open(window, 0x8123, reinterpret_cast<void*>(event));
  ServerReads();
  // The second record is only 8 bytes and has no kind. It is announced like the others but never
  // handed to the procedure; with its 12 bytes, b is just long enough.
  const Bytes a = Record(24, 4, 1), shortOne = Record(8, 4, 2), b = Record(12, 7, 3), c = Record(40, 1, 4);
  Arrive(Join({a, shortOne, b}));
  Arrive(c);
  // One message per record, three from the first read and one from the second. The next check
  // counts messages of every form and gets the same number, so none went out with other arguments.
  EXPECT_EQ(fake::CountCalls("PostMessageW(" + std::to_string(0x4711) + "," + std::to_string(0x8123) + ",0,0)"), 4u);
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 4u);
  // One signal per read that queued records: an event holds one signal, so
  // setting it again before the application waited would show nothing.
  EXPECT_EQ(fake::SignalCount(event), 2u);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(seen.contexts, (std::vector<void*>{&seen, &seen, &seen}));
  // Nothing new: nothing handed out, nothing announced.
  Seen again;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &again), kSimBusOk);
  EXPECT_TRUE(again.records.empty());
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 4u);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 4u) << "the close announced something";
  EXPECT_EQ(fake::SignalCount(event), 2u);
  simbus::os::CloseHandle(event);
}

TEST_F(Outsider, WithoutAMessageNumberOnlyTheEventIsSignalled) {
  PipeOpens();
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  // The window is given but its message number is 0, which turns the posting off; the event works
  // independently of it.
  SimBusHandle h = Open(reinterpret_cast<void*>(std::uintptr_t{0x4711}), 0, reinterpret_cast<void*>(event));
  Arrive(Join({Record(16, 4), Record(16, 4)}));
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 0u);
  EXPECT_EQ(fake::SignalCount(event), 1u) << "one read, one signal";
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  simbus::os::CloseHandle(event);
}

TEST_F(Outsider, ADispatchWithoutAProcedureChangesNothingAndThePumpKeepsTheLastOne) {
  PipeOpens();
  SimBusHandle h = Open();
  Seen first;
  // The queue is still empty, so this call has one effect that matters here: it leaves its
  // procedure and context with the connection for the pump to use.
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &first), kSimBusOk);
  const Bytes r = Record(20, 4);
  Arrive(r);
  // The record must stay queued and the stored procedure must stay in place; the pump call below
  // checks both by delivering r to first.
  EXPECT_EQ(SimBus_CallDispatch(h, nullptr, nullptr), kSimBusFail);
  EXPECT_TRUE(first.records.empty());
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  EXPECT_EQ(first.records, std::vector<Bytes>{r});
  EXPECT_EQ(first.contexts, std::vector<void*>{&first});
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

TEST_F(Outsider, ThePumpDrainsEachConnectionIntoItsOwnProcedureInOpeningOrder) {
  PipeOpens(3);
  // Only the first and third connection dispatch below. The second has no procedure yet, so the
  // pump has to pass over it without losing its record.
  SimBusHandle one = Open(), two = Open(), three = Open();
  Seen s1, s3;
  EXPECT_EQ(SimBus_CallDispatch(one, &Collect, &s1), kSimBusOk);
  EXPECT_EQ(SimBus_CallDispatch(three, &Collect, &s3), kSimBusOk);
  // Each connection's read, oldest first: one's, two's, three's.
  const Bytes r1 = Record(16, 4, 1), r2 = Record(16, 4, 2), r3 = Record(16, 4, 3);
  Arrive(r1);
  Arrive(r2);
  Arrive(r3);
  // One procedure for both, so the order across connections shows.
  Seen all;
  // Set only around the pump call, because s1 and s3 would each receive one record and could not
  // show which came first.
  g_seenForContext = &all;
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  g_seenForContext = nullptr;
  EXPECT_EQ(all.records, (std::vector<Bytes>{r1, r3}));
  EXPECT_EQ(all.contexts, (std::vector<void*>{&s1, &s3}));
  // Two never dispatched: its record waits for it.
  Seen s2;
  EXPECT_EQ(SimBus_CallDispatch(two, &Collect, &s2), kSimBusOk);
  EXPECT_EQ(s2.records, std::vector<Bytes>{r2});
  // Closed in another order than opened, so the list of connections has to cope with one being
  // taken from its middle.
  for (SimBusHandle h : {two, one, three}) EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

struct BreakCase {
  const char* name;
  Bytes bytes;
  std::uint32_t status;
  std::size_t delivered;   // whole records before the fault
  // Usually negative, but a status such as 0x40000001 is positive as a signed number; then the
  // dispatch repeats it while requests answer kSimBusFail.
  std::int32_t answer;     // of the dispatch and of a request afterwards
};

class BreakTable : public Outsider, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(BreakTable, RecordsBeforeTheFaultAreDeliveredThenEveryCallAnswersItsStatus) {
  const BreakCase& c = GetParam();
  PipeOpens();
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  SimBusHandle h = Open(nullptr, 0, reinterpret_cast<void*>(event));
  ServerReads();
  // This row needs two reads, one that brings the records and one that fails without bytes, so its
  // own bytes field is not used.
  if (c.status == kPipeBroken) {
    Arrive(Join({Record(16, 4, 1), Record(20, 4, 2)}));
    Arrive({}, kPipeBroken);
  } else {
    Arrive(c.bytes, c.status);
  }
  // One signal for the read that queued the records before the fault (each
  // row brings them in one read) and one for the break.
  const std::size_t signals = (c.delivered > 0 ? 1 : 0) + 1;
  EXPECT_EQ(fake::SignalCount(event), signals);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::ReadFile), 0u) << "a read started after the break";
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), c.answer);
  EXPECT_EQ(seen.records.size(), c.delivered);
  // Asking again must neither hand the records out twice nor clear the fault: the status stays
  // with the connection until it is closed.
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), c.answer);
  EXPECT_EQ(seen.records.size(), c.delivered);
  // A non-negative status would look like success to a caller that tests the sign, so a request
  // turns it into kSimBusFail. For the informational row that is 0x40000001 becoming kSimBusFail;
  // the other rows pass their status on.
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 0, "AXIS_THROTTLE_SET"), c.answer < 0 ? c.answer : kSimBusFail);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), c.answer < 0 ? c.answer : kSimBusFail);
  // A request on a broken link fails before anything is written.
  EXPECT_TRUE(ServerReads().empty());
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  EXPECT_EQ(fake::SignalCount(event), signals);
  simbus::os::CloseHandle(event);
}

// Just a length field with no record behind it. The client judges the length as soon as it has it,
// so no body is needed to provoke the break.
Bytes Length(std::uint32_t n) {
  Bytes b;
  Put(b, 0, n);
  return b;
}

// A read that succeeds with zero bytes counts as the end of the link and gets a status of its own.
// Lengths outside the range give kAbort after the good record before them: 41089 is one above the
// limit of 41088, and 3 is less than the length field itself.
INSTANTIATE_TEST_SUITE_P(
    Faults, BreakTable,
    ::testing::Values(
        BreakCase{"pipe_broken", {}, kPipeBroken, 2, static_cast<std::int32_t>(kPipeBroken)},
        BreakCase{"zero_bytes", {}, 0, 0, static_cast<std::int32_t>(0xC000013E)},
        BreakCase{"one_above_the_limit", Join({Record(16, 4), Length(41089)}), 0, 1, kAbort},
        BreakCase{"length_three", Join({Record(16, 4), Length(3)}), 0, 1, kAbort},
        BreakCase{"remote_disconnect", {}, 0xC000013C, 0, static_cast<std::int32_t>(0xC000013C)},
        BreakCase{"informational", {}, 0x40000001, 0, 0x40000001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Outsider, ARecordOfTheLimitItselfArrivesWholeAcrossReadsAndZeroRunsAreStepped) {
  PipeOpens();
  SimBusHandle h = Open();
  const Bytes big = Record(41088, 4, 9);
  const Bytes small = Record(16, 4, 5);
  // The six leading zero bytes are not a record; the client steps over them and finds the first
  // length behind them. The small record at the end shows that it still keeps its place in the
  // stream after the large one.
  const Bytes stream = Join({Bytes(6, 0), small, big, small});
  // The server's bytes in pieces the reads take as they come.
  std::size_t at = 0;
  while (at < stream.size()) {
    auto io = fake::Oldest(fake::IoOp::ReadFile);
    ASSERT_TRUE(io);
    // A piece is never more than the read asked for, what is left, or 3001 bytes. The stream has 6
    // + 16 + 41088 + 16 = 41126 bytes, so at least 14 reads are needed and the large record is cut
    // at many odd places.
    const std::size_t n = std::min<std::size_t>({io->Length, stream.size() - at, 3001});
    fake::CompleteRead(*io, 0, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                     stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{small, big, small}));
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

TEST_F(Outsider, APartOfALongerPipeMessageIsKeptAndReadOn) {
  PipeOpens();
  SimBusHandle h = Open();
  const Bytes r = Record(30, 4);
  // This status says that the pipe message has more bytes to come. It looks like a failure by its
  // sign but must not break the link. The cut after 10 bytes falls inside the kind field, and the
  // second read brings the other 20.
  Arrive(Bytes(r.begin(), r.begin() + 10), 0x80000005);
  Arrive(Bytes(r.begin() + 10, r.end()));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{r});
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

struct LimitCase {
  const char* name;
  // An empty entry leaves the setting out of that file, and a shorter list leaves out the files
  // behind it.
  std::vector<std::wstring> values;  // MaxReceiveSize in the public, the user's and the current folder's file
  std::uint32_t limit;               // the longest record taken
};

class LimitTable : public Outsider, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTable, TheLargestConfiguredLimitIsTakenAndOneByteMoreBreaksTheLink) {
  const LimitCase& c = GetParam();
  const std::wstring files[3] = {L"C:\\Users\\Public\\Documents\\SimBus.cfg",
                                 L"C:\\Users\\pilot\\Documents\\SimBus.cfg", L"C:\\Sim\\SimBus.cfg"};
  for (std::size_t i = 0; i < c.values.size(); ++i)
    if (!c.values[i].empty()) fake::Link().Files[files[i]].Set(L"SimBus", L"MaxReceiveSize", c.values[i]);
  PipeOpens();
  SimBusHandle h = Open();
  const Bytes whole = Record(c.limit, 4, 7);
  // After a record of exactly the limit comes only the length of one a byte longer. The first must
  // be taken whole and the second must break the link, so the two together pin the limit from both
  // sides.
  const Bytes stream = Join({whole, Length(c.limit + 1)});
  std::size_t at = 0;
  while (at < stream.size()) {
    auto io = fake::Oldest(fake::IoOp::ReadFile);
    ASSERT_TRUE(io) << "the link broke before the record's end, at " << at;
    // The piece is as large as the read allows, so the test does not depend on how the client
    // sizes its reads.
    const std::size_t n = std::min<std::size_t>(io->Length, stream.size() - at);
    fake::CompleteRead(*io, 0, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                     stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  Seen seen;
  // The fault is already known when the dispatch is called, yet the whole record before it is
  // handed out first and the status answered afterwards.
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kAbort);
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_TRUE(seen.records[0] == whole);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

// A value of 1000 cannot lower the default of 41088. With 100000 and 50000 the larger counts
// although its file is not the last, and 65537 shows that the limit is not confined to 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTable,
    ::testing::Values(LimitCase{"default", {}, 41088},
                      LimitCase{"a_smaller_value_leaves_the_default", {L"", L"", L"1000"}, 41088},
                      LimitCase{"the_largest_of_the_files_wins", {L"", L"100000", L"50000"}, 100000},
                      LimitCase{"public_file_alone", {L"65537", L"", L""}, 65537}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the close -----------------------------------------------------------------

TEST_F(Outsider, TheLastCloseOverTcpPausesThreeHundredAndFiftyAndStopsWinsockOnce) {
  // No pipe outcome and no IPv6 port are set, so the IPv4 endpoint is the one attempt that can
  // succeed.
  fake::Link().SetRegistryText(kRegistryKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4), L"8500");
  fake::Link().Endpoints[L"2|127.0.0.1|8500"] = {fake::ConnectOutcome::Connects};
  SimBusHandle h = Open();
  ServerReads(fake::IoOp::WSASend);
  // Queued and never dispatched: the close drops them unseen.
  Arrive(Record(16, 4), 0, fake::IoOp::WSARecv);
  Seen seen;
  // Both counts are taken after the open, so that only what the close itself does is measured.
  const std::uint64_t before = fake::SleptMilliseconds();
  const std::size_t cleanups = fake::CountCalls("WSACleanup");
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  EXPECT_EQ(fake::SleptMilliseconds() - before, 350u);
  EXPECT_EQ(fake::CountCalls("WSACleanup") - cleanups, 1u);
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  EXPECT_TRUE(seen.records.empty());
  // The stop of Winsock has to be the very last system call, with the sockets already dealt with;
  // the pump call after the close adds nothing to the log.
  const std::vector<std::string> calls = fake::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "WSACleanup()");
}

TEST_F(Outsider, ClosingOneOfTwoKeepsTheOtherWorkingAndWinsockRunning) {
  fake::Link().SetRegistryText(kRegistryKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4), L"8500");
  fake::Link().Endpoints[L"2|127.0.0.1|8500"] = {fake::ConnectOutcome::Connects};
  SimBusHandle first = Open();
  SimBusHandle second = Open();
  ServerReads(fake::IoOp::WSASend);
  // The baseline for both closes: the first must leave the count as it is, the second must raise
  // it by one.
  const std::size_t cleanups = fake::CountCalls("WSACleanup");
  EXPECT_EQ(SimBus_Close(first), kSimBusOk);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanups);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(second, 0, 10000000), kSimBusOk);
  // The number is 2 because each connection counts for itself; the second one has sent only its
  // Open record so far.
  EXPECT_EQ(ServerReads(fake::IoOp::WSASend), std::vector<Bytes>{PriorityRecord(2, 0, 10000000)});
  const Bytes r = Record(16, 4);
  // This reaches the second connection only because the first one's read was already ended during
  // its close; otherwise that older read would be served.
  Arrive(r, 0, fake::IoOp::WSARecv);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(second, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{r});
  EXPECT_EQ(SimBus_Close(second), kSimBusOk);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanups + 1);
}

TEST_F(Outsider, ABrokenConnectionClosesWithZero) {
  PipeOpens();
  SimBusHandle h = Open();
  Arrive({}, kPipeBroken);
  const std::uint64_t before = fake::SleptMilliseconds();
  // The close answers success and not the link's fault, and the pauses are as long as for a
  // healthy connection.
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  EXPECT_EQ(fake::SleptMilliseconds() - before, 350u);
}

// ---- in the simulator's process -------------------------------------------------

TEST_F(Outsider, OutsideTheSimulatorsProcessTheWindowHearsNothing) {
  PipeOpens();
  // The window procedure is installed all the same, so the silence is due to the differing process
  // id alone.
  fake::Link().HostWindowProcess = fake::Link().ProcessId + 1;
  fake::Link().HostWindowProcedure = &SimWindow;
  SimBusHandle h = Open();
  // A whole reply with a link id, the kind that would lead to a registration inside the
  // simulator's process. Here it is simply a record for the procedure.
  Arrive(OpenReply(77));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  EXPECT_TRUE(sim_.records.empty());
  EXPECT_TRUE(fake::Link().CallsStartingWith(L"send:").empty());
}

TEST_F(Outsider, TheLinkRecordsReachTheWindowByteForByteInTheirOrder) {
  InSimulatorProcess();
  PipeOpens();
  SimBusHandle h = Open();
  ASSERT_EQ(sim_.records.size(), 2u) << "a teardown query and the dispatch entry before the Open record";
  // The query's bytes from 8 on are zero, including the space at 16 where the simulator puts its
  // answer. The entry record has the same size but carries the dispatch address in that place.
  Bytes query(24, 0), entry(24, 0);
  Put(query, 0, 24);
  Put(query, 4, 5);
  Put(entry, 0, 24);
  Put(entry, 4, 4);
  std::memcpy(entry.data() + 16, &kDispatchEntry, 8);
  EXPECT_EQ(sim_.records[0], query);
  EXPECT_EQ(sim_.records[1], entry);
  EXPECT_EQ(ServerReads(), std::vector<Bytes>{OpenRecord("KVOGauge")});

  // A reply that is not whole, and one without a link id, register nothing
  // and still reach the procedure.
  Bytes shortReply = Record(304, 2);
  Arrive(shortReply);
  Arrive(OpenReply(0));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(sim_.records.size(), 2u);

  const Bytes reply = OpenReply(0x10203040);
  Arrive(reply);
  // A second valid reply with another id. It is handed to the procedure like any record but must
  // not register the connection again.
  Arrive(OpenReply(0x99));
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records.size(), 4u);
  EXPECT_EQ(seen.records[2], reply);
  ASSERT_EQ(sim_.records.size(), 3u) << "one registration, for the first whole reply with a link id";
  const Bytes& reg = sim_.records[2];
  ASSERT_EQ(reg.size(), 32u);
  EXPECT_EQ(U32(reg, 0), 32u);
  EXPECT_EQ(U32(reg, 4), 1u);
  EXPECT_EQ(U32(reg, 8), 0x10203040u);
  // The serial and the two function addresses differ from run to run, so they are only required to
  // be non-zero; the next test calls through the addresses.
  EXPECT_NE(U32(reg, 12), 0u);
  EXPECT_NE(U64(reg, 16), 0u);
  EXPECT_NE(U64(reg, 24), 0u);
  EXPECT_EQ(fake::Link().CallsStartingWith(L"send:"),
            (std::vector<std::wstring>(3, L"send:111|2002A")));
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  // The teardown comes 100 ms into the close's pauses, before the remaining 250.
  EXPECT_EQ(sim_.calls, std::vector<std::string>{"teardown entry@100"});
}

TEST_F(Outsider, AfterTheHandOverRequestsAndRecordsTravelThroughTheSimulatorsFunctions) {
  InSimulatorProcess();
  PipeOpens();
  SimBusHandle h = nullptr;
  Seen seen;
  const Bytes reg = OpenRegistered(h, 77, seen);
  const std::uint32_t serial = U32(reg, 12);
  // The registration carries two entry points: the one at 16 takes the simulator's function table,
  // the one at 24 takes records from it.
  const auto accept = reinterpret_cast<AcceptFn>(static_cast<std::uintptr_t>(U64(reg, 16)));
  const auto deliver = reinterpret_cast<DeliverFn>(static_cast<std::uintptr_t>(U64(reg, 24)));
  const std::string tag = " 77 " + std::to_string(serial);

  // Refused: not for a connection of ours, or not a table.
  Bytes table = HostFunctionTable(77, serial + 1);
  EXPECT_EQ(accept(table.data()), 0u);
  table = HostFunctionTable(78, serial);
  EXPECT_EQ(accept(table.data()), 0u);
  table = HostFunctionTable(77, serial);
  Put(table, 0, 40);
  EXPECT_EQ(accept(table.data()), 0u);
  EXPECT_EQ(accept(nullptr), 0u);
  table = HostFunctionTable(77, serial);
  EXPECT_EQ(accept(table.data()), 1u);
  EXPECT_EQ(accept(table.data()), 0u) << "a second hand-over is refused";

  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 1, "AXIS_PROPELLER1_SET"), kSimBusOk);
  // The buffer has already been fetched from the simulator when the name proves too long, so it
  // must go back through discard and not send. Its number 3 is lost too, and the add that follows
  // goes out as 4.
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 2, std::string(300, 'x').c_str()), kSimBusNameTooLong);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(h, 0, 1, 1), kSimBusOk);
  EXPECT_EQ(sim_.calls, (std::vector<std::string>{"allocate" + tag + " 276", "send" + tag + " 276",
                                                  "allocate" + tag + " 276", "discard" + tag,
                                                  "allocate" + tag + " 28", "send" + tag + " 28"}));
  EXPECT_EQ(sim_.sent, (std::vector<Bytes>{MapRecord(2, 1, "AXIS_PROPELLER1_SET"), AddRecord(4, 0, 1, 1)}));
  EXPECT_TRUE(ServerReads().empty()) << "the pipe carried a request";
  sim_.calls.clear();

  // Records the simulator hands in are shown in its own buffer, then given
  // back; one too short to show goes back all the same.
  Bytes delivered = Record(28, 4, 3);
  Bytes tiny = Record(8, 4, 4);
  deliver(77, serial, static_cast<std::uint32_t>(delivered.size()), delivered.data());
  // No connection has this serial, so the record is neither shown nor released. The expected log
  // below would otherwise contain tiny's release twice.
  deliver(77, serial + 1, static_cast<std::uint32_t>(tiny.size()), tiny.data());  // for nobody: dropped
  deliver(77, serial, static_cast<std::uint32_t>(tiny.size()), tiny.data());
  Seen pumped;
  // The pump uses the procedure left by OpenRegistered, whose context is seen; the redirect keeps
  // these records apart from the Open reply stored there.
  g_seenForContext = &pumped;
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  g_seenForContext = nullptr;
  EXPECT_EQ(pumped.records, std::vector<Bytes>{delivered});
  ASSERT_EQ(pumped.at.size(), 1u);
  // The same address proves that the procedure saw the simulator's buffer itself and not a copy.
  EXPECT_EQ(pumped.at[0], delivered.data());
  EXPECT_EQ(sim_.calls, (std::vector<std::string>{"release" + tag + " " + std::to_string(AddressOf(delivered.data())) + "@0",
                                                  "release" + tag + " " + std::to_string(AddressOf(tiny.data())) + "@0"}));
  sim_.calls.clear();

  // Still queued at the close: given back unseen, after the teardown.
  Bytes late = Record(16, 4, 5);
  deliver(77, serial, static_cast<std::uint32_t>(late.size()), late.data());
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  // Both calls happen at the same clock reading, so it is their order in the list that shows the
  // teardown coming before the release.
  EXPECT_EQ(sim_.calls, (std::vector<std::string>{"teardown entry@100", "release" + tag + " " +
                                                                            std::to_string(AddressOf(late.data())) + "@100"}));
  EXPECT_EQ(pumped.records.size(), 1u);
}

TEST_F(Outsider, ASecondConnectionSendsOnlyItsQueryAndOnlyTheLastCloseTearsDown) {
  InSimulatorProcess();
  PipeOpens(2);
  SimBusHandle first = nullptr, second = nullptr;
  Seen s1, s2;
  OpenRegistered(first, 11, s1);
  // The query, the dispatch entry and the registration. The second connection adds only two more,
  // its query and its registration, because the dispatch entry is announced once for the process.
  ASSERT_EQ(sim_.records.size(), 3u);
  const Bytes reg2 = OpenRegistered(second, 12, s2);
  ASSERT_EQ(sim_.records.size(), 5u);
  EXPECT_EQ(U32(sim_.records[3], 4), 5u) << "the second connection's teardown query";
  EXPECT_EQ(U32(reg2, 4), 1u);
  EXPECT_EQ(U32(reg2, 8), 12u);
  EXPECT_EQ(SimBus_Close(first), kSimBusOk);
  EXPECT_TRUE(sim_.calls.empty()) << "closing one of two tore the link down";
  EXPECT_EQ(SimBus_Close(second), kSimBusOk);
  // 350 ms from the whole first close plus 100 ms into the second, as the clock runs on across
  // both.
  EXPECT_EQ(sim_.calls, std::vector<std::string>{"teardown entry@450"});
}

TEST_F(Outsider, ANewConnectionAfterACloseIsNumberedTwoOnAsTheCloseTakesOne) {
  InSimulatorProcess();
  PipeOpens(2);
  SimBusHandle h = nullptr;
  Seen seen;
  // The number at offset 12 is the connection's serial, which counts on across connections in the
  // process and does not restart when the last one is closed.
  const std::uint32_t before = U32(OpenRegistered(h, 5, seen), 12);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  const std::uint32_t after = U32(OpenRegistered(h, 6, seen), 12);
  // The close uses up one number itself, so if the first connection had 5, the close takes 6 and
  // the next connection gets 7.
  EXPECT_EQ(after, before + 2);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
}

}  // namespace
