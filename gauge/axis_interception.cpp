#include "gauge/axis_interception.h"

#include <cstdio>
#include <cstring>

#include "gauge/gauge_variant.h"
#include "gauge/lever_state.h"
#include "gauge/simbus_record.h"

namespace kvo {

namespace {
SimBusHandle gSession = nullptr;

void MapToLeverGroup(LeverEvent event, const char* simEventName) {
  SimBus_MapClientEventToSimEvent(gSession, event, simEventName);
  SimBus_AddClientEventToNotificationGroup(gSession, kLeverGroup, event, 1);
}
}  // namespace

SimBusHandle SessionHandle() noexcept { return gSession; }

void KVO_CALL ModuleStart() {
  if (SimBus_Open(&gSession, kApplicationName, nullptr, 0, nullptr, 0) == kSimBusOk) {
    std::fputs(kConnectedBanner, stdout);
    std::fflush(stdout);
  }
  // The rest runs whatever the open answered: on a failed open each call fails
  // harmlessly on the null handle.
  MapToLeverGroup(AllEngines, kGaugeVariant.AxisEventAll);
  MapToLeverGroup(Engine1, kGaugeVariant.AxisEventEngine1);
  MapToLeverGroup(Engine2, kGaugeVariant.AxisEventEngine2);
  SimBus_SetNotificationGroupPriority(gSession, kLeverGroup, kLeverGroupPriority);
  SimBus_CallDispatch(gSession, &OnSimBusRecord, nullptr);
}

void KVO_CALL ModuleStop() { SimBus_Close(gSession); }

void KVO_CALL OnSimBusRecord(void* record, std::uint32_t length, void*) {
  if (record == nullptr || length < sizeof(SimBusRecordHeader)) return;
  SimBusRecordHeader header;
  std::memcpy(&header, record, sizeof header);
  if (header.kind != kRecordKindEvent) return;
  // Dispatch hands on anything that holds a header; an event record too short
  // to carry its id and data is not read past its end.
  if (length < sizeof(SimBusEventRecord)) return;
  SimBusEventRecord event;
  std::memcpy(&event, record, sizeof event);
  switch (event.eventId) {
    case AllEngines:
      Lever(Engine::One).Store(event.data);
      Lever(Engine::Two).Store(event.data);
      break;
    case Engine1:
      Lever(Engine::One).Store(event.data);
      break;
    case Engine2:
      Lever(Engine::Two).Store(event.data);
      break;
    default:
      break;
  }
}

}  // namespace kvo
