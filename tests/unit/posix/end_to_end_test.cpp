// The unchanged core on the POSIX backend, end to end: SimBus_Open over the
// whole chain (the pipe that does not exist here, ::1 where nobody listens,
// then 127.0.0.1 at SIMBUS_PORT) against a small loopback server that takes
// the Open record and answers it, a record the server sends reaching the
// application's eventfd and SimBus_CallDispatch, and SimBus_Close ending
// the link and, with it, the reactor.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "simbus/client_globals.h"
#include "simbus/os/posix/socket_table.h"
#include "simbus/simbus_api.h"
#include "simbus/wire_records.h"
#include "tests/unit/posix/loopback_peer.h"
#include "tests/unit/posix/test_folder.h"

namespace {

using posixtest::Eventually;
using posixtest::Listener;
using posixtest::TestFolder;
using Bytes = std::vector<std::uint8_t>;

// Runs one client against a one-connection server on a second thread, comparing whole records byte
// for byte. A record is a 12-byte header of three 32-bit fields, size first, then fill bytes, so a
// size below 12 would overrun the buffer. The server answers only after a complete Open record,
// sends the event right behind the reply, then reads until the link ends. The test thread
// therefore has to open, dispatch and close in that order before it joins the server.
Bytes Record(std::uint32_t size, std::uint32_t kind, std::uint8_t fill) {
  Bytes bytes(size, fill);
  const std::uint32_t header[3] = {size, 4, kind};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

struct Dispatched {
  std::vector<Bytes> Records;
};

// Copies the bytes out, so the comparison made after SimBus_CallDispatch returns doesn't depend on
// how long the record's buffer lives.
void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* into = static_cast<Dispatched*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  into->Records.emplace_back(bytes, bytes + length);
}

TEST(PosixEndToEnd, OpenReceiveDispatchClose) {
  TestFolder folder;
  Listener listener;
  // Must follow TestFolder, whose constructor unsets SIMBUS_PORT, and precede SimBus_Open.
  TestFolder::Set("SIMBUS_PORT", std::to_string(listener.Port()));
  const Bytes reply = Record(308, 2, 0x11);
  const Bytes event = Record(24, 4, 0x5A);

  // Full size before the thread starts, because the server reads straight into this storage.
  Bytes open(sizeof(simbus::OpenRecord));
  std::atomic<bool> served{false}, sawEnd{false};
  std::thread server([&] {
    const int peer = listener.Accept();
    if (peer < 0) return;
    if (posixtest::ReadAll(peer, open.data(), open.size())) {
      served = posixtest::WriteAll(peer, reply.data(), reply.size()) &&
               posixtest::WriteAll(peer, event.data(), event.size());
      // Until the client closes: then the end of the stream.
      char rest[512];
      for (;;) {
        const ssize_t n = ::recv(peer, rest, sizeof rest, 0);
        if (n <= 0) {
          // Only 0 is an orderly end; a negative result is a failure and leaves sawEnd false.
          sawEnd = n == 0;
          break;
        }
      }
    }
    ::close(peer);
  });

  const int notify = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(notify, 0);
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "PosixClient", nullptr, 0, reinterpret_cast<void*>(static_cast<std::intptr_t>(notify)),
                        0),
            kSimBusOk);
  ASSERT_NE(handle, nullptr);

  Dispatched got;
  // Dispatches on each round, even when the 50 ms poll times out. Records pile up in got, so other
  // records arriving before the event do no harm.
  const bool arrived = Eventually([&] {
    pollfd wait{notify, POLLIN, 0};
    if (::poll(&wait, 1, 50) == 1) {
      std::uint64_t count;
      // Reading sets the eventfd's counter back to zero, so the next poll waits for a new signal.
      static_cast<void>(::read(notify, &count, sizeof count));
    }
    EXPECT_EQ(SimBus_CallDispatch(handle, &Collect, &got), kSimBusOk);
    for (const Bytes& record : got.Records)
      if (record == event) return true;
    return false;
  });
  EXPECT_TRUE(arrived) << "the server's record never reached the dispatch";
  EXPECT_TRUE(served.load());

  simbus::OpenRecord sent;
  std::memcpy(&sent, open.data(), sizeof sent);
  EXPECT_EQ(sent.Header.Size, sizeof(simbus::OpenRecord));
  EXPECT_EQ(sent.Header.Version, simbus::kRequestVersion);
  EXPECT_EQ(sent.Header.RecordId, simbus::kRecordIdOpen);
  EXPECT_STREQ(sent.ApplicationName, "PosixClient");
  EXPECT_EQ(sent.FamilyTag, 0x50334400u);

  // Closing has to come before the join: the server sits in recv until the link ends.
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  server.join();
  EXPECT_TRUE(sawEnd.load()) << "the server did not see the link end";
  ::close(notify);
  EXPECT_TRUE(Eventually([] { return simbus::Globals().LiveChannelCount.load() == 0; }));
  EXPECT_TRUE(Eventually([] { return simbus::os::posix::ReactorThreadsAlive() == 0; }))
      << "the reactor outlived the last close";
}

TEST(PosixEndToEnd, AWindowIsRefusedBeforeAnythingIsTried) {
  TestFolder folder;
  // A non-null marker, since a null start could not show whether the refused call had cleared the
  // handle.
  SimBusHandle handle = reinterpret_cast<SimBusHandle>(1);
  EXPECT_EQ(SimBus_Open(&handle, "x", reinterpret_cast<void*>(std::uintptr_t{0x1234}), 0x400, nullptr, 0),
            kSimBusInvalidArg);
  EXPECT_EQ(handle, reinterpret_cast<SimBusHandle>(1));
}

}  // namespace
