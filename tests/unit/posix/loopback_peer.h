// The far end of the POSIX backend's tests: a TCP listener on loopback and
// the connection it accepts, driven with plain system calls, and a record
// of the completions the backend delivers to a test's routine.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simbus/os/os_seam.h"

namespace posixtest {

// Generous: the machine may be loaded; a test waits for what it checks.
inline constexpr auto kPatience = std::chrono::seconds(30);

class Listener {
 public:
  explicit Listener(bool ipv6 = false) : ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::listen(fd_, 16);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  std::wstring PortText() const { return std::to_wstring(port_); }
  // The next connection, -1 when none came in time.
  int Accept() const {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  bool ipv6_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Writes all of it (blocking); false when the connection failed.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes (blocking); false at the end or a failure.
inline bool ReadAll(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the connection with a reset instead of an orderly close.
inline void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Waits until the descriptor is readable; false when it did not become so.
inline bool WaitReadable(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
}

struct Delivered {
  std::uint32_t Status;
  std::uint32_t Bytes;
  simbus::os::Overlapped* Target;
  std::uint32_t Thread;
};

// Every completion delivered to Routine, in order. One per test (the
// routine is a plain function).
class Completions {
 public:
  static Completions& Current() {
    static Completions* current = new Completions;
    return *current;
  }
  static void Routine(std::uint32_t status, std::uint32_t bytes, simbus::os::Overlapped* target) {
    Completions& self = Current();
    std::function<void()> after;
    {
      std::lock_guard lock(self.mutex_);
      self.seen_.push_back({status, bytes, target, simbus::os::GetCurrentThreadId()});
      after = self.after_;
    }
    self.changed_.notify_all();
    if (after) after();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    after_ = nullptr;
  }
  // Runs on the delivering thread after each completion is recorded.
  void AfterEach(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    after_ = std::move(hook);
  }
  // Waits until at least `count` have come; all seen so far.
  std::vector<Delivered> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<Delivered> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> seen_;
  std::function<void()> after_;
};

// Waits (with the generous bound) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace posixtest
