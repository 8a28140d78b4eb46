// The simulator's TCP endpoints on the loopback addresses: a listener per
// address family, and the server end of each accepted socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "byte_link.h"
#include "sim_session.h"

namespace simstandin {

enum class TcpFamily { IPv4, IPv6 };

// Starts WinSock for the stand-in (counted; each true answer wants one
// StopWinsock).
bool StartWinsock();
void StopWinsock();

class TcpListener {
 public:
  using AcceptFn = std::function<void(std::unique_ptr<ByteLink>)>;

  // `port` 0 lets the system choose; the chosen one is kept across SetEnabled.
  TcpListener(TcpFamily family, std::uint16_t port, AcceptFn accept, LogFn log);
  ~TcpListener();

  // Binds 127.0.0.1 or ::1 and listens; when not `enabled` it only binds, to
  // learn the port, and closes again. False when the address cannot be bound.
  bool Start(bool enabled);
  void Stop();

  // Off: the listening socket is closed, so connection attempts are refused.
  // Returns once that is done (false if not within 2 s).
  bool SetEnabled(bool enabled);
  bool Enabled() const { return enabled_.load(); }

  std::uint16_t Port() const { return port_; }
  TcpFamily Family() const { return family_; }

 private:
  bool Listen(bool reuse, bool and_listen);
  void Run();

  TcpFamily family_;
  std::uint16_t port_;
  AcceptFn accept_;
  LogFn log_;
  std::uintptr_t socket_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> applied_enabled_{false};  // whether the socket listens now
  std::thread thread_;
};

}  // namespace simstandin
