// The three requests the gauge sends after the Open: map a client event to a
// sim event, add it to a notification group, set the group's priority. Each
// is one record reserved in the batch, written in place and flushed at once.
#include <cstring>

#include "simbus/client_connection.h"
#include "simbus/send_batch.h"
#include "simbus/wire_records.h"

namespace simbus {

bool CopyWireName(char (&field)[kWireNameSize], const char* name) {
  if (!name) return true;
  const void* end = std::memchr(name, 0, kWireNameSize);
  if (!end) return false;
  std::memcpy(field, name, static_cast<std::size_t>(static_cast<const char*>(end) - name));
  return true;
}

namespace {

// Reserves a record of type Record; on failure *result holds the answer.
template <class Record>
Record* BeginRequest(SimBusHandle handle, std::uint32_t recordId, SimBusResult* result) {
  auto* connection = static_cast<ClientConnection*>(handle);
  std::uint8_t* at = nullptr;
  switch (ReserveRecord(connection, sizeof(Record), &at)) {
    case ReserveResult::Reserved:
      break;
    case ReserveResult::Broken:
      *result = BrokenLinkResult(*connection);
      return nullptr;
    case ReserveResult::Backlogged:
      *result = kSimBusSendBacklogFull;
      return nullptr;
    default:
      *result = kSimBusFail;
      return nullptr;
  }
  auto* record = reinterpret_cast<Record*>(at);
  record->Header.Size = sizeof(Record);
  record->Header.Version = kRequestVersion;
  record->Header.RecordId = recordId;
  return record;
}

SimBusResult FinishRequest(SimBusHandle handle) {
  // A request answers 0 whatever its flush met: a link that broke answers
  // its status from the next request on.
  static_cast<void>(FlushIfAuto(static_cast<ClientConnection*>(handle)));
  return kSimBusOk;
}

}  // namespace
}  // namespace simbus

using namespace simbus;

extern "C" SimBusResult KVO_CALL SimBus_MapClientEventToSimEvent(SimBusHandle handle, std::uint32_t clientEventId,
                                                                 const char* simEventName) {
  SimBusResult result;
  auto* record = BeginRequest<MapClientEventRecord>(handle, kRecordIdMapClientEvent, &result);
  if (!record) return result;
  record->ClientEventId = clientEventId;
  if (!CopyWireName(record->SimEventName, simEventName)) {
    ReturnRecord(static_cast<ClientConnection*>(handle), reinterpret_cast<std::uint8_t*>(record),
                 sizeof(MapClientEventRecord));
    return kSimBusNameTooLong;
  }
  return FinishRequest(handle);
}

extern "C" SimBusResult KVO_CALL SimBus_AddClientEventToNotificationGroup(SimBusHandle handle, std::uint32_t groupId,
                                                                          std::uint32_t clientEventId,
                                                                          std::int32_t maskable) {
  SimBusResult result;
  auto* record = BeginRequest<AddToGroupRecord>(handle, kRecordIdAddToGroup, &result);
  if (!record) return result;
  record->GroupId = groupId;
  record->ClientEventId = clientEventId;
  record->Maskable = maskable;
  return FinishRequest(handle);
}

extern "C" SimBusResult KVO_CALL SimBus_SetNotificationGroupPriority(SimBusHandle handle, std::uint32_t groupId,
                                                                     std::uint32_t priority) {
  SimBusResult result;
  auto* record = BeginRequest<SetGroupPriorityRecord>(handle, kRecordIdSetGroupPriority, &result);
  if (!record) return result;
  record->GroupId = groupId;
  record->Priority = priority;
  return FinishRequest(handle);
}
