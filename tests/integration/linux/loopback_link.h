// The Linux side of the loopback test server's transport: one accepted TCP
// socket as the stand-in's serving loop sees a link, and a listener on
// 127.0.0.1 or ::1 that hands each accepted socket over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "byte_link.h"

namespace loopback {

enum class Family { IPv4, IPv6 };

// Takes a connected socket; Receive waits on it and on an eventfd that
// Interrupt signals, so a stalled or ending connection reacts at once.
std::unique_ptr<simstandin::ByteLink> MakeSocketLink(int fd, Family family);

class Listener {
 public:
  using AcceptFn = std::function<void(std::unique_ptr<simstandin::ByteLink>)>;

  Listener(Family family, AcceptFn accept);
  ~Listener();  // Stop()

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds an ephemeral port of the loopback address and starts accepting;
  // false when the address cannot be bound (a machine without IPv6).
  bool Start();
  void Stop();
  std::uint16_t Port() const { return port_; }

 private:
  void Run();

  Family family_;
  AcceptFn accept_;
  int socket_ = -1;
  int wake_ = -1;  // eventfd: Stop's signal to the accepting thread
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace loopback
