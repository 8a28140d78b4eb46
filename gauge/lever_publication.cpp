#include "gauge/lever_publication.h"

#include <array>
#include <optional>

#include "gauge/lever_config.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"

namespace kvo {

namespace {
// The last raw value published per slot (panel thread only), so that a new
// calibration shows at once on a lever that is not moving.
std::array<std::optional<std::int32_t>, kMaxLevers> gPublished;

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
  if (raw) PanelService<SetVariableService>(kServiceSetVariable)(id, ConvertLever(*raw, CalibrationOf(slot)));
}
}  // namespace

void ForgetPublishedLevers() noexcept { gPublished = {}; }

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
      break;
    }
    default:
      break;
  }
}

}  // namespace kvo
