// Minimal clients of the stand-in made of plain Win32 pipe and socket calls,
// so that the stand-in is tested apart from our own SimBus client.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "request_bytes.h"

namespace simtest {

// How a read ended.
enum class ReadEnd { Data, Timeout, Closed, Failed };

// `bytes` is filled by a client's read only when `end` is Data; ReadExactly also hands back what
// had come before a read that ended otherwise. `end` starts as Failed, so a result nobody set
// cannot pass for data.
struct ReadResult {
  ReadEnd end = ReadEnd::Failed;
  Bytes bytes;
  unsigned long error = 0;  // Win32 or WinSock error when not Data
};

// Reads and writes share the one event, so calls on a client must not overlap.
class PipeClient {
 public:
  // Opens the pipe (overlapped); `error()` tells why when it did not.
  explicit PipeClient(const std::wstring& name) {
    handle_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    // Taken before CreateEventW, which may change the thread's last error.
    error_ = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    // Manual reset, as overlapped calls need: the wait in ReadSome must not use up the signal that
    // GetOverlappedResult may look at. ReadFile and WriteFile clear it when they start.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeClient() {
    if (ok()) CloseHandle(handle_);
    CloseHandle(event_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  unsigned long error() const { return error_; }

  bool Write(const Bytes& b) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD n = 0;
    if (!WriteFile(handle_, b.data(), static_cast<DWORD>(b.size()), &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      // Waits without limit, because `ov` and the caller's bytes must stay alive until the write
      // has ended.
      if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) return false;
    }
    return n == b.size();
  }

  // One read of whatever is there, up to `capacity` bytes.
  ReadResult ReadSome(std::size_t capacity, std::chrono::milliseconds timeout) {
    ReadResult r;
    r.bytes.resize(capacity);
    OVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD n = 0;
    BOOL done = ReadFile(handle_, r.bytes.data(), static_cast<DWORD>(capacity), &n, &ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event_, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
        // Cancelling only asks for the end. The waiting GetOverlappedResult after it keeps `ov`
        // and the buffer alive until the system has let go of them; returning earlier would let it
        // write into freed memory.
        CancelIoEx(handle_, &ov);
        GetOverlappedResult(handle_, &ov, &n, TRUE);
        r.end = ReadEnd::Timeout;
        r.bytes.clear();
        return r;
      }
      done = GetOverlappedResult(handle_, &ov, &n, FALSE);
    }
    if (!done) {
      r.error = GetLastError();
      // The two codes are the two ways a pipe ends: broken when the other end closed its handle,
      // not connected when the server disconnected the instance.
      r.end = r.error == ERROR_BROKEN_PIPE || r.error == ERROR_PIPE_NOT_CONNECTED ? ReadEnd::Closed
                                                                                   : ReadEnd::Failed;
      r.bytes.clear();
      return r;
    }
    r.bytes.resize(n);
    r.end = ReadEnd::Data;
    return r;
  }

 private:
  HANDLE handle_;
  HANDLE event_;
  unsigned long error_;
};

class SocketClient {
 public:
  // Winsock must have been started before. AF_INET goes to the IPv4 loopback address, any other
  // family to the IPv6 one.
  SocketClient(int family, std::uint16_t port) {
    socket_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&a), length) == 0;
    error_ = connected_ ? 0 : WSAGetLastError();
  }
  ~SocketClient() { closesocket(socket_); }
  bool ok() const { return connected_; }
  unsigned long error() const { return error_; }

  bool Write(const Bytes& b) {
    // The socket blocks, and a full count means only that the local stack took the bytes. A write
    // after the peer has closed can therefore still succeed.
    return send(socket_, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0) ==
           static_cast<int>(b.size());
  }

  ReadResult ReadSome(std::size_t capacity, std::chrono::milliseconds timeout) {
    ReadResult r;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    // Split into whole seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval wait{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000};
    // Winsock ignores the first argument. A closed connection also counts as readable, so it goes
    // on to recv and is not reported as a timeout.
    if (select(0, &readable, nullptr, nullptr, &wait) == 0) {
      r.end = ReadEnd::Timeout;
      return r;
    }
    r.bytes.resize(capacity);
    const int n = recv(socket_, reinterpret_cast<char*>(r.bytes.data()), static_cast<int>(capacity), 0);
    if (n > 0) {
      r.bytes.resize(static_cast<std::size_t>(n));
      r.end = ReadEnd::Data;
      return r;
    }
    r.bytes.clear();
    // A count of 0 is an orderly end of stream and sets no error code, so asking for one would
    // give a stale value.
    r.error = n == 0 ? 0 : WSAGetLastError();
    r.end = n == 0 ? ReadEnd::Closed : ReadEnd::Failed;
    return r;
  }

 private:
  SOCKET socket_;
  bool connected_;
  unsigned long error_;
};

// Reads until `size` bytes have come (or a read ends otherwise); counts reads.
template <typename Client>
ReadResult ReadExactly(Client& c, std::size_t size, std::chrono::milliseconds timeout,
                       int* reads = nullptr) {
  ReadResult all;
  all.end = ReadEnd::Data;
  while (all.bytes.size() < size) {
    // Asks only for the bytes still lacking, so nothing of a following record is taken. The
    // timeout holds for each read, not for the whole.
    ReadResult r = c.ReadSome(size - all.bytes.size(), timeout);
    if (r.end != ReadEnd::Data) {
      // Both clients leave `bytes` empty when no data came, so the result holds just what earlier
      // reads brought.
      r.bytes.insert(r.bytes.begin(), all.bytes.begin(), all.bytes.end());
      return r;
    }
    // Added to, not set, so the caller starts the count; reads that brought no data are left out.
    if (reads) ++*reads;
    all.bytes.insert(all.bytes.end(), r.bytes.begin(), r.bytes.end());
  }
  return all;
}

}  // namespace simtest
