// ClientConnection: the session object behind a SimBus handle. A
// StreamChannel with the session's own state, grouped by side, each group
// under the lock named with it: the receive queue and the application's
// notification, the request batch, the in-process link, and its place in
// the module's list. Always on the heap (Create); never copied or moved.
#pragma once

#include <atomic>
#include <cstdint>

#include "simbus/block_queue.h"
#include "simbus/host_link.h"
#include "simbus/received_records.h"
#include "simbus/send_batch.h"
#include "simbus/simbus_api.h"
#include "simbus/stream_channel.h"

namespace simbus {

// The simulator's buffer functions for one connection, as it handed them over.
struct HostFunctionTable {
  HostAllocateFn Allocate;
  HostDiscardFn Discard;
  HostSendFn Send;
  HostReleaseFn Release;
};

// The in-process link of one connection. The link id and state are set on
// the opening and dispatching threads and matched on the simulator's, hence
// atomic. The simulator's functions are one table, written once and whole
// and then published with one release-store: a request reads them once and
// never sees some of them without the others, and no lock is needed to
// take or read them, so none is held while the simulator is called.
struct HostLinkSide {
  std::atomic<std::uint32_t> LinkId{0};
  std::atomic<HostLinkState> State{HostLinkState::Unlinked};
  os::WindowHandle Window = nullptr;
  // Inside the object, so the simulator may keep their addresses.
  RegisterConnection RegisterRecord{};
  DispatchEntry DispatchEntryRecord{};
  TeardownQuery TeardownQueryRecord{};
  HostTeardownFn Teardown = nullptr;
  HostBufferList Buffers;  // under ClientLock

  // False when a table was published already (the first one stays).
  bool Publish(const HostFunctionTable& table) {
    int expected = 0;
    if (!claimed_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
    table_ = table;
    functions_.store(&table_, std::memory_order_release);
    return true;
  }
  // The published table, or null.
  const HostFunctionTable* Functions() const { return functions_.load(std::memory_order_acquire); }
  HostReleaseFn ReleaseFunction() const {
    const HostFunctionTable* functions = Functions();
    return functions ? functions->Release : nullptr;
  }

 private:
  std::atomic<int> claimed_{0};
  HostFunctionTable table_{};
  std::atomic<const HostFunctionTable*> functions_{nullptr};
};

// The records dispatch has taken from the queue and not yet handed out, on
// the owning thread alone: the thread whose outermost pass is running owns
// them, with the passes nested in its procedures (a procedure that
// dispatches again, or runs the pump). A pass begun on another thread
// meanwhile (the host's thread dispatching while the simulator's pumps)
// leaves them alone and hands out nothing. Taken and Handed number the
// records, so that a pass knows where the records queued when it began end
// however the passes nest, and a nested pass first hands out what its outer
// pass had not.
struct DispatchSide {
  BlockList InHand;    // oldest first; the front block may be partly handed out
  BlockList Consumed;  // handed out; back to the queue when the outermost pass ends,
                       // since a procedure further out may still read its record
  std::uint64_t Taken = 0;
  std::uint64_t Handed = 0;
  // The owning thread's id, 0 for none. Taken (acquire) as the outermost
  // pass begins and let go (release) as it ends, so that the next owner,
  // on whichever thread, sees everything its predecessor left here; a pass
  // that finds its own thread here is a nested one.
  std::atomic<std::uint32_t> Owner{0};
};

class ClientConnection final : public StreamChannel {
 public:
  // A new connection of the given kind, entered in the module's list; null
  // without memory. The caller holds the owner's reference.
  static ClientConnection* Create(ChannelKind kind);

  // Base Close; a non-zero reason also notifies the application.
  void Close(CloseReason reason, std::int32_t status) override;

