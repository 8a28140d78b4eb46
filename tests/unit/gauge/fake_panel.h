// The gauge host's panel services seen the way the gauge's unit tests ask
// about them: the calls as short texts, the writes as (id, value) pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel_services.h"

namespace fake_panel {

struct Write {
  std::int32_t id;
  double value;
};

// A fresh store in which the variant's two variables are registered, as ids
// 1 and 2, and an empty call log.
void Reset();
inline kvo::PanelServiceTable* Table(int which) { return kvo::host::PanelServices::Instance().Table(which); }
inline const std::vector<kvo::host::ServiceCall>& Calls() { return kvo::host::PanelServices::Instance().Calls(); }
inline void ClearCalls() { kvo::host::PanelServices::Instance().ClearCalls(); }
std::vector<Write> Writes();
// "table:entry:text", text being the name for 47 and 48 and "id=value" for 51.
std::vector<std::string> CallTexts();

}  // namespace fake_panel
