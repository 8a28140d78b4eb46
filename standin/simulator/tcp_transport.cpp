/*
 * Serves TCP on the loopback addresses and wraps accepted connections as byte links. Each
 * TcpListener runs one thread that accepts clients and hands each to the callback as a SocketLink,
 * which owns the socket from then on. Flags steer that thread: SetEnabled asks for a change and
 * waits until it has been carried out, and Stop asks for the end and joins. Listener and links
 * wait in selects of 20 ms so that flags are noticed. StartWinsock has to succeed before a
 * listener can open a socket.
 */
#include "tcp_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>
#include <string>

namespace simstandin {
namespace {

const char* FamilyName(TcpFamily f) { return f == TcpFamily::IPv4 ? "ipv4" : "ipv6"; }

class SocketLink final : public ByteLink {
 public:
  SocketLink(SOCKET s, TcpFamily family) : socket_(s), family_(family) {}
  ~SocketLink() override {
    if (!ended_) End(LinkEnd::Close);
  }

  ReceiveResult Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (ended_) return ReceiveResult::Failed;
    for (;;) {
      // Reading and clearing the flag in one step gives one Interrupted per request; several
      // requests before a look count as one. A request made while nothing is receiving stays for
      // the next call and goes ahead of data already waiting.
      if (interrupted_.exchange(false)) return ReceiveResult::Interrupted;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{0, 20000};
      const int r = select(0, &readable, nullptr, nullptr, &wait);
      if (r == SOCKET_ERROR) return ReceiveResult::Failed;
      if (r == 0) continue;
      const int n = recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return ReceiveResult::Data;
      }
      return n == 0 ? ReceiveResult::PeerClosed : ReceiveResult::Failed;
    }
  }

  void Interrupt() override { interrupted_ = true; }

  bool Write(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(write_mutex_);
    if (ended_) return false;
    std::size_t sent = 0;
    while (sent < size) {
      // send may take only part: if 600 of 1000 bytes go out, the next round sends 400 from offset
      // 600. The mutex held throughout keeps two writers' records from mixing.
      const int n = send(socket_, reinterpret_cast<const char*>(data + sent),
                         static_cast<int>(size - sent), 0);
      if (n == SOCKET_ERROR) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void End(LinkEnd how) override {
    std::lock_guard lock(write_mutex_);
    // Only the first call has an effect, so its choice of close or reset stands.
    if (ended_) return;
    if (how == LinkEnd::Reset) {
      // A zero linger time makes the close abortive: the client sees a reset.
      linger hard{1, 0};
      setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    } else {
      shutdown(socket_, SD_SEND);
      // Bytes left unread would turn the close into a reset.
      u_long nonblocking = 1;
      ioctlsocket(socket_, FIONBIO, &nonblocking);
      char sink[1024];
      // On a non-blocking socket recv fails as soon as nothing is waiting, so this ends without
      // waiting for the client to close.
      while (recv(socket_, sink, sizeof sink, 0) > 0) {
      }
    }
    closesocket(socket_);
    ended_ = true;
  }

  const char* Kind() const override { return FamilyName(family_); }

 private:
  SOCKET socket_;
  TcpFamily family_;
  std::atomic<bool> interrupted_{false};
  std::mutex write_mutex_;
  bool ended_ = false;
};

std::mutex winsock_mutex;
int winsock_users = 0;

}  // namespace

bool StartWinsock() {
  std::lock_guard lock(winsock_mutex);
  if (winsock_users == 0) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  }
  // Counted only after success, so a failed start needs no StopWinsock.
  ++winsock_users;
  return true;
}

void StopWinsock() {
  std::lock_guard lock(winsock_mutex);
  if (winsock_users > 0 && --winsock_users == 0) WSACleanup();
}

TcpListener::TcpListener(TcpFamily family, std::uint16_t port, AcceptFn accept, LogFn log)
    : family_(family), port_(port), accept_(std::move(accept)), log_(std::move(log)),
      socket_(INVALID_SOCKET) {}

TcpListener::~TcpListener() { Stop(); }

bool TcpListener::Listen(bool reuse, bool and_listen) {
  const int af = family_ == TcpFamily::IPv4 ? AF_INET : AF_INET6;
  SOCKET s = socket(af, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  if (reuse) {
    // Listening again on the port it had: accepted connections still use it.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  sockaddr_storage address{};
  int length;
  if (family_ == TcpFamily::IPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port_);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    DWORD only6 = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only6), sizeof only6);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port_);
    a->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == SOCKET_ERROR ||
      (and_listen && listen(s, SOMAXCONN) == SOCKET_ERROR)) {
    if (log_) log_(std::string("error ") + FamilyName(family_) + " bind port=" + std::to_string(port_) +
                   " wsa=" + std::to_string(WSAGetLastError()));
    closesocket(s);
    return false;
  }
  length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  // Keeps the number the system chose when port_ was 0, so that reopening after SetEnabled(true)
  // asks for the same port.
  port_ = ntohs(family_ == TcpFamily::IPv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  socket_ = s;
  applied_enabled_ = and_listen;
  if (and_listen && log_) {
    log_(std::string("listening ") + FamilyName(family_) + " " +
         (family_ == TcpFamily::IPv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port_));
  }
  return true;
}

bool TcpListener::Start(bool enabled) {
  // With enabled false the socket is bound but does not listen: the port number becomes known, and
  // Run then closes the socket without logging, as applied_enabled_ is already false.
  if (!Listen(false, enabled)) return false;
  enabled_ = enabled;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TcpListener::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  // Joined before the socket is closed, since Run uses socket_ without a lock.
  thread_.join();
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

bool TcpListener::SetEnabled(bool enabled) {
  enabled_ = enabled;
  // The listener thread does the work; this polls 400 times at 5 ms, nominally two seconds, and
  // the answer is false if the thread has not got there, for example because the port cannot be
  // bound.
  for (int i = 0; i < 400 && applied_enabled_.load() != enabled; ++i) Sleep(5);
  return applied_enabled_.load() == enabled;
}

void TcpListener::Run() {
  while (!stop_) {
    if (!enabled_) {
      if (socket_ != INVALID_SOCKET) {
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
        const bool was_listening = applied_enabled_.exchange(false);
        if (was_listening && log_) log_(std::string("stopped ") + FamilyName(family_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A failed reopening is tried again about every 200 ms while the listener stays enabled.
    if (socket_ == INVALID_SOCKET && !Listen(true, true)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{0, 20000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = accept(socket_, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    // Runs on the listener's thread, so no further client is accepted until the callback returns.
    accept_(std::make_unique<SocketLink>(client, family_));
  }
}

}  // namespace simstandin
