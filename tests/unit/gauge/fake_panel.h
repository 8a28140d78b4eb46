// Two fake panel-service tables for the gauge's unit tests. Every entry the
// gauge may call logs itself with the table it belongs to, so a test can see
// which table a call went through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gauge/host_records.h"

namespace fake_panel {

struct Call {
  int table;  // 0 or 1
  int entry;
  std::string text;  // name for 47/48, element and argument otherwise
  std::uintptr_t element = 0;
  std::uint64_t argument = 0;
};

struct Write {
  std::int32_t id;
  double value;
};

// Clears logs and ids; Lookup answers ids[name], or -1 for an unknown name.
void Reset();
kvo::PanelServiceTable* Table(int which);
std::vector<Call>& Calls();
std::vector<Write>& Writes();
std::map<std::string, std::int32_t>& Ids();

// The calls reduced to "table:entry:text", the easiest form to compare.
std::vector<std::string> CallTexts();

}  // namespace fake_panel
