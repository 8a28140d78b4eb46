// The POSIX backend's events (eventfds), what the platform lacks (pipes,
// windows), and the small services: critical sections that a thread may
// enter again, per-thread slots, thread ids, work items, error texts.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "simbus/os/os_seam.h"
#include "tests/unit/posix/loopback_peer.h"

namespace {

namespace os = simbus::os;

// Drives the os calls and checks their effect from outside with poll and read, which works because
// an event's handle is its descriptor number. The helper polls with a zero timeout, so it reports
// the present state without waiting or using up the signal. Each test makes what it needs, but
// inside a test the order matters where the last error or a lock's depth is checked. Results from
// plain threads are read after a join, those from work items by waiting on a counter.
bool Readable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

TEST(PosixEvents, AManualResetEventStaysSignalledUntilItIsRead) {
  const os::OsHandle event = os::CreateEventW(true, false);
  ASSERT_NE(event, 0u);
  const int fd = static_cast<int>(event);
  EXPECT_FALSE(Readable(fd));
  EXPECT_TRUE(os::SetEvent(event));
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(Readable(fd)) << "a wait does not reset it";
  EXPECT_TRUE(os::SetEvent(event));
  // An eventfd read returns the sum of the writes and clears it: created unsignalled, then set
  // twice, gives 0 + 1 + 1 = 2, and the next poll finds nothing.
  std::uint64_t count = 0;
  ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(Readable(fd));
  EXPECT_TRUE(os::CloseHandle(event));
}

TEST(PosixEvents, AnEventCreatedSignalledIsReadable) {
  const os::OsHandle event = os::CreateEventW(true, true);
  ASSERT_NE(event, 0u);
  EXPECT_TRUE(Readable(static_cast<int>(event)));
  EXPECT_TRUE(os::CloseHandle(event));
}

// The application's own eventfd, passed as the integer it is.
TEST(PosixEvents, SetEventSignalsTheApplicationsEventfd) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Widened to pointer size first, the same form in which the end-to-end test hands its eventfd to
  // SimBus_Open.
  void* asPassed = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
  EXPECT_TRUE(os::SetEvent(reinterpret_cast<os::OsHandle>(asPassed)));
  EXPECT_TRUE(Readable(fd));
  ::close(fd);
  // Nothing may open a descriptor between the close and this call: the kernel reuses the lowest
  // free number, and the handle would then name the newcomer.
  EXPECT_FALSE(os::SetEvent(reinterpret_cast<os::OsHandle>(asPassed))) << "a closed descriptor is no event";
  EXPECT_EQ(os::GetLastError(), os::kErrorInvalidHandle);
}

TEST(PosixLacks, APipeOpenFailsAtOnceWithItsOwnError) {
  // Without this, a 50 left by an earlier call could pass for the one CreateFileW has to set.
  os::SetEvent(os::kInvalidHandle);  // some other error first
  EXPECT_EQ(os::CreateFileW(L"\\\\.\\pipe\\anything", os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting,
                            os::kFileFlagOverlapped),
            os::kInvalidHandle);
  EXPECT_EQ(os::GetLastError(), 50u) << "ERROR_NOT_SUPPORTED";
  EXPECT_FALSE(os::WaitNamedPipeW(L"\\\\.\\pipe\\anything", 10));
  EXPECT_EQ(os::GetLastError(), 50u);
  char text[128];
  EXPECT_GT(os::FormatMessageA(50, text, sizeof text), 0u);
  EXPECT_EQ(os::FindWindowW(L"SIMHOSTMAIN", nullptr), nullptr);
  EXPECT_FALSE(os::WindowMessagesAvailable());
  EXPECT_EQ(os::FormatMessageA(123456, text, sizeof text), 0u) << "no text for a number never produced";
  EXPECT_EQ(os::FormatMessageA(10054, text, 4), 0u) << "a text that does not fit gives nothing";
}

TEST(PosixSync, ACriticalSectionMayBeEnteredAgainByItsHolder) {
  os::CriticalSection section;
  os::InitializeCriticalSection(&section);
  os::EnterCriticalSection(&section);
  // Depth two: the first leave below brings it to one, and only the second lets the other thread
  // in.
  os::EnterCriticalSection(&section);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    os::EnterCriticalSection(&section);
    entered = true;
    os::LeaveCriticalSection(&section);
  });
  os::LeaveCriticalSection(&section);
  // Needs no sleep: whether the thread has not started yet or is already blocked, entered is still
  // false.
  EXPECT_FALSE(entered.load()) << "held once more, no other thread is in";
  os::LeaveCriticalSection(&section);
  // The join also makes sure the other thread has left the section before it is deleted.
  other.join();
  EXPECT_TRUE(entered.load());
  os::DeleteCriticalSection(&section);
}

TEST(PosixSync, ThreadIdsAreNeverZeroAndDiffer) {
  const std::uint32_t mine = os::GetCurrentThreadId();
  std::uint32_t theirs = 0;
  // Joined in the same statement, so the plain variable is written before it is read.
  std::thread([&] { theirs = os::GetCurrentThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(theirs, 0u);
  EXPECT_NE(mine, theirs);
}

TEST(PosixSync, ASlotHoldsAValuePerThreadAndLeavesTheLastError) {
  const std::uint32_t slot = os::TlsAlloc();
  ASSERT_NE(slot, os::kTlsOutOfIndexes);
  int here = 0, there = 0;
  ASSERT_TRUE(os::TlsSetValue(slot, &here));
  std::thread([&] {
    // The value set by the main thread must not show here, and the one set next must not replace
    // &here.
    EXPECT_EQ(os::TlsGetValue(slot), nullptr);
    os::TlsSetValue(slot, &there);
    EXPECT_EQ(os::TlsGetValue(slot), &there);
  }).join();
  os::SetEvent(os::kInvalidHandle);
  // Taken before the slot is read, so that a TlsGetValue which reset the error would be noticed.
  const std::uint32_t error = os::GetLastError();
  EXPECT_EQ(os::TlsGetValue(slot), &here);
  EXPECT_EQ(os::GetLastError(), error);
  EXPECT_TRUE(os::TlsFree(slot));
}

TEST(PosixPool, WorkItemsRunOnAnotherThreadEachOnce) {
  // Static because a lambda passed as a plain function can't capture, and because items still
  // running after a timeout would otherwise touch a dead stack frame.
  static std::atomic<int> runs{0};
  static std::atomic<std::uint32_t> where{0};
  // Statics keep their values when the test is repeated in one process.
  runs = 0;
  constexpr int kItems = 50;
  for (int i = 0; i < kItems; ++i)
    ASSERT_TRUE(os::TrySubmitThreadpoolCallback(
        [](void*) -> std::uint32_t {
          where = os::GetCurrentThreadId();
          // Counted after the id is stored, so once runs reaches 50 each item has written where.
          runs.fetch_add(1);
          return 0;
        },
        nullptr));
  EXPECT_TRUE(posixtest::Eventually([] { return runs.load() == kItems; }));
  EXPECT_NE(where.load(), os::GetCurrentThreadId());
}

}  // namespace
