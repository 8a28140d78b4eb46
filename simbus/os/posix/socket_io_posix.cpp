// Overlapped socket reads and writes over non-blocking sockets: a call
// tries at once and, when the socket would block, stays pending until the
// reactor finds the socket ready and finishes it; the completion then runs
// on the reactor's thread. Cancellation, completion modes and the older
// binding call.
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/socket_io.h"
#include "simbus/os/posix/socket_table.h"

namespace simbus::os {
namespace posix {
namespace {

constexpr std::uintptr_t kStatusPending = 0x103;

// The buffers past `skip` bytes, as iovecs.
int Vectors(const PendingOp& op, std::uint32_t skip, iovec (&out)[kMaxBuffers]) {
  int n = 0;
  for (std::uint32_t i = 0; i < op.Count; ++i) {
    const WsaBuf& buffer = op.Buffers[i];
    if (skip >= buffer.len) {
      skip -= buffer.len;
      continue;
    }
    out[n].iov_base = buffer.buf + skip;
    out[n].iov_len = buffer.len - skip;
    skip = 0;
    ++n;
  }
  return n;
}

// Bytes read, 0 at the peer's orderly close, -1 with errno.
ssize_t ReceiveNow(int fd, const PendingOp& op) {
  iovec vectors[kMaxBuffers];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<std::size_t>(Vectors(op, 0, vectors));
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Sends what is left; false with errno when the socket failed. Never
// raises SIGPIPE: a peer that closed is a failed write, not a signal.
bool SendNow(int fd, PendingOp& op) {
  while (op.Done < op.Total) {
    iovec vectors[kMaxBuffers];
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(Vectors(op, op.Done, vectors));
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    op.Done += static_cast<std::uint32_t>(n);
  }
  return true;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The call's buffers as an operation; false when they are more than an
// operation takes in all.
bool Prepare(PendingOp& op, Overlapped* target, const WsaBuf* buffers, std::uint32_t count) {
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    op.Buffers[i] = buffers[i];
    total += buffers[i].len;
  }
  if (total > INT_MAX) return false;
  op.Active = true;
  op.Target = target;
  op.Count = count;
  op.Done = 0;
  op.Total = static_cast<std::uint32_t>(total);
  return true;
}

// What the caller sees of an operation that finished at once: on Windows
// the skip mode leaves the completion to the caller, otherwise one is
// queued all the same.
void FinishedAtOnce(SocketRecord& record, Overlapped* target, std::uint32_t bytes, std::uint32_t* out) {
  target->Internal = kStatusSuccess;
  target->InternalHigh = bytes;
  if (out) *out = bytes;
  if (!record.SkipOnSuccess) PostCompletions(record.Owner, {{record.Routine, target, kStatusSuccess, bytes}});
}

}  // namespace

bool TryPendingRead(SocketRecord& record, Completion& completion) {
  PendingOp& op = record.Read;
  if (!op.Active) return false;
  const ssize_t n = ReceiveNow(record.Fd, op);
  if (n < 0 && WouldBlock(errno)) return false;
  completion = {record.Routine, op.Target, n >= 0 ? kStatusSuccess : SocketFailureOf(errno).Status,
                n >= 0 ? static_cast<std::uint32_t>(n) : 0};
  op = PendingOp{};
  return true;
}

bool TryPendingWrite(SocketRecord& record, Completion& completion) {
  PendingOp& op = record.Write;
  if (!op.Active) return false;
  if (SendNow(record.Fd, op)) {
    completion = {record.Routine, op.Target, kStatusSuccess, op.Done};
  } else {
    if (WouldBlock(errno)) return false;
    completion = {record.Routine, op.Target, SocketFailureOf(errno).Status, op.Done};
  }
  op = PendingOp{};
  return true;
}

std::vector<Completion> CancelPending(SocketRecord& record) {
  std::vector<Completion> cancelled;
  for (PendingOp* op : {&record.Read, &record.Write}) {
    if (!op->Active) continue;
    cancelled.push_back({record.Routine, op->Target, kStatusCancelled, op->Done});
    *op = PendingOp{};
  }
  return cancelled;
}

// The socket of an overlapped receive or send, with `op` made ready from
// its arguments; null (and the WinSock error set) when they are refused.
std::shared_ptr<SocketRecord> Arguments(OsHandle socket, Overlapped* overlapped, const WsaBuf* buffers,
                                        std::uint32_t count, PendingOp& op) {
  auto record = FindSocket(socket);
  if (!record) {
    SetLastError(kWsaENotSock);
    return nullptr;
  }
  if (!overlapped || count == 0 || count > kMaxBuffers || !Prepare(op, overlapped, buffers, count)) {
    SetLastError(kWsaEInval);
    return nullptr;
  }
  return record;
}

}  // namespace posix

using posix::SetLastError;

int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t* flags,
            Overlapped* overlapped) {
  posix::PendingOp op;
  const auto record = posix::Arguments(socket, overlapped, buffers, count, op);
  if (!record) return kSocketError;
  if (flags) *flags = 0;
  std::lock_guard lock(record->Mutex);
  if (record->Read.Active) {
    // One read at a time is what the client does; a second would race the
    // first for the bytes.
    SetLastError(posix::kWsaEInval);
    return kSocketError;
  }
  const ssize_t n = posix::ReceiveNow(record->Fd, op);
  if (n >= 0) {
    posix::FinishedAtOnce(*record, overlapped, static_cast<std::uint32_t>(n), bytes);
    return 0;
  }
  if (!posix::WouldBlock(errno)) {
    SetLastError(posix::SocketFailureOf(errno).WsaError);
    return kSocketError;
  }
  overlapped->Internal = posix::kStatusPending;
  overlapped->InternalHigh = 0;
  record->Read = op;
  SetLastError(kErrorIoPending);
  return kSocketError;
}

int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t,
            Overlapped* overlapped) {
  posix::PendingOp op;
  const auto record = posix::Arguments(socket, overlapped, buffers, count, op);
  if (!record) return kSocketError;
  std::lock_guard lock(record->Mutex);
  if (record->Write.Active) {
    // Bytes of two writes must not interleave on the stream.
    SetLastError(posix::kWsaEInval);
    return kSocketError;
  }
  if (posix::SendNow(record->Fd, op)) {
    posix::FinishedAtOnce(*record, overlapped, op.Done, bytes);
    return 0;
  }
  if (!posix::WouldBlock(errno)) {
    // Bytes already sent cannot be taken back; the stream is broken either way.
    SetLastError(posix::SocketFailureOf(errno).WsaError);
    return kSocketError;
  }
  // Windows completes a send whole: the rest goes out from the reactor.
  overlapped->Internal = posix::kStatusPending;
  overlapped->InternalHigh = 0;
  record->Write = op;
  SetLastError(kErrorIoPending);
  return kSocketError;
}

