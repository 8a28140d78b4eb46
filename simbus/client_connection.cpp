#include "simbus/client_connection.h"

#include <utility>

#include "simbus/allocation.h"
#include "simbus/client_globals.h"
#include "simbus/dispatch.h"
#include "simbus/section_guard.h"

namespace simbus {

ClientConnection* ClientConnection::Create(ChannelKind kind) {
  void* memory = Allocate(sizeof(ClientConnection));
  return memory ? ::new (memory) ClientConnection(kind) : nullptr;
}

ClientConnection::ClientConnection(ChannelKind kind) : StreamChannel(kind, writer_) {
  os::InitializeCriticalSection(&notifyLock_);
  Globals().ConnectionCount.fetch_add(1, std::memory_order_acq_rel);
  LinkConnection(this);
}

ClientConnection::~ClientConnection() {
  // Closed connections are out of the list already; one that never was
  // closed must not stay in it once gone.
  if (linked_) UnlinkConnection(this);
  Globals().ConnectionCount.fetch_sub(1, std::memory_order_acq_rel);
  // The simulator may have delivered a record after the close had drained
  // the queue; its buffer is the simulator's, never the client heap's.
  DropQueuedRecords(*this);
  DropDispatchSide(*this);
  host_.Buffers.FreeStorage();
  writer_.FreeAll();
  os::DeleteCriticalSection(&notifyLock_);
}

void ClientConnection::Close(CloseReason reason, std::int32_t status) {
  StreamChannel::Close(reason, status);
  if (reason != CloseReason::Orderly) Notify(1);
}

void ClientConnection::SetNotification(DispatchProc dispatch, os::WindowHandle window, std::uint32_t message,
                                       os::OsHandle event) {
  defaultDispatch_.store(dispatch, std::memory_order_relaxed);
  SectionGuard guard(&notifyLock_);
  notifyWindow_ = window;
  notifyMessage_ = message;
  notifyEvent_ = event;
}

void ClientConnection::Notify(std::uint32_t records) {
  if (records == 0) return;
  // Held across the calls, so that a close that has begun is never followed
  // by a message or a signal to a window or event the application may have
  // destroyed by then.
  SectionGuard guard(&notifyLock_);
  if (closing_.load(std::memory_order_relaxed)) return;
  if (holding_) {
    heldNotices_ += records;
    return;
  }
  // A window procedure may count its messages, so each record has one. An
  // event holds one signal: a second SetEvent before the application has
  // waited changes nothing it can see, and costs a call into the system, so
  // a batch (what one read or one delivery queued) sets it once, after all
  // of it is queued.
  if (notifyWindow_ && notifyMessage_ != 0) {
    for (std::uint32_t i = 0; i < records; ++i) os::PostMessageW(notifyWindow_, notifyMessage_, 0, 0);
  }
  if (notifyEvent_) os::SetEvent(notifyEvent_);
}

void ClientConnection::BeginClose() {
  SectionGuard guard(&notifyLock_);
  closing_.store(true, std::memory_order_release);
}

void ClientConnection::HoldNotices() {
  SectionGuard guard(&notifyLock_);
  holding_ = true;
}

void ClientConnection::ReleaseNotices() {
  std::uint32_t held;
  {
    SectionGuard guard(&notifyLock_);
    holding_ = false;
    held = std::exchange(heldNotices_, 0);
  }
  Notify(held);
}

void ClientConnection::RememberDispatch(DispatchProc procedure, void* context) {
  dispatchCallback_.store(procedure, std::memory_order_relaxed);
  dispatchContext_.store(context, std::memory_order_relaxed);
}

void ClientConnection::OnRecordsTaken() {
  const std::uint32_t records = writer_.Records();
  if (records == 0) return;
  BlockList filled = writer_.TakeFilled();
  received_.Publish(filled, &writer_.Spares());
  Notify(records);
}

bool ClientConnection::QueueHostRecord(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial) {
  MessageBlock* block = received_.TakeSpare(kHostEntrySize);
  if (!block) block = NewBlock(kMinRecordBlock);
  if (!block) return false;
  WriteHostEntry(*reinterpret_cast<RecordEntry*>(block->Bytes()), buffer, length, serial);
  block->Length = kHostEntrySize;
  block->Records = 1;
  BlockList one;
  one.PushBack(block);
  received_.Publish(one, nullptr);
  Notify(1);
  return true;
}

SimBusResult BrokenLinkResult(const ClientConnection& connection) {
  const std::int32_t status = connection.CloseStatus();
  return status < 0 ? status : kSimBusFail;
}

}  // namespace simbus
