#include "gauge/lever_publication.h"

#include "gauge/gauge_variant.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"

namespace kvo {

namespace {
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
