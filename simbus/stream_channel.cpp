#include "simbus/stream_channel.h"

#include <cassert>
#include <cstdio>

#include "simbus/allocation.h"
#include "simbus/client_globals.h"
#include "simbus/diagnostics.h"

namespace simbus {

StreamChannel::StreamChannel(ChannelKind kind, RecordSink& sink)
    : kind_(kind), transport_(TransportFor(kind)), sink_(sink) {
  os::InitializeCriticalSection(&stateLock_);
  for (IoContext* context : {&recv_.Context, &send_.Context}) {
    context->Overlapped.Event = os::kInvalidHandle;
    context->Owner = this;
  }
  send_.Context.IsSend = 1;
  Globals().LiveChannelCount.fetch_add(1, std::memory_order_relaxed);
}

StreamChannel::~StreamChannel() {
  os::DeleteCriticalSection(&stateLock_);
  Globals().LiveChannelCount.fetch_sub(1, std::memory_order_acq_rel);
}

bool StreamChannel::Attach(os::OsHandle handle, std::uint32_t maxReceiveSize, bool disableNagle) {
  StateLockGuard lock(*this);
  assert(!recv_.Context.Outstanding && !send_.Context.Outstanding);
  if (!recv_.Framing.AllocateBuffer(maxReceiveSize)) return false;
  if (io_) os::CloseThreadpoolIo(io_);
  io_ = os::CreateThreadpoolIo(handle, &StreamChannel::OnIoComplete);
  if (!io_) return false;
  handle_.store(handle, std::memory_order_release);
  disableNagle_ = disableNagle;
  reason_.store(CloseReason::Orderly, std::memory_order_release);
  state_.store(ChannelState::Closed, std::memory_order_release);
  // Reads and writes that finish at once are then handled where they were
  // started, without a trip through the pool, where the transport wants it
  // and the handle honours it (a socket's provider must hand out real
  // handles); elsewhere, or where the mode cannot be set, their completions
  // come as usual and are the one place they are handled.
  skipCompletionOnSuccess_ =
      transport_.SkipsCompletionOnSuccess(handle) &&
      os::SetFileCompletionNotificationModes(handle, os::kFileSkipCompletionPortOnSuccess);
  return true;
}

void StreamChannel::CreateEvents() {
  CloseEvents();
  for (os::OsHandle* slot : {&sendEvent_, &recvEvent_}) {
    const os::OsHandle event = os::CreateEventW(true, false);
    if (!event) {
      char line[64];
      std::snprintf(line, sizeof line, "CreateEvent failed with %d.\n", static_cast<int>(os::GetLastError()));
      os::WriteStandardOutput(line);
    }
    *slot = event;
  }
}

void StreamChannel::CloseEvents() {
  // An operation still outstanding keeps the event object it was started
  // with; the handle is the channel's alone.
  for (os::OsHandle* slot : {&recvEvent_, &sendEvent_}) {
    if (*slot != os::kInvalidHandle && *slot != 0) os::CloseHandle(*slot);
    *slot = os::kInvalidHandle;
  }
}

void StreamChannel::Reset() {
  StateLockGuard lock(*this);
  assert(!recv_.Context.Outstanding && "Reset is for a channel with nothing outstanding");
  serial_.store(NextConnectionSerial(), std::memory_order_release);
  if (transport_.UsesEvents) CreateEvents();
  recv_.Framing.Discard();
  transport_.OnConnected(handle_.load(std::memory_order_relaxed), disableNagle_);
  state_.store(ChannelState::Connected, std::memory_order_release);
}

void StreamChannel::Close(CloseReason reason, std::int32_t status) {
  BlockList unsent;
  {
    StateLockGuard lock(*this);
    const ChannelState old = state_.exchange(ChannelState::Closed, std::memory_order_acq_rel);
    serial_.store(0, std::memory_order_release);
    if (old == ChannelState::Connected) {
      if (reason != CloseReason::Orderly) {
        closeStatus_.store(status, std::memory_order_release);
        Diagnose("link closed: %s (reason %u), status 0x%08X", CloseReasonName(reason),
                 static_cast<unsigned>(reason), static_cast<unsigned>(status));
      }
      const os::OsHandle handle = handle_.exchange(os::kInvalidHandle, std::memory_order_acq_rel);
      if (handle != os::kInvalidHandle) transport_.CloseHandle(handle);
      CloseEvents();
    }
    reason_.store(reason, std::memory_order_release);
    // Blocks not yet written never will be; the one being written stays
    // until its completion gives it back.
    MessageBlock* writing = send_.Context.Outstanding ? send_.Queue.PopFront() : nullptr;
    unsent.Append(send_.Queue);
    if (writing) send_.Queue.PushBack(writing);
    send_.WaitingBytes = writing ? send_.Context.Buffer.len : 0;
  }
  unsent.FreeAll();
}

void StreamChannel::AddRef() {
  [[maybe_unused]] const std::int32_t before = refCount_.fetch_add(1, std::memory_order_relaxed);
  assert(before > 0 && "a reference taken on a channel already released");
}

bool StreamChannel::TryAddRef() {
  std::int32_t count = refCount_.load(std::memory_order_relaxed);
  while (count > 0) {
    if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool StreamChannel::Release() {
  const std::int32_t before = refCount_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0 && "a channel released more often than referenced");
  if (before != 1) return false;
  ReleaseResources();
  this->~StreamChannel();
  Free(this);
  return true;
}

void StreamChannel::ReleaseResources() {
  // The last reference: nothing is outstanding, no other thread is here.
  assert(!recv_.Context.Outstanding && !send_.Context.Outstanding);
  recv_.Framing.FreeBuffer();
  send_.Queue.FreeAll();
  send_.Spares.FreeAll();
  CloseEvents();
  // Often inside the binding's own completion, which the pool allows.
  if (io_) os::CloseThreadpoolIo(io_);
  io_ = nullptr;
}

BlockPtr StreamChannel::TakeSendBlock(std::uint32_t capacity) {
  {
    StateLockGuard lock(*this);
    if (MessageBlock* block = send_.Spares.TakeFitting(capacity)) {
      block->Rewind();
      return BlockPtr(block);
    }
  }
  return BlockPtr(NewBlock(capacity));
}

}  // namespace simbus
