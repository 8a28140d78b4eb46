// The client core on the real Win32 backend, under Wine: a connection on a
// real named pipe whose completions the system thread pool delivers, real
// critical sections and events. The test plays the simulator's end itself.
// A link that breaks records the NTSTATUS of its failed completion, as
// Windows reports it in the OVERLAPPED, under Wine as on Windows.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/session_close.h"
#include "simbus/transport_io.h"

namespace simbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kStatusPipeDisconnected = 0xC00000B0;

Bytes Record(std::uint32_t length, std::uint8_t seed) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), &length, 4);
  const std::uint32_t kind = 4;
  std::memcpy(bytes.data() + 8, &kind, 4);
  for (std::uint32_t i = 12; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

void ServerWrite(HANDLE server, const Bytes& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
}

Bytes ServerRead(HANDLE server, std::size_t n) {
  Bytes bytes(n);
  std::size_t done = 0;
  while (done < n) {
    DWORD got = 0;
    if (!ReadFile(server, bytes.data() + done, static_cast<DWORD>(n - done), &got, nullptr) || got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

std::vector<Bytes>* g_seen = nullptr;
void KVO_CALL Collect(void* record, std::uint32_t length, void*) {
  auto* bytes = static_cast<std::uint8_t*>(record);
  g_seen->emplace_back(bytes, bytes + length);
}

// The I/O threads record the break, and drop the last references after a
// close, in their own time.
bool WaitUntilBroken(const ClientConnection* connection) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connection->IsBroken() && std::chrono::steady_clock::now() < deadline) Sleep(10);
  return connection->IsBroken();
}
void CloseAndWaitForTheChannels(ClientConnection* connection) {
  CloseConnection(connection);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Globals().LiveChannelCount.load() != 0 && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
}

// This process's own pipe server, and a connection of the client on it,
// attached, reset and with its first read outstanding.
// In message mode every write of the server is one message, and the client's
// end (which a pipe opens in byte mode) is switched to reading messages.
void ConnectToOwnPipe(HANDLE& server, ClientConnection*& connection, bool messageMode = false) {
  const std::wstring name = L"\\\\.\\pipe\\kvo-simbus-unit-" + std::to_wstring(GetCurrentProcessId());
  const DWORD mode = messageMode ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
  server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, mode | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const os::OsHandle client = os::CreateFileW(name.c_str(), os::kGenericRead | os::kGenericWrite, 0,
                                              os::kOpenExisting, os::kFileFlagOverlapped);
  ASSERT_NE(client, os::kInvalidHandle);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  if (messageMode) {
    DWORD readMode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(client), &readMode, nullptr, nullptr));
  }
  connection = ClientConnection::Create(ChannelKind::Pipe);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Attach(client, 41088, false));
  connection->Reset();
  EXPECT_EQ(connection->State(), ChannelState::Connected);
}

TEST(Win32BackendTest, AConnectionOnARealPipeCarriesRecordsBothWaysAndNoticesTheBreak) {
  HANDLE server = INVALID_HANDLE_VALUE;
  ClientConnection* connection = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToOwnPipe(server, connection));
  HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  connection->SetNotification(nullptr, nullptr, 0, reinterpret_cast<os::OsHandle>(arrived));
  connection->PostReceive();

  // Two records in one write, a third split over two.
  const Bytes a = Record(24, 1), b = Record(276, 2), c = Record(3000, 3);
  Bytes first = a;
  first.insert(first.end(), b.begin(), b.end());
  first.insert(first.end(), c.begin(), c.begin() + 100);
  ServerWrite(server, first);
  ServerWrite(server, Bytes(c.begin() + 100, c.end()));

  std::vector<Bytes> seen;
  g_seen = &seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    WaitForSingleObject(arrived, 100);
    EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, nullptr), kSimBusOk);
  }
  EXPECT_EQ(seen, (std::vector<Bytes>{a, b, c}));

  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 10000000), kSimBusOk);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  const Bytes requests = ServerRead(server, 24 + 276);
  ASSERT_EQ(requests.size(), 300u);
  std::uint32_t word;
  std::memcpy(&word, requests.data() + 20, 4);
  EXPECT_EQ(word, 10000000u);
  std::memcpy(&word, requests.data() + 24 + 8, 4);
  EXPECT_EQ(word, 0xF0000004u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(requests.data() + 24 + 20)), "AXIS_THROTTLE1_SET");

  // The simulator disconnects and goes away: the outstanding read fails and
  // the link breaks.
  DisconnectNamedPipe(server);
  CloseHandle(server);
  while (!connection->IsBroken() && std::chrono::steady_clock::now() < deadline) WaitForSingleObject(arrived, 100);
  EXPECT_TRUE(connection->IsBroken());
  // The status comes from the OVERLAPPED, an NTSTATUS on every system,
  // whatever the thread pool passes as the routine's error argument: a
  // disconnected pipe is STATUS_PIPE_DISCONNECTED (not the Win32 error 233).
  const SimBusResult broken = BrokenLinkResult(*connection);
  EXPECT_EQ(static_cast<std::uint32_t>(connection->CloseStatus()), kStatusPipeDisconnected)
      << std::hex << connection->CloseStatus();
  EXPECT_EQ(broken, static_cast<SimBusResult>(kStatusPipeDisconnected));
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, nullptr), broken);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), broken);

  CloseConnection(connection);
  while (Globals().LiveChannelCount.load() != 0 && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
  CloseHandle(arrived);
  g_seen = nullptr;
}

