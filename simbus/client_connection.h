// ClientConnection: the session object behind a SimBus handle. A
// StreamChannel with the session's own state: the send batch, the receive
// queue and notification settings, the in-process link, and its place in
// the module's list. Always on the heap (Create); never copied or moved.
#pragma once

#include <atomic>
#include <cstdint>

#include "simbus/block_queue.h"
#include "simbus/host_link.h"
#include "simbus/send_batch.h"
#include "simbus/simbus_api.h"
#include "simbus/stream_channel.h"

namespace simbus {

class ClientConnection : public StreamChannel {
 public:
  // A new connection of the given kind, entered in the module's list; null
  // without memory. The caller holds the owner's reference.
  static ClientConnection* Create(ChannelKind kind);

  explicit ClientConnection(ChannelKind kind);
  ~ClientConnection() override;

  // Base Reset, TCP_NODELAY when asked on a socket, then Connected.
  void Reset() override;
  // Base Close; a non-zero reason also notifies the application.
  void Close(simbus::CloseReason reason, std::int32_t status) override;
  // Queues the holder's record as a block (its array taken over, not copied).
  int OnRecord(RecordHolder& holder) override;

  void SetNotification(DispatchProc dispatch, os::WindowHandle window, std::uint32_t message,
                       os::OsHandle event);

  std::uint8_t AutoFlush = 1;
  BlockQueue ReceiveQueue;
  // Set on the application's thread while records may already arrive on an
  // I/O thread, hence atomic.
  std::atomic<os::WindowHandle> NotifyWindow{nullptr};
  std::atomic<std::uint32_t> NotifyMessage{0};
  std::atomic<DispatchProc> DefaultDispatch{nullptr};
  std::atomic<DispatchProc> DispatchCallback{nullptr};
  std::atomic<void*> DispatchContext{nullptr};
  SendBatch Batch;
  std::atomic<os::OsHandle> NotifyEvent{0};
  ClientConnection* PrevConnection = nullptr;  // under the list lock
  ClientConnection* NextConnection = nullptr;
  // The in-process link. The link id and state are set on the opening and
  // dispatching threads and matched on the simulator's, hence atomic.
  std::atomic<std::uint32_t> HostLinkId{0};
  std::atomic<simbus::HostLinkState> HostLinkState{simbus::HostLinkState::Unlinked};
  os::WindowHandle HostWindow = nullptr;
  // Inside the object, so the simulator may keep their addresses.
  simbus::RegisterConnection RegisterRecord{};
  simbus::DispatchEntry DispatchEntryRecord{};
  simbus::TeardownQuery TeardownQueryRecord{};
  // HostAllocate, HostDiscard, HostSend and HostFunctionsSet are written and
  // read under ClientLock; HostRelease is read by dispatch without it.
  HostAllocateFn HostAllocate = nullptr;
  HostDiscardFn HostDiscard = nullptr;
  HostSendFn HostSend = nullptr;
  std::atomic<HostReleaseFn> HostRelease{nullptr};
  HostTeardownFn HostTeardown = nullptr;
  std::uint8_t HostFunctionsSet = 0;
  HostBufferList HostBuffers;

  // Creation order for walks of the list, and whether it is in the list.
  std::uint64_t CreationNumber = 0;
  bool Linked = false;
};

// What an operation on a broken link answers: the status recorded when it
// broke, or E_FAIL when that is no failure code.
SimBusResult BrokenLinkResult(const ClientConnection& connection);

}  // namespace simbus
