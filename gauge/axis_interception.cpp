#include "gauge/axis_interception.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "gauge/gauge_report.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge/lever_state.h"
#include "gauge/simbus_record.h"

namespace kvo {

namespace {
SimBusHandle gSession = nullptr;

// Runs a step that may need memory; when it throws, the step is given up,
// said so if a line can still be written, and the caller carries on.
template <class Step>
void Guarded(const char* what, Step&& step) noexcept {
  const char* failure = nullptr;
  try {
    step();
    return;
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "an error";
  }
  try {
    Report("%s: %s while %s; going on without it", kGaugeVariant.ModuleName, failure, what);
  } catch (...) {
    // Not even that line: nothing more to do.
  }
}

// The event names whose bits are set, comma-separated, into a fixed
// buffer: the start's steps take no memory of their own.
void ListEvents(const LeverLayout& layout, std::uint32_t bits, char (&text)[512]) {
  std::size_t used = 0;
  text[0] = '\0';
  for (int id = 0; id < layout.EventCount; ++id) {
    if (((bits >> id) & 1u) == 0) continue;
    const int n = std::snprintf(text + used, sizeof text - used, "%s%s", used ? ", " : "", layout.Events[id].SimEvent);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text - used) break;
    used += static_cast<std::size_t>(n);
  }
}
static_assert(kMaxLeverEvents <= 32, "one bit per event");
}  // namespace

SimBusHandle SessionHandle() noexcept { return gSession; }

void KVO_CALL ModuleStart() {
  // First, so that a user's log says what ran before anything it did.
  Guarded("reporting the start", [] { ReportStart(kGaugeVariant.ModuleName); });
  Guarded("reading the lever profile", [] {
    if (LoadLeverConfig()) {
      // Slots now name other levers; nothing of the last run is theirs.
      for (int i = 0; i < kMaxLevers; ++i) LeverAt(i).Reset();
      ForgetPublishedLevers();
    }
  });
  const SimBusResult open = SimBus_Open(&gSession, kApplicationName, nullptr, 0, nullptr, 0);
  if (open == kSimBusOk) {
    std::fputs(kConnectedBanner, stdout);
    std::fflush(stdout);
  }
  Guarded("reporting the connection", [open] {
    if (open == kSimBusOk) {
      Report("%s connected to SimBus", kGaugeVariant.ModuleName);
    } else {
      Report("%s not connected: SimBus_Open answered 0x%08X; the simulator keeps its levers",
             kGaugeVariant.ModuleName, static_cast<unsigned>(open));
    }
  });
  // The rest runs whatever the open answered: on a failed open each call fails
  // harmlessly on the null handle.
  const LeverLayout& layout = ActiveLayout();
  std::uint32_t held = 0;
  std::uint32_t refused = 0;
  for (int id = 0; id < layout.EventCount; ++id) {
    const auto clientEvent = static_cast<std::uint32_t>(id);
    const SimBusResult mapped = SimBus_MapClientEventToSimEvent(gSession, clientEvent, layout.Events[id].SimEvent);
    const SimBusResult grouped = SimBus_AddClientEventToNotificationGroup(gSession, kLeverGroup, clientEvent, 1);
    (mapped == kSimBusOk && grouped == kSimBusOk ? held : refused) |= 1u << id;
  }
  const SimBusResult priority = SimBus_SetNotificationGroupPriority(gSession, kLeverGroup, kLeverGroupPriority);
  SimBus_CallDispatch(gSession, &OnSimBusRecord, nullptr);
  if (open != kSimBusOk) return;
  Guarded("reporting the lever events", [&] {
    char names[512];
    ListEvents(layout, held, names);
    if (held != 0 && priority == kSimBusOk) {
      Report("%s holds %s", kGaugeVariant.ModuleName, names);
    } else if (priority != kSimBusOk) {
      Report("%s could not give its lever group priority (0x%08X); the simulator may keep %s",
             kGaugeVariant.ModuleName, static_cast<unsigned>(priority), names);
    }
    if (refused != 0) {
      ListEvents(layout, refused, names);
      Report("%s could not ask for %s", kGaugeVariant.ModuleName, names);
    }
  });
}

void KVO_CALL ModuleStop() {
  const SimBusResult closed = SimBus_Close(gSession);
  if (closed == kSimBusOk)
    Guarded("reporting the stop", [] { Report("%s stopped; the simulator has its levers back", kGaugeVariant.ModuleName); });
}

void ReadSimBusRecord(const void* record, std::uint32_t length, RecordSizeUse use) noexcept {
  if (record == nullptr) return;
  const bool checked = use == RecordSizeUse::Checked;
  if (checked && length < sizeof(SimBusRecordHeader)) return;
  SimBusRecordHeader header;
  std::memcpy(&header, record, sizeof header);
  if (header.kind != kRecordKindEvent) return;
  // An event record too short to carry its id and data is not read past its
  // end, where the length can be trusted to say so.
  if (checked && length < sizeof(SimBusEventRecord)) return;
  SimBusEventRecord event;
  std::memcpy(&event, record, sizeof event);
  const LeverLayout& layout = ActiveLayout();
  if (event.eventId >= static_cast<std::uint32_t>(layout.EventCount)) return;
  const std::uint32_t levers = layout.Events[event.eventId].Levers;
  for (int slot = 0; slot < layout.LeverCount; ++slot) {
    if ((levers >> slot) & 1u) LeverAt(slot).Store(event.data);
  }
}

void KVO_CALL OnSimBusRecord(void* record, std::uint32_t length, void*) {
  ReadSimBusRecord(record, length, kRecordSizeUse);
}

}  // namespace kvo
