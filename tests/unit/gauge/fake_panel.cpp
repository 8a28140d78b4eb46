/*
 * Fills the host's one PanelServices store with the built variant's variables and turns its call
 * log into shapes a test can compare. Writes and CallTexts copy from the log, so ClearCalls does
 * not touch their earlier results.
 */
#include "fake_panel.h"

#include "expected_variant.h"

namespace fake_panel {

using kvo::host::PanelServices;

void Reset() {
  auto& p = PanelServices::Instance();
  p.Reset();
  // The order matters: ids are given out from 1.
  p.Register(Expected().variable[0]);
  p.Register(Expected().variable[1]);
}

std::vector<Write> Writes() {
  std::vector<Write> out;
  for (const auto& c : Calls()) {
    if (c.entry == kvo::kServiceSetVariable) out.push_back({c.id, c.value});
  }
  return out;
}

std::vector<std::string> CallTexts() {
  std::vector<std::string> out;
  for (const auto& c : Calls()) {
    std::string text = c.name;
    if (c.entry == kvo::kServiceSetVariable) text = std::to_string(c.id) + "=" + kvo::host::ValueText(c.value);
    out.push_back(std::to_string(c.table) + ":" + std::to_string(c.entry) + ":" + text);
  }
  return out;
}

}  // namespace fake_panel
