// Shared pieces of the client's unit tests: a fixture that resets the fake
// OS and checks that a test leaves no channel, connection or allocation
// behind, connections attached to fake handles, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// Completes every pipe write as written, oldest first, and answers their bytes.
inline std::vector<Bytes> CompleteWrites() {
  std::vector<Bytes> written;
  while (auto write = fake::Oldest(fake::IoOp::WriteFile)) {
    written.push_back(write->Written);
    fake::Complete(*write, 0, write->Length);
  }
  return written;
}

// Resets the fake before each test and checks afterwards that the test let
// every channel, connection and allocation go.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    liveAllocations_ = fake::LiveAllocations();
    ASSERT_EQ(Globals().LiveChannelCount.load(), 0u);
    ASSERT_EQ(Globals().ConnectionCount.load(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u) << "a channel outlived the test";
    EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(Globals().ConnectionListHead, nullptr);
    EXPECT_EQ(fake::LiveAllocations(), liveAllocations_) << "memory outlived the test";
    EXPECT_EQ(fake::OpenEventCount(), 0u) << "an event was left open";
    for (const std::string& violation : fake::Violations()) ADD_FAILURE() << "fake OS: " << violation;
  }

  // A connection attached to a fresh fake handle, reset into Connected and
  // with its first receive pending, as the open leaves it.
  ClientConnection* Connect(ChannelKind kind, std::uint32_t maxReceiveSize = 41088, bool disableNagle = false) {
    ClientConnection* connection = ClientConnection::Create(kind);
    EXPECT_NE(connection, nullptr);
    const os::OsHandle handle = fake::OpenHandle();
    EXPECT_TRUE(os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0));
    EXPECT_TRUE(connection->Attach(handle, maxReceiveSize, disableNagle));
    connection->Reset();
    connection->PostReceive();
    return connection;
  }

  // Every record dispatched on the connection, in order.
  static std::vector<Bytes> DispatchAll(ClientConnection* connection) {
    std::vector<Bytes> seen;
    static_cast<void>(DispatchQueued(
        connection,
        [](void* record, std::uint32_t length, void* context) {
          auto* out = static_cast<std::vector<Bytes>*>(context);
          const auto* bytes = static_cast<const std::uint8_t*>(record);
          out->emplace_back(bytes, bytes + length);
        },
        &seen));
    return seen;
  }

  // The close sequence, then every operation still pending completes as the
  // system completes them once the handle is closed.
  void CloseAndDrain(ClientConnection* connection, std::uint32_t status = os::kStatusCancelled) {
    CloseConnection(connection);
    DrainPending(status);
  }

  static void DrainPending(std::uint32_t status = os::kStatusCancelled) {
    for (const fake::PendingIo& io : fake::Pending()) fake::Complete(io, status, 0);
  }

  // Completes the pending receive with these bytes; false when none is pending.
  static bool Receive(ChannelKind kind, const Bytes& bytes, std::uint32_t status = os::kStatusSuccess) {
    auto io = fake::Oldest(ReadOp(kind));
    if (!io) return false;
    fake::CompleteRead(*io, status, bytes);
    return true;
  }

 private:
  std::int64_t liveAllocations_ = 0;
};

}  // namespace simbus::test
