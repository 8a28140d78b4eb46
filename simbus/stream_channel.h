// StreamChannel: one connected byte stream to the simulator (TCP socket or
// the client end of a named pipe) driven by overlapped I/O: one read
// outstanding while connected, writes one at a time in queue order.
// Reference-counted, so that it outlives its owner until every outstanding
// operation has come back; ClientConnection derives from it.
//
// Who owns what:
// - control (handle, state, close status, events, the send side): StateLock.
//   Every read and write is started under it and Close takes it, so no I/O
//   ever starts on a handle that Close has closed.
// - the receive side (framing buffer, RecvContext): whoever has the read
//   outstanding or is handling its completion. Nothing else touches it
//   while the channel lives; the last reference frees it.
// - an OVERLAPPED is written only when its operation starts, under
//   StateLock, and never while the system holds it.
// A read or write that finishes or fails at once goes through the same
// handling as one whose completion comes later.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simbus/channel_types.h"
#include "simbus/message_block.h"
#include "simbus/os/os_seam.h"
#include "simbus/receive_framing.h"
#include "simbus/section_guard.h"
#include "simbus/transport_io.h"

namespace simbus {

class StreamChannel;

// The record that goes with one overlapped operation. Overlapped comes first,
// so that the completion routine, handed its address, finds the context.
struct IoContext {
  os::Overlapped Overlapped;
  StreamChannel* Owner;
  std::uint8_t IsSend;
  std::uint8_t Outstanding;  // the system holds Overlapped
  std::uint32_t DeferredBytes;  // a read finished at once, handled on the pool
  os::WsaBuf Buffer;            // the current operation's bytes
  std::uint32_t Flags;          // WSARecv's, which the system may write at completion
};
static_assert(std::is_standard_layout_v<IoContext>);
static_assert(offsetof(IoContext, Overlapped) == 0);

// StateLock held for a scope.
class StateLockGuard;

class StreamChannel {
 public:
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // Takes a connected handle and binds it to OnIoComplete through the pool.
  // False without memory or binding: the channel has not taken the handle
  // and the caller closes it.
  [[nodiscard]] bool Attach(os::OsHandle handle, std::uint32_t maxReceiveSize, bool disableNagle);
  // Prepares the channel for its connection and enters Connected.
  virtual void Reset();
  // Closes the handle; a non-zero reason records status.
  virtual void Close(CloseReason reason, std::int32_t status);
  // Starts the first read (at connect, on the application's thread).
  void PostReceive();
  // Takes the block in every case: queued for writing (a write starts on the
  // calling thread when none is outstanding), or dropped when not connected
  // or when the write it started failed at once (Refused).
  // Behind a backlog of blocks, a flush's bytes are copied into shared
  // blocks, so a backlog holds memory in proportion to its bytes rather
  // than one block per flush; each flush is still written as it was.
  EnqueueResult EnqueueSend(BlockPtr block);
  // The bytes of the flushes not yet written, the write outstanding
  // included; takes StateLock.
  std::uint64_t SendBacklogBytes();
  // A block of at least that capacity for the next flush, from the written
  // ones when one fits; null without memory.
  [[nodiscard]] BlockPtr TakeSendBlock(std::uint32_t capacity);

  void AddRef();
  // A reference unless the last one is already gone (for walks of shared lists).
  [[nodiscard]] bool TryAddRef();
  // Drops one reference; with the last, frees everything. True when it did.
  bool Release();

  static void KVO_CALL OnIoComplete(std::uint32_t status, std::uint32_t bytes, os::Overlapped* overlapped);