TEST(Win32BackendTest, AServerThatClosesItsEndBreaksThePipeWithItsStatus) {
  HANDLE server = INVALID_HANDLE_VALUE;
  ClientConnection* connection = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToOwnPipe(server, connection));
  connection->PostReceive();
  CloseHandle(server);
  ASSERT_TRUE(WaitUntilBroken(connection));
  EXPECT_EQ(static_cast<std::uint32_t>(connection->CloseStatus()), os::kStatusPipeBroken)
      << std::hex << connection->CloseStatus();
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, nullptr), static_cast<SimBusResult>(os::kStatusPipeBroken));
  CloseAndWaitForTheChannels(connection);
}

// The skip mode is for a pipe handle that reads bytes, as the client's end
// does once opened; one switched to reading messages keeps its completions.
TEST(Win32BackendTest, APipeHandleTakesTheSkipModeOnlyWhileItReadsBytes) {
  const std::wstring name = L"\\\\.\\pipe\\kvo-simbus-unit-mode-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const os::OsHandle client = os::CreateFileW(name.c_str(), os::kGenericRead | os::kGenericWrite, 0,
                                              os::kOpenExisting, os::kFileFlagOverlapped);
  ASSERT_NE(client, os::kInvalidHandle);
  std::uint32_t state = 0xFFFFFFFFu;
  ASSERT_TRUE(os::GetNamedPipeHandleStateW(client, &state)) << GetLastError();
  EXPECT_EQ(state & os::kPipeReadModeMessage, 0u) << "a client end opens reading bytes";
  EXPECT_TRUE(kPipeTransport.SkipsCompletionOnSuccess(client));
  DWORD readMode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(reinterpret_cast<HANDLE>(client), &readMode, nullptr, nullptr));
  ASSERT_TRUE(os::GetNamedPipeHandleStateW(client, &state));
  EXPECT_NE(state & os::kPipeReadModeMessage, 0u);
  EXPECT_FALSE(kPipeTransport.SkipsCompletionOnSuccess(client));
  os::CloseHandle(client);
  CloseHandle(server);
}

// A message longer than the read's buffer comes in parts: the first read
// answers ERROR_MORE_DATA or completes with STATUS_BUFFER_OVERFLOW, and its
// bytes are good. The record is cut whole once the rest has come.
TEST(Win32BackendTest, AMessageLongerThanTheFirstReadArrivesWholeOnAMessageModePipe) {
  HANDLE server = INVALID_HANDLE_VALUE;
  ClientConnection* connection = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToOwnPipe(server, connection, true));
  ASSERT_EQ(connection->Framing().FreeLength(), 2048u) << "the first read is of 2 KiB";
  connection->PostReceive();
  const std::vector<Bytes> sent = {Record(3000, 5), Record(5000, 6), Record(24, 7)};
  for (const Bytes& record : sent) ServerWrite(server, record);

  std::vector<Bytes> seen;
  g_seen = &seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < sent.size() && !connection->IsBroken() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(SimBus_CallDispatch(connection, &Collect, nullptr), kSimBusOk);
    Sleep(5);
  }
  g_seen = nullptr;
  EXPECT_FALSE(connection->IsBroken()) << std::hex << connection->CloseStatus();
  EXPECT_EQ(seen, sent);
  CloseHandle(server);
  CloseAndWaitForTheChannels(connection);
}

// The socket's provider says whether its handles are real file handles,
// which decides whether calls done at once skip their completion.
TEST(Win32BackendTest, ASocketsProtocolInformationComesThroughTheSeam) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const os::OsHandle s = os::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, os::kInvalidHandle);
  os::ProtocolInfo info{};
  int length = sizeof info;
  ASSERT_EQ(os::getsockopt(s, os::kSolSocket, os::kSoProtocolInfoW, &info, &length), 0) << WSAGetLastError();
  EXPECT_EQ(length, static_cast<int>(sizeof info));
  EXPECT_EQ(info.iAddressFamily, AF_INET);
  EXPECT_EQ(info.iSocketType, SOCK_STREAM);
  EXPECT_EQ(info.iProtocol, IPPROTO_TCP);
  EXPECT_GE(info.ProtocolChain.ChainLen, 1);
  EXPECT_NE(info.szProtocol[0], u'\0');
  EXPECT_NE(info.dwServiceFlags1 & os::kXp1IfsHandles, 0u) << "the system's own TCP provider has real handles";
  os::closesocket(s);
  WSACleanup();
}

TEST(Win32BackendTest, ASocketResetByThePeerRecordsTheResetStatus) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const os::OsHandle client = os::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(client, os::kInvalidHandle);
  ASSERT_EQ(os::connect(client, &address, sizeof address), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Socket);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->Attach(client, 41088, false));
  connection->Reset();
  connection->PostReceive();

  // A close without lingering resets the connection.
  const linger abortive{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
  closesocket(server);
  ASSERT_TRUE(WaitUntilBroken(connection));
  EXPECT_EQ(static_cast<std::uint32_t>(connection->CloseStatus()), os::kStatusConnectionReset)
      << std::hex << connection->CloseStatus();
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), connection->CloseStatus());

  CloseAndWaitForTheChannels(connection);
  closesocket(listener);
  WSACleanup();
}

}  // namespace
}  // namespace simbus
