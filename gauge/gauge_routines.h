// The seven gauge routines of the header. Each hands the host's call straight
// back to one host service, with the gauge's element, found afresh at every
// call through Linkage and the header's element list.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

namespace kvo {

void KVO_CALL GaugeRoutine1();
void KVO_CALL GaugeRoutine2(std::uintptr_t value);
void KVO_CALL GaugeRoutine3();
void KVO_CALL GaugeRoutine4();
void KVO_CALL GaugeRoutine5(std::uint32_t value);
void KVO_CALL GaugeRoutine6();
void KVO_CALL GaugeRoutine7();

}  // namespace kvo
