/*
 * Carries bytes between the test server and its clients over loopback TCP. Both the receive loop
 * and the accept loop poll two descriptors, their socket and an eventfd, so another thread can
 * wake a wait that has no timeout. Run wraps each accepted descriptor in a SocketLink and gives it
 * to the callback on the accepting thread. Within a link, Write and End share a mutex, while
 * Receive works outside it and reports interrupts through a flag.
 */
#include "loopback_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace loopback {
namespace {

using simstandin::ByteLink;
using simstandin::LinkEnd;
using simstandin::ReceiveResult;

// Raises the eventfd counter, which keeps the descriptor readable until it is drained.
void Signal(int event) {
  const std::uint64_t one = 1;
  while (write(event, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read takes the whole counter, so three signals need one drain. The eventfd is non-blocking,
// so an empty counter ends the loop with EAGAIN.
void Drain(int event) {
  std::uint64_t count = 0;
  while (read(event, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

class SocketLink final : public ByteLink {
 public:
  SocketLink(int fd, Family family) : socket_(fd), family_(family), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // A link dropped without an End call still closes in the orderly way.
  ~SocketLink() override {
    if (!ended_) End(LinkEnd::Close);
    if (wake_ >= 0) close(wake_);
  }

  // got is nonzero only together with Data. Capacity must be at least 1: a zero-length recv
  // returns 0, which would read as PeerClosed.
  ReceiveResult Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (ended_) return ReceiveResult::Failed;
    for (;;) {
      // Checked before poll, so an interrupt raised before this call is reported at once. Several
      // raised by then give a single Interrupted.
      if (interrupted_.exchange(false)) {
        Drain(wake_);
        return ReceiveResult::Interrupted;
      }
      pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = poll(waits, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReceiveResult::Failed;
      }
      if (waits[1].revents != 0) continue;  // the flag says why
      const ssize_t n = recv(socket_, buffer, capacity, 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return ReceiveResult::Data;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n == 0 ? ReceiveResult::PeerClosed : ReceiveResult::Failed;
    }
  }

  void Interrupt() override {
    // Set before the signal, so a receiver woken by it finds the reason; the other way round it
    // could wake, see false and loop.
    interrupted_ = true;
    Signal(wake_);
  }

  // The mutex is held until all bytes are handed over, so two writers cannot interleave. send may
  // take part of the data: if it takes 4096 of 10000 bytes, the next pass offers the remaining
  // 5904. A false result can therefore follow a partial write.
  bool Write(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(write_mutex_);
    if (ended_) return false;
    std::size_t sent = 0;
    while (sent < size) {
      // A client gone away answers EPIPE here, never a signal that ends the test.
      const ssize_t n = send(socket_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The first call decides how the link ends; later ones return without effect.
  void End(LinkEnd how) override {
    std::lock_guard lock(write_mutex_);
    if (ended_) return;
    if (how == LinkEnd::Reset) {
      // A zero linger time makes the close abortive: the client sees a reset.
      linger hard{1, 0};
      setsockopt(socket_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      // Output already queued is still delivered, followed by end of stream.
      shutdown(socket_, SHUT_WR);
      // Bytes left unread would turn the close into a reset.
      fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
      char sink[4096];
      // With O_NONBLOCK set, recv fails once the buffer is empty, so this does not wait for the
      // client to finish.
      while (recv(socket_, sink, sizeof sink, 0) > 0) {
      }
    }
    close(socket_);
    ended_ = true;
  }

  const char* Kind() const override { return family_ == Family::IPv4 ? "ipv4" : "ipv6"; }

 private:
  int socket_;
  Family family_;
  int wake_;
  std::atomic<bool> interrupted_{false};
  std::mutex write_mutex_;
  // Atomic because Receive reads it without taking write_mutex_.
  std::atomic<bool> ended_{false};
};

}  // namespace

// The returned link owns fd and closes it when ended or destroyed.
std::unique_ptr<ByteLink> MakeSocketLink(int fd, Family family) { return std::make_unique<SocketLink>(fd, family); }

Listener::Listener(Family family, AcceptFn accept) : family_(family), accept_(std::move(accept)) {}

Listener::~Listener() { Stop(); }

bool Listener::Start() {
  const int af = family_ == Family::IPv4 ? AF_INET : AF_INET6;
  const int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return false;
  sockaddr_storage address{};
  socklen_t length;
  if (family_ == Family::IPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    const int only6 = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, SOMAXCONN) != 0) {
    close(s);
    return false;
  }
  // The zeroed address left the port at 0, so bind chose a free one, which is read back here.
  // length goes in as the room available and comes out as the size used.
  length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(family_ == Family::IPv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    close(s);
    return false;
  }
  socket_ = s;
  // Started last, because Run reads socket_ and wake_ without a lock. Clients that connect earlier
  // wait in the listen backlog.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Joins before closing, so Run cannot poll a descriptor that is already closed or reused. A
// repeated call finds no thread and both descriptors at -1. It must not be called from the accept
// callback, which runs on the thread being joined.
void Listener::Stop() {
  if (thread_.joinable()) {
    Signal(wake_);
    thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
  socket_ = wake_ = -1;
}

void Listener::Run() {
  for (;;) {
    pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so once Stop has signalled, a client still in the backlog is not
    // handed over.
    if (waits[1].revents != 0) return;
    const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    accept_(MakeSocketLink(client, family_));
  }
}

}  // namespace loopback
