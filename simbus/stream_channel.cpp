#include "simbus/stream_channel.h"

#include <cstdio>

#include "simbus/allocation.h"
#include "simbus/client_globals.h"

namespace simbus {

StreamChannel::StreamChannel(ChannelKind kind) : Kind(kind) {
  SendQueue.CreateLock();
  RecvContext.Overlapped.Event = os::kInvalidHandle;
  SendContext.Overlapped.Event = os::kInvalidHandle;
  Globals().LiveChannelCount.fetch_add(1, std::memory_order_relaxed);
}

StreamChannel::~StreamChannel() {
  SendQueue.DeleteLock();
  SendQueue.Clear();
  Globals().LiveChannelCount.fetch_sub(1, std::memory_order_acq_rel);
}

bool StreamChannel::Attach(os::OsHandle handle, std::uint32_t maxReceiveSize, bool disableNagle) {
  if (!Recv.AllocateBuffer()) return false;
  if (!Holder) Holder = New<RecordHolder>();
  if (!Holder) {
    Recv.FreeBuffer();
    return false;
  }
  Handle.store(handle, std::memory_order_release);
  Recv.MaxReceiveSize = maxReceiveSize;
  DisableNagle = disableNagle ? 1 : 0;
  CloseReason.store(simbus::CloseReason::Orderly, std::memory_order_release);
  for (IoContext* context : {&RecvContext, &SendContext}) {
    context->Overlapped = os::Overlapped{};
    context->Owner = this;
  }
  RecvContext.IsSend = 0;
  SendContext.IsSend = 1;
  Free(SendContext.Data);
  SendContext.Data = nullptr;
  State.store(ChannelState::Closed, std::memory_order_release);
  if (!StateLockReady) {
    os::InitializeCriticalSection(&StateLock);
    StateLockReady = 1;
  }
  return true;
}

void StreamChannel::CreateContextEvent(IoContext& context) {
  // An event left open by an earlier Reset that no Close followed is not
  // overwritten: it is closed first.
  CloseContextEvent(context);
  os::OsHandle event = os::CreateEventW(true, false);
  if (!event) {
    char line[64];
    std::snprintf(line, sizeof line, "CreateEvent failed with %d.\n", static_cast<int>(os::GetLastError()));
    os::WriteStandardOutput(line);
  }
  context.Overlapped.Event = event;
}

void StreamChannel::CloseContextEvent(IoContext& context) {
  os::OsHandle event = context.Overlapped.Event;
  if (event != os::kInvalidHandle && event != 0) os::CloseHandle(event);
  context.Overlapped.Event = os::kInvalidHandle;
}

void StreamChannel::Reset() {
  SendQueue.ClearLocked();
  LockState();
  // The bytes of a write whose completion has not come back stay where they
  // are: the system may still be reading them. That completion, or the
  // release of the channel, frees them.
  if (!WriteOutstanding) {
    Free(SendContext.Data);
    SendContext.Data = nullptr;
  }
  SendInFlight = 0;
  ConnectionSerial.store(NextConnectionSerial(), std::memory_order_release);
  if (Kind == ChannelKind::Pipe) {
    CreateContextEvent(SendContext);
    CreateContextEvent(RecvContext);
  }
  UnlockState();
  RequestDiscard();
}

void StreamChannel::Close(simbus::CloseReason reason, std::int32_t status) {
  LockState();
  const ChannelState old = State.exchange(ChannelState::Closed, std::memory_order_acq_rel);
  ConnectionSerial.store(0, std::memory_order_release);
  if (old == ChannelState::Connected) {
    if (reason != simbus::CloseReason::Orderly) CloseStatus.store(status, std::memory_order_release);
    const os::OsHandle handle = Handle.exchange(os::kInvalidHandle, std::memory_order_acq_rel);
    if (Kind == ChannelKind::Socket) {
      if (handle != os::kInvalidHandle) {
        os::shutdown(handle, os::kSdBoth);
        os::CancelIo(handle);
        os::closesocket(handle);
      }
    } else {
      if (handle != os::kInvalidHandle) os::CloseHandle(handle);
      CloseContextEvent(RecvContext);
      CloseContextEvent(SendContext);
    }
  }
  CloseReason.store(reason, std::memory_order_release);
  UnlockState();
}

int StreamChannel::OnRecord(RecordHolder&) { return 0; }

bool StreamChannel::TryAddRef() {
  std::int32_t count = RefCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (RefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool StreamChannel::Release() {
  if (RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  ReleaseResources();
  this->~StreamChannel();
  Free(this);
  return true;
}

void StreamChannel::ReleaseResources() {
  SendQueue.ClearLocked();
  Recv.FreeBuffer();
  if (Holder) {
    Free(Holder->Data);
    Delete(Holder);
    Holder = nullptr;
  }
  Free(SendContext.Data);
  SendContext.Data = nullptr;
  // Events a Reset created that no Close closed would otherwise leak, one
  // pair per closed pipe connection.
  CloseContextEvent(RecvContext);
  CloseContextEvent(SendContext);
  if (StateLockReady) {
    os::DeleteCriticalSection(&StateLock);
    StateLockReady = 0;
  }
}

// ---- receive-side ownership --------------------------------------------------

void StreamChannel::DiscardBuffered() {
  Recv.Discard();
  if (Holder) {
    // A partial record's array would otherwise be taken for a record later.
    Free(Holder->Data);
    *Holder = RecordHolder{};
  }
}

void StreamChannel::RequestDiscard() {
  const std::uint32_t previous = RecvOwnership.fetch_or(kRecvDiscard, std::memory_order_acq_rel);
  if (previous & kRecvActive) return;  // the receive side discards at its next step
  DiscardBuffered();
  RecvOwnership.fetch_and(~kRecvDiscard, std::memory_order_acq_rel);
}

bool StreamChannel::TakePendingDiscard() {
  if (!(RecvOwnership.load(std::memory_order_acquire) & kRecvDiscard)) return false;
  DiscardBuffered();
  RecvOwnership.fetch_and(~kRecvDiscard, std::memory_order_acq_rel);
  return true;
}

void StreamChannel::BeginReceive() {
  RecvOwnership.fetch_or(kRecvActive, std::memory_order_acq_rel);
  TakePendingDiscard();
}

void StreamChannel::EndReceive() {
  std::uint32_t value = RecvOwnership.load(std::memory_order_acquire);
  for (;;) {
    if (value & kRecvDiscard) DiscardBuffered();
    if (RecvOwnership.compare_exchange_weak(value, 0, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
}

}  // namespace simbus