  // ---- the application's notification: under NotifyLock ----
  void SetNotification(DispatchProc dispatch, os::WindowHandle window, std::uint32_t message,
                       os::OsHandle event);
  // For a batch of records already queued: one window message per record
  // and one event signal for the batch, as asked for; nothing once the
  // close has begun.
  void Notify(std::uint32_t records);
  // From here on nothing is posted or signalled to the application, and
  // dispatch hands out no more records.
  void BeginClose();
  // While an open is under way: notices are counted, not given, so that an
  // open that fails has told the application nothing. ReleaseNotices gives
  // those counted and ends the hold; a close drops them.
  void HoldNotices();
  void ReleaseNotices();
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  const os::CriticalSection* NotifyLockObject() const { return &notifyLock_; }

  // ---- received records and dispatch ----
  BlockQueue& Received() { return received_; }
  DispatchSide& Dispatching() { return dispatching_; }
  // Queues one record that lives in the host's buffer, delivered under that
  // connection serial (by default the current one); false when it could not
  // be queued (the buffer is then still the caller's).
  [[nodiscard]] bool QueueHostRecord(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial);
  [[nodiscard]] bool QueueHostRecord(std::uint8_t* buffer, std::uint32_t length) {
    return QueueHostRecord(buffer, length, ConnectionSerial());
  }
  DispatchProc DefaultDispatch() const { return defaultDispatch_.load(std::memory_order_relaxed); }
  DispatchProc DispatchCallback() const { return dispatchCallback_.load(std::memory_order_relaxed); }
  void* DispatchContext() const { return dispatchContext_.load(std::memory_order_relaxed); }
  void RememberDispatch(DispatchProc procedure, void* context);

  // ---- requests: under ClientLock ----
  SendBatch& Batch() { return batch_; }

  // ---- the in-process link ----
  HostLinkSide& Host() { return host_; }
  const HostLinkSide& Host() const { return host_; }

  // ---- the module's list: under the list lock ----
  std::uint64_t CreationNumber() const { return creationNumber_; }

 private:
  friend void LinkConnection(ClientConnection* connection);
  friend void UnlinkConnection(ClientConnection* connection);
  friend ClientConnection* AcquireConnectionAfter(std::uint64_t afterCreation);
  friend ClientConnection* AcquireConnectionIf(bool (*match)(const ClientConnection&, void*), void* context);
  friend class StreamChannel;

  explicit ClientConnection(ChannelKind kind);
  ~ClientConnection() override;
  void OnRecordsTaken() override;

  // ---- receive side (the read's owner) and the queue (its own lock) ----
  RecordWriter writer_;
  BlockQueue received_;
  // What the application's thread writes on every dispatch call (the pass's
  // state, the procedure remembered), apart from what the reading thread
  // writes on every read around it.
  [[maybe_unused]] CacheLineGap beforeDispatch_{};
  DispatchSide dispatching_;
  std::atomic<DispatchProc> defaultDispatch_{nullptr};
  std::atomic<DispatchProc> dispatchCallback_{nullptr};
  std::atomic<void*> dispatchContext_{nullptr};
  [[maybe_unused]] CacheLineGap afterDispatch_{};

  // ---- notification: under notifyLock_ ----
  os::CriticalSection notifyLock_{};
  os::WindowHandle notifyWindow_ = nullptr;
  std::uint32_t notifyMessage_ = 0;
  os::OsHandle notifyEvent_ = 0;
  std::atomic<bool> closing_{false};
  bool holding_ = false;
  std::uint32_t heldNotices_ = 0;

  SendBatch batch_;
  HostLinkSide host_;

  ClientConnection* prev_ = nullptr;  // under the list lock
  ClientConnection* next_ = nullptr;
  std::uint64_t creationNumber_ = 0;
  bool linked_ = false;
};

// What a request on a broken link answers: the status recorded when it
// broke, or E_FAIL when that is no failure code. (Dispatch answers the
// status as recorded.)
SimBusResult BrokenLinkResult(const ClientConnection& connection);

}  // namespace simbus
