#include "simbus/session_close.h"

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/dispatch.h"
#include "simbus/link_config.h"
#include "simbus/send_batch.h"

namespace simbus {

namespace {
constexpr std::uint32_t kPauseBeforeCloseMs = 100;
constexpr std::uint32_t kPauseAfterCloseMs = 250;
constexpr std::uint32_t kChannelWaitStepMs = 250;
constexpr int kChannelWaitSteps = 20;
}  // namespace

int CloseConnection(ClientConnection* connection) {
  if (!connection) return 1;
  ClientGlobals& globals = Globals();
  // From here on the application hears nothing more of this connection: it
  // may destroy its window and event as soon as the close returns.
  connection->BeginClose();
  os::Sleep(kPauseBeforeCloseMs);

  // The last open connection of a linked module tells the simulator to stop
  // calling the dispatch entry; nothing else tells it a connection ended. A
  // closed connection still waiting for an operation to come back does not
  // count: the simulator would go on calling into a module about to go.
  const HostLinkSide& host = connection->Host();
  if (host.State.load() != HostLinkState::Unlinked && IsOnlyListedConnection(connection) && host.Teardown) {
    host.Teardown(reinterpret_cast<void*>(&SimBus_CallDispatch));
  }

  // Records still queued are dropped unseen; host buffers go back.
  DropQueuedRecords(*connection);

  UnlinkConnection(connection);
  // The channel closes its handle: what is outstanding completes, finds the
  // channel closed and only gives its reference back; unwritten blocks go.
  connection->Close(CloseReason::Orderly, 0);
  // The reset that once followed the close took a serial of its own; the
  // simulator sees the next connection under the number that counts it. The
  // channel itself stays closed, so nothing is told of it any more.
  static_cast<void>(NextConnectionSerial());
  connection->Release();  // the owner's reference; may be the last
  os::Sleep(kPauseAfterCloseMs);

  if (globals.ConnectionCount.load(std::memory_order_acquire) == 0) {
    for (int step = 0; step < kChannelWaitSteps && globals.LiveChannelCount.load(std::memory_order_acquire) != 0;
         ++step)
      os::Sleep(kChannelWaitStepMs);
    // Looked at again under the lock: an open on another thread may have
    // begun a TCP attempt meanwhile.
    StopWinsockIfUnused();
  }
  return 0;
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_Close(SimBusHandle handle) {
  auto* connection = static_cast<simbus::ClientConnection*>(handle);
  if (!connection) return kSimBusFail;
  // Whatever is still reserved leaves first; a broken link sends nothing.
  static_cast<void>(simbus::FlushBatch(connection));
  static_cast<void>(simbus::CloseConnection(connection));
  return kSimBusOk;
}
