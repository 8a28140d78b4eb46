// Shared pieces of the client's unit tests: a fixture that resets the fake
// OS and checks that a test leaves no channel, connection, allocation or
// breach of the system's rules behind, connections attached to fake
// handles, record builders and a recording dispatch procedure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/dispatch.h"
#include "simbus/session_close.h"
#include "tests/fakes/fake_os.h"

namespace simbus::test {

using Bytes = std::vector<std::uint8_t>;

inline void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}

inline std::uint32_t GetU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
inline std::uint32_t GetU32(const Bytes& bytes, std::size_t at) { return GetU32(bytes.data() + at); }

// A received record: its length, version 1, the kind, then a byte pattern
// that starts at `seed`, so that any corruption shows.
inline Bytes Record(std::uint32_t length, std::uint32_t kind = 4, std::uint8_t seed = 1) {
  Bytes bytes(length);
  if (length >= 4) PutU32(bytes, 0, length);
  if (length >= 8) PutU32(bytes, 4, 1);
  if (length >= 12) PutU32(bytes, 8, kind);
  for (std::size_t i = 12; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline bool IsIoRead(fake::IoOp op) { return op == fake::IoOp::ReadFile || op == fake::IoOp::WSARecv; }
inline fake::IoOp ReadOp(ChannelKind kind) {
  return kind == ChannelKind::Pipe ? fake::IoOp::ReadFile : fake::IoOp::WSARecv;
}
inline fake::IoOp WriteOp(ChannelKind kind) {
  return kind == ChannelKind::Pipe ? fake::IoOp::WriteFile : fake::IoOp::WSASend;
}
inline const char* KindName(ChannelKind kind) { return kind == ChannelKind::Pipe ? "pipe" : "socket"; }
inline constexpr ChannelKind kBothKinds[] = {ChannelKind::Pipe, ChannelKind::Socket};

// Completes every write of that kind as written, oldest first, and answers
// their bytes.
inline std::vector<Bytes> CompleteWrites(fake::IoOp op = fake::IoOp::WriteFile) {
  std::vector<Bytes> written;
  while (auto write = fake::Oldest(op)) {
    written.push_back(write->Written);
    fake::Complete(*write, 0, write->Length);
  }
  return written;
}

// Waits, with a generous bound, until the condition holds; answers it.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// What a dispatch procedure saw: each record's bytes and address; `during`
// runs inside every delivery, after the record was noted (records.size()
// tells which one it is).
struct Seen {
  std::vector<Bytes> records;
  std::vector<const void*> at;
  std::function<void(Seen&)> during;
};

inline void KVO_CALL CollectRecord(void* record, std::uint32_t length, void* context) {
  auto* seen = static_cast<Seen*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  seen->records.emplace_back(bytes, bytes + length);
  seen->at.push_back(record);
  if (seen->during) seen->during(*seen);
}

// The window and message the notification tests give SimBus_Open's
// arguments; the fake only records the posts.
inline auto* const kWindow = reinterpret_cast<os::WindowHandle>(0x5000);
inline constexpr std::uint32_t kMessage = 0x8001;

// Resets the fake before each test and checks afterwards that the test let
// every channel, connection and allocation go and broke none of the
// system's rules.
class ClientTest : public ::testing::Test {
 protected:
  // The window messages posted so far.
  static std::size_t Posts() { return fake::CountCalls("PostMessageW"); }

  void SetUp() override {
    fake::Reset();
    liveAllocations_ = fake::LiveAllocations();
    ASSERT_EQ(Globals().LiveChannelCount.load(), 0u);
    ASSERT_EQ(Globals().ConnectionCount.load(), 0u);
  }
  void TearDown() override {
    // Hooks may refer to the test's locals, which are gone once it returns.
    fake::OnSleep(nullptr);
    fake::SetCallEntryHook(nullptr);
    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u) << "a channel outlived the test";
    EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(Globals().ConnectionListHead, nullptr);
    EXPECT_EQ(fake::LiveAllocations(), liveAllocations_) << "memory outlived the test";
    EXPECT_EQ(fake::OpenEventCount(), 0u) << "an event was left open";
    EXPECT_EQ(fake::ModuleReferences(), 0) << "the pool still holds the module for a callback";
    EXPECT_EQ(fake::OpenIoBindings(), 0u) << "a pool binding outlived its channel";
    ExpectNoViolations();
  }

  // A fresh fake for the next case of a table; what the earlier cases broke
  // is reported first, since the reset forgets it.
  static void Restart() {
    ExpectNoViolations();
    fake::Reset();
  }
  static void ExpectNoViolations() {
    for (const std::string& violation : fake::Violations()) ADD_FAILURE() << "fake OS: " << violation;
  }

  // A connection attached to a fresh fake handle, reset into Connected and
  // with its first receive pending, as the open leaves it. `pipeState` is
  // what the handle answers GetNamedPipeHandleState with (0: it reads bytes,
  // as the client's own end of a pipe does).
  static ClientConnection* Connect(ChannelKind kind, std::uint32_t maxReceiveSize = 41088,
                                   bool disableNagle = false, std::uint32_t pipeState = 0) {
    ClientConnection* connection = ClientConnection::Create(kind);
    EXPECT_NE(connection, nullptr);
    const os::OsHandle handle = fake::OpenHandle();
    fake::SetPipeHandleState(handle, pipeState);
    EXPECT_TRUE(os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0));
    EXPECT_TRUE(connection->Attach(handle, maxReceiveSize, disableNagle));
    connection->Reset();
    connection->PostReceive();
    return connection;
  }

  // Every record dispatched on the connection, in order.
  static std::vector<Bytes> DispatchAll(ClientConnection* connection) {
    Seen seen;
    static_cast<void>(DispatchQueued(connection, &CollectRecord, &seen));
    return seen.records;
  }

  // The close sequence, then every operation still pending completes as the
  // system completes them once the handle is closed.
  static void CloseAndDrain(ClientConnection* connection, std::uint32_t status = os::kStatusCancelled) {
    CloseConnection(connection);
    DrainPending(status);
  }

  static void DrainPending(std::uint32_t status = os::kStatusCancelled) {
    for (const fake::PendingIo& io : fake::Pending()) fake::Complete(io, status, 0);
  }

  // Completes the connection's oldest pending receive with these bytes;
  // false when none is pending.
  static bool Receive(ChannelKind kind, const Bytes& bytes, std::uint32_t status = os::kStatusSuccess) {
    auto io = fake::Oldest(ReadOp(kind));
    if (!io) return false;
    fake::CompleteRead(*io, status, bytes);
    return true;
  }

  // The system cancels what is outstanding on a closed handle; with this
  // hook it does so while the close sequence sleeps.
  static void CancelClosedOnSleep() {
    fake::OnSleep([](std::uint32_t) {
      for (const fake::PendingIo& io : fake::Pending())
        if (!fake::IsStillOpen(io)) fake::Complete(io, os::kStatusCancelled, 0);
    });
  }

 private:
  std::int64_t liveAllocations_ = 0;
};

}  // namespace simbus::test
