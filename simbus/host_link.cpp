#include "simbus/host_link.h"

#include <cstring>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/diagnostics.h"
#include "simbus/dispatch.h"
#include "simbus/os/os_seam.h"
#include "simbus/protocol_names.h"

namespace simbus {
namespace {

std::uint64_t Address(const void* entry) { return reinterpret_cast<std::uintptr_t>(entry); }
std::uint64_t DispatchEntryAddress() { return Address(reinterpret_cast<const void*>(&SimBus_CallDispatch)); }

template <typename Fn>
Fn AsFunction(std::uint64_t address) {
  return reinterpret_cast<Fn>(static_cast<std::uintptr_t>(address));
}

void SendToHost(os::WindowHandle window, const void* record) {
  // Synchronous: the simulator has handled the record when this returns.
  os::SendMessageW(window, os::kWmCommand, HostLinkCommand, reinterpret_cast<std::intptr_t>(record));
}

struct LinkKey {
  std::uint32_t LinkId;
  std::uint32_t Serial;
};

// Runs under the list lock: reads atomics only. Link id 0 and serial 0 are
// "none": a closed channel clears its serial to 0, so a broken connection is
// meant by nothing the simulator sends, whatever its link id.
bool MatchesLink(const ClientConnection& connection, void* context) {
  const auto& key = *static_cast<const LinkKey*>(context);
  return key.LinkId != 0 && key.Serial != 0 && connection.ConnectionSerial() == key.Serial &&
         connection.Host().LinkId.load(std::memory_order_acquire) == key.LinkId;
}

// The connection the simulator means, with a reference of the caller's own.
ClientConnection* AcquireLinked(std::uint32_t linkId, std::uint32_t serial) {
  LinkKey key{linkId, serial};
  return AcquireConnectionIf(&MatchesLink, &key);
}

// A host that delivered without handing over its functions cannot be given
// its buffer back; the buffer stays the host's either way.
void ReturnToHost(ClientConnection& connection, void* buffer, std::uint32_t serial) {
  if (HostReleaseFn release = connection.Host().ReleaseFunction())
    release(connection.Host().LinkId.load(std::memory_order_acquire), serial, buffer);
}

}  // namespace

void RegisterWithHost(ClientConnection& connection) {
  const os::WindowHandle window = os::FindWindowW(SIMBUS_WIDE(SIMBUS_HOST_WINDOW_CLASS), nullptr);
  if (window == nullptr) return;
  HostLinkSide& host = connection.Host();
  if (host.State.load() != HostLinkState::Unlinked) return;
  // A window of that class in another process is not the simulator hosting us.
  std::uint32_t process = 0;
  os::GetWindowThreadProcessId(window, &process);
  if (process != os::GetCurrentProcessId()) return;

  TeardownQuery& query = host.TeardownQueryRecord;
  query = TeardownQuery{};
  query.Size = sizeof(TeardownQuery);
  query.Type = kHostRecordTeardownQuery;
  SendToHost(window, &query);
  host.Teardown = AsFunction<HostTeardownFn>(query.HostTeardown);

  // The pump serves every connection, so only the first one hands it over.
  if (IsOnlyListedConnection(&connection)) {
    DispatchEntry& entry = host.DispatchEntryRecord;
    entry = DispatchEntry{};
    entry.Size = sizeof(DispatchEntry);
    entry.Type = kHostRecordDispatchEntry;
    entry.Dispatch = DispatchEntryAddress();
    SendToHost(window, &entry);
  }
  host.Window = window;
  host.State.store(HostLinkState::HostFound, std::memory_order_release);
  Diagnose("in-process link: the simulator's window is in this process; waiting for the Open reply");
}

void OnOpenReply(ClientConnection& connection, const std::uint8_t* record, std::uint32_t length) {
  if (length != kOpenReplyLength) return;
  std::uint32_t kind, linkId;
  std::memcpy(&kind, record + 8, sizeof kind);
  std::memcpy(&linkId, record + kOpenReplyLinkIdOffset, sizeof linkId);
  if (kind != kOpenReplyKind || linkId == 0) return;
  HostLinkSide& host = connection.Host();
  if (host.LinkId.load(std::memory_order_acquire) != 0 ||
      host.State.load(std::memory_order_acquire) != HostLinkState::HostFound)
    return;
  // A reply queued before the link broke is dispatched after it: the channel
  // has cleared its serial, and a registration under 0 would name no
  // connection the simulator could mean.
  const std::uint32_t serial = connection.ConnectionSerial();
  if (serial == 0) return;

  host.LinkId.store(linkId, std::memory_order_release);
  host.State.store(HostLinkState::Registered, std::memory_order_release);
  RegisterConnection& registration = host.RegisterRecord;
  registration = RegisterConnection{};
  registration.Size = sizeof(RegisterConnection);
  registration.Type = kHostRecordRegisterConnection;
  registration.LinkId = linkId;
  registration.ConnectionSerial = serial;
  registration.AcceptHostFunctions = Address(reinterpret_cast<const void*>(&AcceptHostFunctions));
  registration.DeliverHostRecord = Address(reinterpret_cast<const void*>(&DeliverHostRecord));
  SendToHost(host.Window, &registration);
  Diagnose("in-process link: registered with link id %u", static_cast<unsigned>(linkId));
}

void GiveBackHostBuffer(ClientConnection& connection, void* buffer, std::uint32_t serial) {
  ReturnToHost(connection, buffer, serial);
}

std::uint32_t KVO_CALL AcceptHostFunctions(const HostFunctions* record) {
  if (record == nullptr || record->Size != sizeof(HostFunctions) || record->Type != kHostRecordHostFunctions)
    return 0;
  ClientConnection* connection = AcquireLinked(record->LinkId, record->ConnectionSerial);
  if (connection == nullptr) return 0;
  const HostFunctionTable table{AsFunction<HostAllocateFn>(record->HostAllocate),
                                AsFunction<HostDiscardFn>(record->HostDiscard),
                                AsFunction<HostSendFn>(record->HostSend),
                                AsFunction<HostReleaseFn>(record->HostRelease)};
  // Every request calls the allocation, send and discard functions as they
  // are: a table without one of them is refused, and the link goes on
  // through the channel. A missing release function is never called (a
  // buffer then stays the simulator's, as one delivered before any table).
  const bool usable = table.Allocate && table.Discard && table.Send;
  const std::uint32_t taken = usable && connection->Host().Publish(table) ? 1 : 0;
  if (taken)
    Diagnose("in-process link: the simulator's buffer functions taken; requests go through them");
  else if (!usable)
    Diagnose("in-process link: the simulator handed over a function table without its allocation, send or "
             "discard function; refused");
  connection->Release();
  return taken;
}

void KVO_CALL DeliverHostRecord(std::uint32_t linkId, std::uint32_t serial, std::uint32_t length, void* buffer) {
  ClientConnection* connection = AcquireLinked(linkId, serial);
  if (connection == nullptr) return;  // the buffer stays the simulator's
  // Not queued for lack of memory: the record is lost, but its buffer still
  // goes back.
  if (!connection->QueueHostRecord(static_cast<std::uint8_t*>(buffer), length, serial))
    ReturnToHost(*connection, buffer, serial);
  connection->Release();
}

}  // namespace simbus