  ChannelKind Kind() const { return kind_; }
  ChannelState State() const { return state_.load(std::memory_order_acquire); }
  bool IsBroken() const { return reason_.load(std::memory_order_acquire) != CloseReason::Orderly; }
  CloseReason LastCloseReason() const { return reason_.load(std::memory_order_acquire); }
  std::int32_t CloseStatus() const { return closeStatus_.load(std::memory_order_acquire); }
  std::uint32_t ConnectionSerial() const { return serial_.load(std::memory_order_acquire); }
  os::OsHandle Handle() const { return handle_.load(std::memory_order_acquire); }
  bool DisableNagle() const { return disableNagle_; }
  std::int32_t References() const { return refCount_.load(std::memory_order_acquire); }
  // The receive side's view, for tests and diagnostics on an idle channel.
  const ReceiveFraming& Framing() const { return recv_.Framing; }

  // The most reads handled in a row on a pool thread before the rest goes
  // to another callback, so that a flooding server keeps no thread for ever
  // (each hop costs a trip through the pool, tens of microseconds to more
  // than a millisecond under Wine).
  static constexpr int kReadsInARow = 64;

 protected:
  StreamChannel(ChannelKind kind, RecordSink& sink);
  virtual ~StreamChannel();

  // On the receive side, after the records of one read went to the sink
  // (also when the read ends in a close).
  virtual void OnRecordsTaken() {}

 private:
  friend class StateLockGuard;

  struct IoOutcome {
    bool AtOnce;          // the call failed at once: Value is a Win32 error
    std::uint32_t Value;  // NTSTATUS of a completion
    std::uint32_t Bytes;
  };

  IoStart StartReadLocked();
  IoStart StartWriteLocked();
  IoStart StartRead();
  // Handles a finished read and keeps reading, holding that read's reference.
  void ReceiveLoop(IoOutcome outcome, int budget);
  // False when no further read is to start.
  bool OnReadDone(const IoOutcome& outcome);
  // Handles a finished write and starts the next, holding its reference.
  void SendLoop(IoOutcome outcome);
  // Copies a flush into the backlog's last shared block (a new one when it
  // has no room); false when it cannot, and the flush's block waits itself.
  bool JoinBacklog(MessageBlock& flush);
  void CloseFor(const IoOutcome& outcome);
  static std::uint32_t KVO_CALL ResumeReceive(void* channel);
  void CreateEvents();
  void CloseEvents();
  void ReleaseResources();

  const ChannelKind kind_;
  const Transport& transport_;
  RecordSink& sink_;
  std::atomic<std::int32_t> refCount_{1};
  // Every dispatch call and every read takes and drops a reference: the
  // state lock and the handle, which each read uses, stay off that line.
  [[maybe_unused]] CacheLineGap afterReferences_{};

  // ---- control: under stateLock_ (atomics are also read without it) ----
  os::CriticalSection stateLock_{};
  std::atomic<os::OsHandle> handle_{os::kInvalidHandle};
  // The handle's binding to the pool's completions, from Attach until the
  // last reference goes (nothing is outstanding then).
  os::IoBinding io_ = nullptr;
  std::atomic<ChannelState> state_{ChannelState::Closed};
  std::atomic<std::int32_t> closeStatus_{0};
  std::atomic<CloseReason> reason_{CloseReason::Orderly};
  std::atomic<std::uint32_t> serial_{0};
  os::OsHandle recvEvent_ = os::kInvalidHandle;
  os::OsHandle sendEvent_ = os::kInvalidHandle;
  bool skipCompletionOnSuccess_ = false;
  bool disableNagle_ = false;

  // ---- send side: under stateLock_ ----
  struct SendSide {
    IoContext Context{};
    BlockList Queue;   // the front is being written while Context is outstanding
    BlockList Spares;  // written blocks kept for the next flushes
    std::uint64_t WaitingBytes = 0;  // of the flushes queued and not yet written
  } send_;

  // ---- receive side: owned by the read outstanding or being handled ----
  struct ReceiveSide {
    IoContext Context{};
    ReceiveFraming Framing;
  } recv_;
};

class StateLockGuard : public SectionGuard {
 public:
  explicit StateLockGuard(StreamChannel& channel) : SectionGuard(&channel.stateLock_) {}
};

}  // namespace simbus
