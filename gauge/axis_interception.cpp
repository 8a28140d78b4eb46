#include "gauge/axis_interception.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gauge/gauge_report.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge/lever_state.h"
#include "gauge/simbus_record.h"

namespace kvo {

namespace {
SimBusHandle gSession = nullptr;

// The events whose requests both answered 0, for the report.
std::string MapLeverEvents(const LeverLayout& layout, std::string& refused) {
  std::string held;
  for (int id = 0; id < layout.EventCount; ++id) {
    const char* name = layout.Events[id].SimEvent;
    const SimBusResult mapped = SimBus_MapClientEventToSimEvent(gSession, static_cast<std::uint32_t>(id), name);
    const SimBusResult grouped =
        SimBus_AddClientEventToNotificationGroup(gSession, kLeverGroup, static_cast<std::uint32_t>(id), 1);
    std::string& list = mapped == kSimBusOk && grouped == kSimBusOk ? held : refused;
    if (!list.empty()) list += ", ";
    list += name;
  }
  return held;
}
}  // namespace

SimBusHandle SessionHandle() noexcept { return gSession; }

void KVO_CALL ModuleStart() {
  // First, so that a user's log says what ran before anything it did.
  ReportStart(kGaugeVariant.ModuleName);
  if (LoadLeverConfig()) {
    // Slots now name other levers; nothing of the last run is theirs.
    for (int i = 0; i < kMaxLevers; ++i) LeverAt(i).Reset();
    ForgetPublishedLevers();
  }
  const SimBusResult open = SimBus_Open(&gSession, kApplicationName, nullptr, 0, nullptr, 0);
  if (open == kSimBusOk) {
    std::fputs(kConnectedBanner, stdout);
    std::fflush(stdout);
    Report("%s connected to SimBus", kGaugeVariant.ModuleName);
  } else {
    Report("%s not connected: SimBus_Open answered 0x%08X; the simulator keeps its levers",
           kGaugeVariant.ModuleName, static_cast<unsigned>(open));
  }
  // The rest runs whatever the open answered: on a failed open each call fails
  // harmlessly on the null handle.
  std::string refused;
  const std::string held = MapLeverEvents(ActiveLayout(), refused);
  const SimBusResult priority = SimBus_SetNotificationGroupPriority(gSession, kLeverGroup, kLeverGroupPriority);
  SimBus_CallDispatch(gSession, &OnSimBusRecord, nullptr);
  if (open != kSimBusOk) return;
  if (!held.empty() && priority == kSimBusOk) {
    Report("%s holds %s", kGaugeVariant.ModuleName, held.c_str());
  } else if (priority != kSimBusOk) {
    Report("%s could not give its lever group priority (0x%08X); the simulator may keep %s",
           kGaugeVariant.ModuleName, static_cast<unsigned>(priority), held.c_str());
  }
  if (!refused.empty()) Report("%s could not ask for %s", kGaugeVariant.ModuleName, refused.c_str());
}

void KVO_CALL ModuleStop() {
  const SimBusResult closed = SimBus_Close(gSession);
  if (closed == kSimBusOk) Report("%s stopped; the simulator has its levers back", kGaugeVariant.ModuleName);
}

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
  const LeverLayout& layout = ActiveLayout();
  if (event.eventId >= static_cast<std::uint32_t>(layout.EventCount)) return;
  const std::uint32_t levers = layout.Events[event.eventId].Levers;
  for (int slot = 0; slot < layout.LeverCount; ++slot) {
    if ((levers >> slot) & 1u) LeverAt(slot).Store(event.data);
  }
}

}  // namespace kvo
