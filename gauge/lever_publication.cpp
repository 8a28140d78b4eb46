#include "gauge/lever_publication.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "gauge/gauge_platform.h"
#include "gauge/gauge_report.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_config.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"

namespace kvo {

namespace {
// The last raw value published per slot (panel thread only), so that a new
// calibration shows at once on a lever that is not moving.
std::array<std::optional<std::int32_t>, kMaxLevers> gPublished;

// The trace (panel thread only): per slot, the latest input published since
// the last trace lines and the value it gave, and the input those lines
// showed, so that a lever held still writes nothing.
struct TraceEntry {
  std::int32_t Raw = 0;
  double Value = 0;
};
std::array<std::optional<TraceEntry>, kMaxLevers> gMoved;
std::array<std::optional<std::int32_t>, kMaxLevers> gTraced;
std::uint64_t gLastTrace = 0;
bool gEverTraced = false;

void RegisterVariable(const char* name) {
  PanelService<VariableNameService>(kServiceRegisterVariable)(name);
}

void PublishPending(int slot, bool recalibrated) {
  // The id is used as the host returns it, and looked up whether or not a
  // value waits.
  const std::int32_t id = PanelService<VariableNameService>(kServiceLookupVariable)(ActiveLayout().Levers[slot].Variable);
  std::optional<std::int32_t> raw = LeverAt(slot).Claim();
  if (raw) {
    gPublished[slot] = raw;
  } else if (recalibrated) {
    raw = gPublished[slot];
  }
  if (!raw) return;
  const double value = ConvertLever(*raw, CalibrationOf(slot));
  PanelService<SetVariableService>(kServiceSetVariable)(id, value);
  if (!TraceLevers() || recalibrated) return;
  // Back where the last trace line showed it: nothing to say any more.
  if (gTraced[slot] == raw) {
    gMoved[slot].reset();
  } else {
    gMoved[slot] = TraceEntry{*raw, value};
  }
}

// One line per lever that moved, at most every kTraceIntervalMs, so that a
// lever swept end to end shows its inputs without flooding the output.
void TraceMovedLevers() {
  if (!TraceLevers()) return;
  const std::uint64_t now = platform::MonotonicMs();
  if (gEverTraced && now - gLastTrace < kTraceIntervalMs) return;
  const LeverLayout& layout = ActiveLayout();
  bool wrote = false;
  for (int slot = 0; slot < layout.LeverCount; ++slot) {
    if (!gMoved[slot]) continue;
    char value[32];
    const auto end = std::to_chars(value, value + sizeof value - 1, gMoved[slot]->Value).ptr;
    *end = '\0';
    const LeverSlot& lever = layout.Levers[slot];
    Report("%s trace: %s axis=%d %s=%s", kGaugeVariant.ModuleName, LeverName(lever.Kind, lever.Engine).c_str(),
           static_cast<int>(gMoved[slot]->Raw), lever.Variable, value);
    gTraced[slot] = gMoved[slot]->Raw;
    gMoved[slot].reset();
    wrote = true;
  }
  if (wrote) {
    gLastTrace = now;
    gEverTraced = true;
  }
}
}  // namespace

void ForgetPublishedLevers() noexcept {
  gPublished = {};
  gMoved = {};
  gTraced = {};
}

void KVO_CALL OnPanelService(GaugeHeader*, std::uint32_t code, std::uintptr_t) {
  const LeverLayout& layout = ActiveLayout();
  switch (code) {
    case kPanelInit:
      for (int slot = 0; slot < layout.LeverCount; ++slot) RegisterVariable(layout.Levers[slot].Variable);
      break;
    case kPanelPreUpdate: {
      // The host's callback: nothing thrown may reach it. A profile that
      // cannot be looked at for want of memory leaves the calibration as
      // it was, and the levers are published all the same.
      bool recalibrated = false;
      try {
        recalibrated = PollLeverConfig();
      } catch (...) {
      }
      for (int slot = 0; slot < layout.LeverCount; ++slot) PublishPending(slot, recalibrated);
      TraceMovedLevers();
      break;
    }
    default:
      break;
  }
}

}  // namespace kvo
