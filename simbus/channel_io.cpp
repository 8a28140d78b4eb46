// The overlapped I/O of a StreamChannel: one read outstanding while
// connected, writes one at a time in queue order, and the one completion
// routine for both. A call that finishes or fails at once is handled by the
// same steps as a completion that comes later.
#include <cassert>
#include <cstring>

#include "simbus/stream_channel.h"

namespace simbus {

namespace {

void PrepareOverlapped(os::Overlapped& overlapped, os::OsHandle event) {
  overlapped.Internal = 0;
  overlapped.InternalHigh = 0;
  overlapped.Offset = 0;
  overlapped.OffsetHigh = 0;
  // No event is null here: all ones would name the current process.
  overlapped.Event = event == os::kInvalidHandle ? 0 : event;
}

// Written blocks kept per channel for later flushes; more would only hold
// memory an idle connection does not need.
constexpr std::uint32_t kSpareSendBlocks = 2;
// What may wait behind the write outstanding, one block per flush, before
// later flushes are copied into shared blocks: more than a live server
// lets pile up, so short of a stall each flush keeps its own block.
constexpr std::uint64_t kBacklogBeforeCoalescing = 64 * 1024;
// A shared block of a backlog: one allocation of 64 KiB.
constexpr std::uint32_t kBacklogBlockCapacity = 64 * 1024 - kBlockHeaderSize;

}  // namespace

void StreamChannel::CloseFor(const IoOutcome& outcome) {
  std::uint32_t status = outcome.Value;
  if (outcome.AtOnce) {
    // A broken link noticed as the call starts closes as its completion
    // would have closed it; other errors have no such status.
    status = transport_.CompletionStatusOf(outcome.Value);
    if (status == 0) {
      Close(CloseReason::IoFailed, StatusFromWin32Error(outcome.Value));
      return;
    }
  }
  if (transport_.CompletionPasses(status))
    Close(CloseReason::PeerClosed, static_cast<std::int32_t>(os::kStatusLinkFailed));
  else if (status == os::kStatusCancelled)
    Close(CloseReason::Cancelled, static_cast<std::int32_t>(status));
  else if (status == os::kStatusRemoteDisconnect || status == os::kStatusPipeBroken ||
           status == os::kStatusConnectionReset)
    Close(CloseReason::Disconnected, static_cast<std::int32_t>(status));
  else
    Close(CloseReason::IoFailed, static_cast<std::int32_t>(status));
}

// ---- reads ---------------------------------------------------------------------

IoStart StreamChannel::StartReadLocked() {
  if (state_.load(std::memory_order_acquire) != ChannelState::Connected) return {};
  IoContext& context = recv_.Context;
  assert(!context.Outstanding && "one read at a time");
  PrepareOverlapped(context.Overlapped, recvEvent_);
  context.Outstanding = 1;
  AddRef();  // the read's, until it has been handled
  const ReceiveFraming::ReadTarget target = recv_.Framing.PrepareRead(sink_);
  context.Buffer = {target.Length, reinterpret_cast<char*>(target.At)};
  os::StartThreadpoolIo(io_);
  IoStart start = transport_.StartRead(handle_.load(std::memory_order_relaxed),
                                       IoCall{&context.Overlapped, &context.Buffer, &context.Flags});
  // Without the skip mode a read that finished at once still completes.
  if (start.Result == IoStart::Outcome::Done && !skipCompletionOnSuccess_) start = {IoStart::Outcome::Pending, 0};
  if (start.Result != IoStart::Outcome::Pending) {
    context.Outstanding = 0;
    os::CancelThreadpoolIo(io_);  // no completion comes
  }
  return start;
}

IoStart StreamChannel::StartRead() {
  StateLockGuard lock(*this);
  return StartReadLocked();
}

void StreamChannel::PostReceive() {
  const IoStart start = StartRead();
  // The application's thread reads nothing in a row: a read done at once
  // goes on in the pool, so that SimBus_Open never serves a flood.
  if (start.Result == IoStart::Outcome::Done)
    ReceiveLoop({false, os::kStatusSuccess, start.Value}, 0);
  else if (start.Result == IoStart::Outcome::Failed)
    ReceiveLoop({true, start.Value, 0}, kReadsInARow);
}

bool StreamChannel::OnReadDone(const IoOutcome& outcome) {
  if (state_.load(std::memory_order_acquire) != ChannelState::Connected) return false;
  // A read cancelled while the link is open was cancelled by nobody here (a
  // close changes the state first): Wine cancels the reads a pool thread
  // started when that thread ends after a few idle seconds, and the link is
  // as good as before, so the read starts again instead of closing it.
  if (!outcome.AtOnce && outcome.Value == os::kStatusCancelled && outcome.Bytes == 0) return true;
  if (outcome.AtOnce || !transport_.CompletionPasses(outcome.Value) || outcome.Bytes == 0) {
    CloseFor(outcome);
    return false;
  }
  const FramingResult result = recv_.Framing.Consume(outcome.Bytes, sink_);
  // Records cut before a framing error still reach the queue first.
  OnRecordsTaken();
  if (result == FramingResult::NeedMore) return true;
  const CloseCause cause = CloseCauseOf(result);
  Close(cause.Reason, cause.Status);
  return false;
}

void StreamChannel::ReceiveLoop(IoOutcome outcome, int budget) {
  for (;;) {
    if (budget <= 0 && !outcome.AtOnce) {
      // Enough on this thread: the pool goes on with this read.
      recv_.Context.DeferredBytes = outcome.Bytes;
      if (os::TrySubmitThreadpoolCallback(&StreamChannel::ResumeReceive, this)) return;
      outcome = {true, os::GetLastError(), 0};
    }
    const IoStart next = OnReadDone(outcome) ? StartRead() : IoStart{};
    // The next read, if one started, holds a reference of its own.
    if (Release()) return;
    switch (next.Result) {
      case IoStart::Outcome::NotStarted:
      case IoStart::Outcome::Pending:
        return;
      case IoStart::Outcome::Failed:
        outcome = {true, next.Value, 0};
        break;
      case IoStart::Outcome::Done:
        outcome = {false, os::kStatusSuccess, next.Value};
        --budget;
        break;
    }
  }
}

std::uint32_t KVO_CALL StreamChannel::ResumeReceive(void* context) {
  auto* channel = static_cast<StreamChannel*>(context);
  channel->ReceiveLoop({false, os::kStatusSuccess, channel->recv_.Context.DeferredBytes}, kReadsInARow);
  return 0;
}

// ---- writes --------------------------------------------------------------------

IoStart StreamChannel::StartWriteLocked() {
  IoContext& context = send_.Context;
  assert(!context.Outstanding && "one write at a time");
  MessageBlock* block = send_.Queue.Front();
  if (!block || state_.load(std::memory_order_acquire) != ChannelState::Connected) return {};
  PrepareOverlapped(context.Overlapped, sendEvent_);
  context.Outstanding = 1;
  AddRef();  // the write's, until it has been handled
  if (block->Layout == SendLayout::Framed) {
    // The next flush of a pipe's backlog, as the message it was.
    std::uint16_t length;
    std::memcpy(&length, block->Bytes() + block->Position, kFrameLengthSize);
    context.Buffer = {length, reinterpret_cast<char*>(block->Bytes() + block->Position + kFrameLengthSize)};
  } else {
    context.Buffer = {block->Length, reinterpret_cast<char*>(block->Bytes())};
  }
  os::StartThreadpoolIo(io_);
  IoStart start = transport_.StartWrite(handle_.load(std::memory_order_relaxed),
                                        IoCall{&context.Overlapped, &context.Buffer, &context.Flags});
  if (start.Result == IoStart::Outcome::Done && !skipCompletionOnSuccess_) start = {IoStart::Outcome::Pending, 0};
  if (start.Result != IoStart::Outcome::Pending) os::CancelThreadpoolIo(io_);  // no completion comes
  // Outstanding stays set until SendLoop has taken the written block back,
  // also for a write that finished or failed at once: until then the front
  // block is the write's, and a Close on another thread leaves it there.
  return start;
}

bool StreamChannel::JoinBacklog(MessageBlock& flush) {
  // The front block is being written (its bytes, on a socket all of them,
  // are the system's), so only a block behind it takes more.
  const bool framed = transport_.KeepsWriteBoundaries;
  if (framed && flush.Length > 0xFFFFu) return false;
  const std::uint32_t needed = flush.Length + (framed ? kFrameLengthSize : 0);
  MessageBlock* last = send_.Queue.Count() >= 2 ? send_.Queue.Back() : nullptr;
  // A socket's bytes may run on in any block; a pipe's only where each
  // flush keeps its length.
  const bool fits = last && last->Room() >= needed && (!framed || last->Layout == SendLayout::Framed);
  if (!fits) {
    last = NewBlock(kBacklogBlockCapacity);
    if (!last) return false;  // the flush's own block waits instead
    last->Layout = framed ? SendLayout::Framed : SendLayout::Joined;
    send_.Queue.PushBack(last);
  }
  std::uint8_t* at = last->Bytes() + last->Length;
  if (framed) {
    const auto length = static_cast<std::uint16_t>(flush.Length);
    std::memcpy(at, &length, kFrameLengthSize);
    at += kFrameLengthSize;
  } else if (last->Layout == SendLayout::OneWrite) {
    last->Layout = SendLayout::Joined;
  }
  std::memcpy(at, flush.Bytes(), flush.Length);
  last->Length += needed;
  return true;
}

EnqueueResult StreamChannel::EnqueueSend(BlockPtr block) {
  IoStart start;
  {
    StateLockGuard lock(*this);
    if (state_.load(std::memory_order_acquire) != ChannelState::Connected) return EnqueueResult::Refused;
    send_.WaitingBytes += block->Length;
    if (send_.Context.Outstanding) {
      // A backlog (the server reads slower than requests come): past a
      // few blocks, flushes are copied into shared blocks and their own
      // go back to the spares, so the memory held grows with the bytes,
      // not with the flushes. Each flush is still written as it was: on a
      // pipe one message each, on a socket as part of the byte stream.
      if (send_.Queue.CapacityBytes() >= kBacklogBeforeCoalescing && JoinBacklog(*block.get())) {
        if (send_.Spares.Count() < kSpareSendBlocks) {
          block->Rewind();
          send_.Spares.PushBack(block.release());
        }
        return EnqueueResult::Queued;  // a block not kept is freed outside the lock
      }
      send_.Queue.PushBack(block.release());
      return EnqueueResult::Queued;
    }
    send_.Queue.PushBack(block.release());
    start = StartWriteLocked();
  }
  if (start.Result == IoStart::Outcome::Done) {
    SendLoop({false, os::kStatusSuccess, start.Value});
  } else if (start.Result == IoStart::Outcome::Failed) {
    // The block never left: the channel is closed now, and the caller must
    // not take the flush for sent.
    SendLoop({true, start.Value, 0});
    return EnqueueResult::Refused;
  }
  return EnqueueResult::Queued;
}

std::uint64_t StreamChannel::SendBacklogBytes() {
  StateLockGuard lock(*this);
  return send_.WaitingBytes;
}

void StreamChannel::SendLoop(IoOutcome outcome) {
  for (;;) {
    IoStart next;
    bool failed = false;
    MessageBlock* surplus = nullptr;
    {
      StateLockGuard lock(*this);
      IoContext& context = send_.Context;
      context.Outstanding = 0;
      // Written or not, these bytes no longer wait: a failed write closes.
      send_.WaitingBytes -= context.Buffer.len;
      const bool connected = state_.load(std::memory_order_acquire) == ChannelState::Connected;
      MessageBlock* front = send_.Queue.Front();
      assert(front && "a write finished with nothing queued");
      bool blockDone = true;
      if (front->Layout == SendLayout::Framed) {
        front->Position += kFrameLengthSize + context.Buffer.len;
        blockDone = !connected || front->Position >= front->Length;
      }
      if (blockDone) {
        MessageBlock* written = send_.Queue.PopFront();
        // A backlog's shared block is not kept: spares serve the batch,
        // which rarely needs as much.
        if (written->Layout == SendLayout::OneWrite && send_.Spares.Count() < kSpareSendBlocks)
          send_.Spares.PushBack(written);
        else
          surplus = written;
      }
      failed = connected && (outcome.AtOnce || !transport_.CompletionPasses(outcome.Value) || outcome.Bytes == 0);
      if (connected && !failed) next = StartWriteLocked();
    }
    FreeBlock(surplus);
    if (failed) CloseFor(outcome);
    if (Release()) return;
    if (next.Result == IoStart::Outcome::Done)
      outcome = {false, os::kStatusSuccess, next.Value};
    else if (next.Result == IoStart::Outcome::Failed)
      outcome = {true, next.Value, 0};
    else
      return;
  }
}

// ---- completions ---------------------------------------------------------------

void KVO_CALL StreamChannel::OnIoComplete(std::uint32_t status, std::uint32_t bytes, os::Overlapped* overlapped) {
  if (!overlapped) return;
  IoContext* context = reinterpret_cast<IoContext*>(overlapped);
  StreamChannel* channel = context->Owner;
  if (context->IsSend) {
    channel->SendLoop({false, status, bytes});
  } else {
    assert(context->Outstanding && "a completion for a read not started");
    context->Outstanding = 0;
    channel->ReceiveLoop({false, status, bytes}, kReadsInARow);
  }
}

}  // namespace simbus