// Every operation pending on the socket ends as cancelled, whichever thread
// started it; its completion comes from the reactor, never from inside this
// call (the caller may hold locks the routine takes).
bool CancelIo(OsHandle file) {
  const auto record = posix::FindSocket(file);
  if (!record) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::vector<posix::Completion> cancelled;
  {
    std::lock_guard lock(record->Mutex);
    cancelled = posix::CancelPending(*record);
  }
  posix::PostCompletions(record->Owner, std::move(cancelled));
  return true;
}

// Files and pipes are not opened through this backend: no handle reads or
// writes but a socket, which has its own calls.
bool ReadFile(OsHandle, void*, std::uint32_t, std::uint32_t*, Overlapped*) {
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool WriteFile(OsHandle, const void*, std::uint32_t, std::uint32_t*, Overlapped*) {
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool SetFileCompletionNotificationModes(OsHandle file, std::uint8_t flags) {
  const auto record = posix::FindSocket(file);
  if (!record) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::lock_guard lock(record->Mutex);
  // As on the system, a mode once set stays set.
  if (flags & kFileSkipCompletionPortOnSuccess) record->SkipOnSuccess = true;
  return true;
}

bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t) {
  const auto record = posix::FindSocket(file);
  if (!record) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::lock_guard lock(record->Mutex);
  if (record->Routine && record->Routine != routine) {
    SetLastError(posix::kErrorInvalidParameter);
    return false;
  }
  record->Routine = routine;
  return true;
}

}  // namespace simbus::os
