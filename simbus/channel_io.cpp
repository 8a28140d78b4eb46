// The overlapped I/O of a StreamChannel: one receive outstanding while
// connected, writes one at a time in queue order, and the one completion
// routine for both.
#include "simbus/allocation.h"
#include "simbus/stream_channel.h"

namespace simbus {

namespace {

void ClearForNextCall(os::Overlapped& overlapped) {
  // The event member keeps its value.
  overlapped.Internal = 0;
  overlapped.InternalHigh = 0;
  overlapped.Offset = 0;
  overlapped.OffsetHigh = 0;
}

bool Started(bool succeeded, std::uint32_t error) { return succeeded || error == os::kErrorIoPending; }

}  // namespace

bool CompletionStatusPasses(ChannelKind kind, std::uint32_t status) {
  // A pipe read that returned part of a longer message has good bytes.
  return status == os::kStatusSuccess || (status == os::kStatusBufferOverflow && kind == ChannelKind::Pipe);
}

void StreamChannel::CloseForCompletion(std::uint32_t status) {
  const auto asStatus = static_cast<std::int32_t>(status);
  if (CompletionStatusPasses(Kind, status))
    Close(simbus::CloseReason::PeerClosed, static_cast<std::int32_t>(os::kStatusLinkFailed));
  else if (status == os::kStatusCancelled)
    Close(simbus::CloseReason::Cancelled, asStatus);
  else if (status == os::kStatusRemoteDisconnect || status == os::kStatusPipeBroken ||
           status == os::kStatusConnectionReset)
    Close(simbus::CloseReason::Disconnected, asStatus);
  else
    Close(simbus::CloseReason::IoFailed, asStatus);
}

void StreamChannel::PostReceive() {
  if (State.load(std::memory_order_acquire) != ChannelState::Connected) {
    EndReceive();
    return;
  }
  BeginReceive();
  RecvContext.Buffer.len = Recv.FreeTail();
  RecvContext.Buffer.buf = reinterpret_cast<char*>(Recv.RecvWrite);
  ClearForNextCall(RecvContext.Overlapped);
  AddRef();

  const os::OsHandle handle = Handle.load(std::memory_order_acquire);
  bool succeeded;
  std::uint32_t error = 0;
  if (Kind == ChannelKind::Socket) {
    std::uint32_t flags = 0;
    succeeded = os::WSARecv(handle, &RecvContext.Buffer, 1, nullptr, &flags, &RecvContext.Overlapped) == 0;
    if (!succeeded) error = static_cast<std::uint32_t>(os::WSAGetLastError());
  } else {
    succeeded = os::ReadFile(handle, RecvContext.Buffer.buf, RecvContext.Buffer.len, nullptr, &RecvContext.Overlapped);
    if (!succeeded) error = os::GetLastError();
  }
  // From here on the completion may already be running on another thread.
  if (Started(succeeded, error)) return;
  EndReceive();
  Release();
}

void KVO_CALL StreamChannel::OnIoComplete(std::uint32_t status, std::uint32_t bytes, os::Overlapped* overlapped) {
  if (!overlapped) return;
  IoContext* context = reinterpret_cast<IoContext*>(overlapped);
  StreamChannel* channel = context->Owner;
  if (context->IsSend)
    channel->OnSendComplete(status, bytes);
  else
    channel->OnReceiveComplete(status, bytes);
  channel->Release();  // the operation's reference
}

void StreamChannel::OnReceiveComplete(std::uint32_t status, std::uint32_t bytes) {
  // A Reset while this receive was outstanding discarded what was buffered;
  // the bytes it brought belong to the old connection and are not cut.
  const bool stale = TakePendingDiscard();
  if (State.load(std::memory_order_acquire) == ChannelState::Closed) {
    EndReceive();
    return;
  }
  if (!CompletionStatusPasses(Kind, status) || bytes == 0) {
    CloseForCompletion(status);
    EndReceive();
    return;
  }
  if (!stale) {
    Recv.RecvWrite += bytes;
    for (;;) {
      const CutResult result = CutRecord(*Holder);
      if (result == CutResult::RecordReady) {
        if (OnRecord(*Holder) == 0) continue;
        Close(simbus::CloseReason::OutOfMemory, kStatusEOutOfMemory);
      } else if (result == CutResult::NeedMore) {
        break;
      } else if (result == CutResult::TooLarge) {
        Close(simbus::CloseReason::RecordTooLarge, kStatusEAbort);
      } else if (result == CutResult::BadLength) {
        Close(simbus::CloseReason::BadRecordLength, kStatusEAbort);
      } else {
        Close(simbus::CloseReason::OutOfMemory, kStatusEOutOfMemory);
      }
      EndReceive();
      return;
    }
  }
  PostReceive();
}

void StreamChannel::OnSendComplete(std::uint32_t status, std::uint32_t bytes) {
  LockState();
  WriteOutstanding = 0;
  const bool connected = State.load(std::memory_order_acquire) == ChannelState::Connected;
  const bool good = connected && CompletionStatusPasses(Kind, status) && bytes != 0;
  if (good) SendNext(true);
  UnlockState();
  if (connected && !good) CloseForCompletion(status);
}

EnqueueResult StreamChannel::EnqueueSend(BlockSlot& slot) {
  LockState();
  if (State.load(std::memory_order_acquire) != ChannelState::Connected) {
    UnlockState();
    return EnqueueResult::Refused;
  }
  if (!SendQueue.PushLocked(slot)) {
    UnlockState();
    return EnqueueResult::NoMemory;
  }
  SendNext(false);
  UnlockState();
  return EnqueueResult::Queued;
}

bool StreamChannel::SendNext(bool continuing) {
  // While a write is outstanding its completion continues the queue; that
  // includes a write that a Reset has forgotten about.
  if (!continuing && (SendInFlight || WriteOutstanding)) return false;
  Free(SendContext.Data);
  SendContext.Data = nullptr;

  BlockSlot slot;
  if (!SendQueue.PopLocked(slot)) {
    if (continuing) {
      SendContext.Buffer.buf = nullptr;
      SendInFlight = 0;
    }
    return false;
  }
  SendContext.Buffer.len = slot->Length;
  SendContext.Buffer.buf = reinterpret_cast<char*>(slot->Data);
  SendContext.Data = slot->Data;
  slot->Data = nullptr;
  ClearForNextCall(SendContext.Overlapped);
  AddRef();

  const os::OsHandle handle = Handle.load(std::memory_order_acquire);
  bool succeeded;
  std::uint32_t error = 0;
  if (Kind == ChannelKind::Socket) {
    succeeded = os::WSASend(handle, &SendContext.Buffer, 1, nullptr, 0, &SendContext.Overlapped) == 0;
    if (!succeeded) error = static_cast<std::uint32_t>(os::WSAGetLastError());
  } else {
    succeeded = os::WriteFile(handle, SendContext.Data, SendContext.Buffer.len, nullptr, &SendContext.Overlapped);
    if (!succeeded) error = os::GetLastError();
  }
  if (Started(succeeded, error))
    WriteOutstanding = 1;  // its completion waits for StateLock, which we hold
  else
    Release();
  SendInFlight = 1;
  ReleaseBlock(slot);
  return true;
}

}  // namespace simbus
