// Test definitions of the six SimBus operations: each call is logged in a
// readable form, Open answers a chosen result, and records handed to Deliver
// reach the dispatch procedure the gauge registered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simbus/simbus_api.h"

namespace fake_simbus {

// Forgets every call and the registered procedure; SimBus_Open will answer
// openResult (and leave the handle null unless it is 0).
void Reset(SimBusResult openResult = kSimBusOk);

// Calls in order, e.g. "Map(session,1,AXIS_THROTTLE1_SET)"; the handle reads
// "session" for the one Open gave out and "null" for none.
const std::vector<std::string>& Calls();

// Hands a record to the registered procedure; false if none is registered.
bool Deliver(const void* record, std::uint32_t length);
bool DeliverEvent(std::uint32_t eventId, std::int32_t data, std::uint32_t kind = 4,
                  std::uint32_t groupId = 0);

}  // namespace fake_simbus
