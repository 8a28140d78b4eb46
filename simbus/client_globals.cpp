/*
 * Holds the module's one set of shared state and the operations on it: serial numbers, the doubly
 * linked list of connections, and the locks' creation and deletion. Attach has to run first, since
 * the list functions enter ConnectionListLock. A walk holds that lock only while it looks for one
 * connection; the caller goes on from a creation number, not a pointer, so the list may change
 * between two steps.
 */
#include "simbus/client_globals.h"

#include "simbus/client_connection.h"
#include "simbus/client_module.h"
#include "simbus/diagnostics.h"

namespace simbus {

namespace {

constinit ClientGlobals g_client{};
constexpr std::uint32_t kClientLockSpinCount = 100;

class ListLockGuard : public SectionGuard {
 public:
  ListLockGuard() : SectionGuard(&g_client.ConnectionListLock) {}
};

}  // namespace

ClientGlobals& Globals() { return g_client; }

// Zero is skipped inside the exchange loop, so no other thread ever sees it in the counter: after
// 4294967295 the sum wraps to 0 and 1 is stored. A failed exchange reloads last, and next is
// worked out again.
std::uint32_t NextConnectionSerial() {
  std::uint32_t last = g_client.ConnectionSerialCounter.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    next = last + 1;
    if (next == 0) next = 1;
  } while (!g_client.ConnectionSerialCounter.compare_exchange_weak(last, next, std::memory_order_acq_rel,
                                                                    std::memory_order_relaxed));
  return next;
}

void LinkConnection(ClientConnection* connection) {
  ListLockGuard lock;
  // Numbered under the same lock that appends it, so the list stays in ascending creation order,
  // as AcquireConnectionAfter needs.
  connection->creationNumber_ = ++g_client.LastCreationNumber;
  if (!g_client.ConnectionListHead) {
    g_client.ConnectionListHead = connection;
  } else {
    g_client.ConnectionListTail->next_ = connection;
    connection->prev_ = g_client.ConnectionListTail;
  }
  g_client.ConnectionListTail = connection;
  connection->linked_ = true;
}

void UnlinkConnection(ClientConnection* connection) {
  ListLockGuard lock;
  // Makes a second call do nothing; the old links still in the connection would otherwise be
  // written through.
  if (!connection->linked_) return;
  // For a sole connection both links are null, so head and tail both become null.
  if (g_client.ConnectionListHead == connection) g_client.ConnectionListHead = connection->next_;
  if (g_client.ConnectionListTail == connection) g_client.ConnectionListTail = connection->prev_;
  if (connection->prev_) connection->prev_->next_ = connection->next_;
  if (connection->next_) connection->next_->prev_ = connection->prev_;
  connection->linked_ = false;
}

bool IsOnlyListedConnection(const ClientConnection* connection) {
  ListLockGuard lock;
  return g_client.ConnectionListHead == connection && g_client.ConnectionListTail == connection;
}

// The numbered connection need not be listed any more: after 5 has gone, asking for 5 still finds
// 6. One that refuses a reference is passed over.
ClientConnection* AcquireConnectionAfter(std::uint64_t afterCreation) {
  ListLockGuard lock;
  for (ClientConnection* c = g_client.ConnectionListHead; c; c = c->next_)
    if (c->creationNumber_ > afterCreation && c->TryAddRef()) return c;
  return nullptr;
}

ClientConnection* AcquireConnectionIf(bool (*match)(const ClientConnection&, void*), void* context) {
  ListLockGuard lock;
  for (ClientConnection* c = g_client.ConnectionListHead; c; c = c->next_)
    if (match(*c, context) && c->TryAddRef()) return c;
  return nullptr;
}

}  // namespace simbus

void SimBusClientAttach() {
  using namespace simbus;
  // True after a detach that left the locks in place; initializing them again could break one in
  // use.
  if (g_client.LocksReady) return;
  os::InitializeCriticalSectionAndSpinCount(&g_client.ClientLock, kClientLockSpinCount);
  os::InitializeCriticalSectionAndSpinCount(&g_client.ConnectionListLock, kClientLockSpinCount);
  os::InitializeCriticalSection(&g_client.WinsockLock);
  StartDiagnostics();
  g_client.LocksReady = 1;
}

void SimBusClientDetach() {
  using namespace simbus;
  if (!g_client.LocksReady) return;
  // A connection or channel still alive (a completion or the pump holds a
  // late reference) may yet take the list lock or ClientLock when it goes:
  // then the locks stay, and a later attach finds them ready. Waiting here
  // would be waiting under the loader's lock.
  if (g_client.ConnectionCount.load(std::memory_order_acquire) != 0 ||
      g_client.LiveChannelCount.load(std::memory_order_acquire) != 0)
    return;
  // Writes out the lines still waiting and frees the thread slot before the locks go.
  StopDiagnostics();
  os::DeleteCriticalSection(&g_client.WinsockLock);
  os::DeleteCriticalSection(&g_client.ConnectionListLock);
  os::DeleteCriticalSection(&g_client.ClientLock);
  g_client.LocksReady = 0;
}
