// StreamChannel: one connected byte stream to the simulator (TCP socket or
// the client end of a named pipe) driven by overlapped I/O. Reference-counted,
// so that it outlives its owner until every outstanding operation has come
// back; ClientConnection derives from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simbus/block_queue.h"
#include "simbus/message_block.h"
#include "simbus/os/os_seam.h"
#include "simbus/receive_framing.h"

namespace simbus {

enum class ChannelKind : std::uint32_t { Socket = 0, Pipe = 1 };
enum class ChannelState : std::uint32_t { Closed = 0, Connected = 1 };

// Only zero versus non-zero is examined; the values say who closed and why.
enum class CloseReason : std::uint32_t {
  Orderly = 0,
  RecordTooLarge = 1,
  BadRecordLength = 2,
  OutOfMemory = 3,
  PeerClosed = 4,
  Disconnected = 5,
  Cancelled = 8,
  IoFailed = 9,
};

inline constexpr std::int32_t kStatusEAbort = static_cast<std::int32_t>(0x80004004);
inline constexpr std::int32_t kStatusEOutOfMemory = static_cast<std::int32_t>(0x8007000E);

// What EnqueueSend did with a block.
enum class EnqueueResult { Queued, Refused, NoMemory };

class StreamChannel;

// The record that goes with one overlapped operation. Overlapped comes first,
// so that the completion routine, handed its address, finds the context.
struct IoContext {
  os::Overlapped Overlapped;
  StreamChannel* Owner;
  std::uint8_t IsSend;
  std::uint8_t* Data;  // SendContext: bytes of the last write started, owned here
  os::WsaBuf Buffer;
};
static_assert(std::is_standard_layout_v<IoContext>);
static_assert(offsetof(IoContext, Overlapped) == 0);

class StreamChannel {
 public:
  explicit StreamChannel(ChannelKind kind);
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;
  virtual ~StreamChannel();

  // Slot 1: prepares the channel for a connection (empties the send queue,
  // a new ConnectionSerial, buffered bytes discarded, new events on a pipe).
  virtual void Reset();
  // Slot 2: closes the handle; a non-zero reason records status.
  virtual void Close(simbus::CloseReason reason, std::int32_t status);
  // Slot 3: one record cut into the holder. Non-zero: it could not be taken
  // (no memory), and the channel closes with OutOfMemory.
  virtual int OnRecord(RecordHolder& holder);

  // Takes a connected handle (bound to OnIoComplete). False without memory:
  // then the channel has not taken the handle and the caller closes it.
  bool Attach(os::OsHandle handle, std::uint32_t maxReceiveSize, bool disableNagle);
  bool IsBroken() const {
    return CloseReason.load(std::memory_order_acquire) != simbus::CloseReason::Orderly;
  }
  void AddRef() { RefCount.fetch_add(1, std::memory_order_relaxed); }
  // A reference unless the last one is already gone (for walks of shared lists).
  bool TryAddRef();
  // Drops one reference; with the last, frees everything. True when it did.
  bool Release();
  void ReleaseResources();

  // Channel I/O (channel_io.cpp).
  void PostReceive();
  static void KVO_CALL OnIoComplete(std::uint32_t status, std::uint32_t bytes, os::Overlapped* overlapped);
  EnqueueResult EnqueueSend(BlockSlot& slot);
  bool SendNext(bool continuing);  // caller holds StateLock
  CutResult CutRecord(RecordHolder& holder) { return Recv.CutRecord(holder); }

  void LockState() {
    if (StateLockReady) os::EnterCriticalSection(&StateLock);
  }
  void UnlockState() {
    if (StateLockReady) os::LeaveCriticalSection(&StateLock);
  }

  std::atomic<os::OsHandle> Handle{os::kInvalidHandle};
  std::atomic<ChannelState> State{ChannelState::Closed};
  std::atomic<std::int32_t> CloseStatus{0};
  const ChannelKind Kind;
  BlockQueue SendQueue;
  std::uint8_t SendInFlight = 0;
  ReceiveFraming Recv;  // RecvBuffer, RecvWrite, RecvRead, RecvCapacity, MaxReceiveSize
  std::uint8_t StateLockReady = 0;
  os::CriticalSection StateLock{};
  RecordHolder* Holder = nullptr;
  std::uint8_t DisableNagle = 0;
  IoContext RecvContext{};
  IoContext SendContext{};
  std::atomic<std::uint32_t> ConnectionSerial{0};
  std::atomic<std::int32_t> RefCount{1};
  std::atomic<simbus::CloseReason> CloseReason{simbus::CloseReason::Orderly};

  // A write was started and its completion has not come back yet: its bytes
  // (SendContext.Data) must stay valid, whatever Reset does meanwhile.
  std::uint8_t WriteOutstanding = 0;

 protected:
  // Receive-side ownership. The receive fields belong to whoever has a
  // receive outstanding or is handling its completion (RecvActive). Reset on
  // another thread may not touch them then: it asks for a discard instead,
  // which the receive side performs at its next step, and the bytes of a
  // completion that was outstanding across the Reset are never cut.
  static constexpr std::uint32_t kRecvActive = 1;
  static constexpr std::uint32_t kRecvDiscard = 2;
  std::atomic<std::uint32_t> RecvOwnership{0};

  void DiscardBuffered();          // receive buffer and holder emptied
  void RequestDiscard();           // from Reset, any thread
  bool TakePendingDiscard();       // receive owner only
  void BeginReceive();             // becomes (or stays) the owner
  void EndReceive();               // gives ownership up

 private:
  void OnReceiveComplete(std::uint32_t status, std::uint32_t bytes);
  void OnSendComplete(std::uint32_t status, std::uint32_t bytes);
  void CloseForCompletion(std::uint32_t status);
  void CloseContextEvent(IoContext& context);
  void CreateContextEvent(IoContext& context);
};

// Whether a completion status lets the transferred bytes through.
bool CompletionStatusPasses(ChannelKind kind, std::uint32_t status);

}  // namespace simbus
