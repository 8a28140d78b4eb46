#include "gauge/lever_publication.h"

#include "gauge/gauge_variant.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"

namespace kvo {

namespace {
constexpr std::int32_t kRawOffset = 0x3FFF;
constexpr double kRawPerPercent = 327.66;

void RegisterVariable(const char* name) {
  PanelService<VariableNameService>(kServiceRegisterVariable)(name);
}

void PublishPending(const char* name, Engine engine) {
  // The id is used as the host returns it, and looked up whether or not a
  // value waits.
  const std::int32_t id = PanelService<VariableNameService>(kServiceLookupVariable)(name);
  if (const auto raw = Lever(engine).Claim()) {
    PanelService<SetVariableService>(kServiceSetVariable)(id, LeverPercent(*raw));
  }
}
}  // namespace

double LeverPercent(std::int32_t raw) noexcept {
  // 32-bit two's-complement sum, as the axis value is defined; no clamping.
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) +
                                             static_cast<std::uint32_t>(kRawOffset));
  return static_cast<double>(sum) / kRawPerPercent;
}

void KVO_CALL OnPanelService(GaugeHeader*, std::uint32_t code, std::uintptr_t) {
  switch (code) {
    case kPanelInit:
      RegisterVariable(kGaugeVariant.Variable1);
      RegisterVariable(kGaugeVariant.Variable2);
      break;
    case kPanelPreUpdate:
      PublishPending(kGaugeVariant.Variable1, Engine::One);
      PublishPending(kGaugeVariant.Variable2, Engine::Two);
      break;
    default:
      break;
  }
}

}  // namespace kvo
