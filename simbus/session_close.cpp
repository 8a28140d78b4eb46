#include "simbus/session_close.h"

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/dispatch.h"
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
  os::Sleep(kPauseBeforeCloseMs);

  // The last connection of a linked module tells the simulator to stop
  // calling the dispatch entry; nothing else tells it a connection ended.
  if (connection->HostLinkState.load() != HostLinkState::Unlinked &&
      globals.ConnectionCount.load(std::memory_order_acquire) == 1 && connection->HostTeardown) {
    connection->HostTeardown(reinterpret_cast<void*>(&SimBus_CallDispatch));
  }

  // Records still queued are dropped unseen; host buffers go back.
  DropQueuedRecords(*connection);

  UnlinkConnection(connection);
  connection->Close(CloseReason::Orderly, 0);
  connection->Reset();
  connection->Release();  // the owner's reference; may be the last
  os::Sleep(kPauseAfterCloseMs);

  if (globals.ConnectionCount.load(std::memory_order_acquire) == 0) {
    for (int step = 0; step < kChannelWaitSteps && globals.LiveChannelCount.load(std::memory_order_acquire) != 0;
         ++step)
      os::Sleep(kChannelWaitStepMs);
    if (globals.WinsockStarted) {
      os::WSACleanup();
      globals.WinsockStarted = 0;
    }
  }
  return 0;
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_Close(SimBusHandle handle) {
  auto* connection = static_cast<simbus::ClientConnection*>(handle);
  const int flushed = simbus::FlushBatch(connection);
  const int closed = simbus::CloseConnection(connection);
  return flushed == 1 && closed == 1 ? kSimBusFail : kSimBusOk;
}
