// ClientGlobals: the module-wide state shared by every connection of one
// loaded module: the connection list, the counters, the WinSock flag and
// ClientLock. All zero at load; the two locks are created by
// SimBusClientAttach (client_module.h) before anything else runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "simbus/os/os_seam.h"
#include "simbus/section_guard.h"

namespace simbus {

class ClientConnection;

struct ClientGlobals {
  std::atomic<std::uint32_t> ConnectionCount{0};
  std::uint8_t WinsockStarted = 0;  // under WinsockLock
  // TCP attempts underway (under WinsockLock): WinSock stays started while
  // one is between its start and its connection being counted.
  std::uint32_t WinsockAttempts = 0;
  os::CriticalSection WinsockLock{};
  ClientConnection* ConnectionListHead = nullptr;
  ClientConnection* ConnectionListTail = nullptr;
  os::CriticalSection ClientLock{};  // every SendBatch and HostBuffers list
  std::atomic<std::uint32_t> ConnectionSerialCounter{0};
  std::atomic<std::uint32_t> LiveChannelCount{0};

  // The connection list is walked on threads other than the one that opens
  // and closes connections (the pump, the in-process link's entries). This
  // lock guards the list's links alone: it is always taken by itself, and
  // nothing is called under it but reference taking.
  os::CriticalSection ConnectionListLock{};
  std::uint64_t LastCreationNumber = 0;  // under ConnectionListLock
  std::uint8_t LocksReady = 0;
};

ClientGlobals& Globals();

// The next ConnectionSerial: 1 to 4294967295, then 1 again, never 0.
std::uint32_t NextConnectionSerial();

// Enters a new connection at the tail of the list (construction).
void LinkConnection(ClientConnection* connection);
// Takes a connection out of the list; its own links are left as they are.
void UnlinkConnection(ClientConnection* connection);

// Whether the connection is the only one in the list: the last one open,
// whatever closed ones still wait for their operations to come back.
bool IsOnlyListedConnection(const ClientConnection* connection);

// Walks of the list. Each answers a connection with a reference of the
// caller's own (drop it with Release), so that the connection cannot be
// destroyed under the caller however it is closed meanwhile; null when none.
// The first connection created after `afterCreation` (0: the first of all).
ClientConnection* AcquireConnectionAfter(std::uint64_t afterCreation);
// The first connection, in creation order, for which match answers true;
// match runs under the list lock and must take no lock.
ClientConnection* AcquireConnectionIf(bool (*match)(const ClientConnection&, void*), void* context);

// ClientLock held for a scope.
class ClientLockGuard : public SectionGuard {
 public:
  ClientLockGuard() : SectionGuard(&Globals().ClientLock) {}
};

}  // namespace simbus
