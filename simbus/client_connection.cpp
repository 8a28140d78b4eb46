#include "simbus/client_connection.h"

#include "simbus/allocation.h"
#include "simbus/client_globals.h"
#include "simbus/dispatch.h"

namespace simbus {

ClientConnection* ClientConnection::Create(ChannelKind kind) { return New<ClientConnection>(kind); }

ClientConnection::ClientConnection(ChannelKind kind) : StreamChannel(kind) {
  ReceiveQueue.CreateLock();
  Globals().ConnectionCount.fetch_add(1, std::memory_order_acq_rel);
  LinkConnection(this);
}

ClientConnection::~ClientConnection() {
  // Closed connections are out of the list already; one that never was
  // closed must not stay in it once gone.
  if (Linked) UnlinkConnection(this);
  Globals().ConnectionCount.fetch_sub(1, std::memory_order_acq_rel);
  HostBuffers.FreeStorage();
  // The simulator may have delivered a record after the close had drained
  // the queue; its buffer is the simulator's, never the client heap's.
  DropQueuedRecords(*this);
  ReceiveQueue.DeleteLock();
  ReceiveQueue.Clear();
}

void ClientConnection::Reset() {
  StreamChannel::Reset();
  if (DisableNagle && Kind == ChannelKind::Socket) {
    const int on = 1;
    os::setsockopt(Handle.load(std::memory_order_acquire), os::kIpProtoTcp, os::kTcpNoDelay, &on, sizeof on);
  }
  State.store(ChannelState::Connected, std::memory_order_release);
}

void ClientConnection::Close(simbus::CloseReason reason, std::int32_t status) {
  StreamChannel::Close(reason, status);
  if (reason != simbus::CloseReason::Orderly) NotifyApplication(*this);
}

int ClientConnection::OnRecord(RecordHolder& holder) {
  BlockSlot slot;
  MakeBlock(slot, holder.Data, holder.Capacity, 0);
  if (!slot) return 1;  // the holder keeps its array; the channel closes
  holder = RecordHolder{};
  const bool queued = ReceiveQueue.PushLocked(slot);
  if (queued) NotifyApplication(*this);
  ReleaseBlock(slot);
  return queued ? 0 : 1;
}

void ClientConnection::SetNotification(DispatchProc dispatch, os::WindowHandle window, std::uint32_t message,
                                       os::OsHandle event) {
  DefaultDispatch.store(dispatch, std::memory_order_relaxed);
  NotifyWindow.store(window, std::memory_order_relaxed);
  NotifyMessage.store(message, std::memory_order_relaxed);
  NotifyEvent.store(event, std::memory_order_relaxed);
}

SimBusResult BrokenLinkResult(const ClientConnection& connection) {
  const std::int32_t status = connection.CloseStatus.load(std::memory_order_acquire);
  return status < 0 ? status : kSimBusFail;
}

}  // namespace simbus
