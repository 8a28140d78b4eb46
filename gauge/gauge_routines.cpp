/*
 * Passes the host's calls on to panel services, putting the gauge's first element in front of
 * whatever value came along. Linkage's first gauge and its element list must be set before any
 * routine runs.
 */
#include "gauge/gauge_routines.h"

#include "gauge/module_records.h"

namespace kvo {

namespace {
GaugeElement* CurrentElement() noexcept { return *Linkage.gauges[0]->elementList; }

void ForwardElement(PanelServiceIndex entry) {
  PanelService<ElementService>(entry)(CurrentElement());
}
}  // namespace

void KVO_CALL GaugeRoutine1() { ForwardElement(kServiceRoutine1); }

void KVO_CALL GaugeRoutine2(std::uintptr_t value) {
  // The value is pointer-sized; called through ElementValueService it would lose its upper half in
  // x64.
  PanelService<ElementPointerService>(kServiceRoutine2)(CurrentElement(), value);
}

void KVO_CALL GaugeRoutine3() { ForwardElement(kServiceRoutine3); }
void KVO_CALL GaugeRoutine4() { ForwardElement(kServiceRoutine4); }

void KVO_CALL GaugeRoutine5(std::uint32_t value) {
  PanelService<ElementValueService>(kServiceRoutine5)(CurrentElement(), value);
}

void KVO_CALL GaugeRoutine6() { ForwardElement(kServiceRoutine6); }
void KVO_CALL GaugeRoutine7() { ForwardElement(kServiceRoutine7); }

}  // namespace kvo
