// A script of SimBus records to hand a gauge at given panel steps: the lever
// movements of a demo or a test. One delivery a line:
//   <step> event <client event id> <data> [<group id>]   an event record
//   <step> record <word> <word> ...                       any record, 32-bit words
// Numbers are decimal or 0x-hexadecimal; '#' starts a comment. Deliveries of
// one step go in the order written, before that step's panel update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvo::host {

struct ScriptedDelivery {
  std::uint64_t step = 0;
  std::vector<std::uint8_t> bytes;
  // For an event line, its client event id and data; nothing for a record.
  std::optional<std::uint32_t> event_id;
  std::int32_t event_data = 0;
};

struct DeliveryScript {
  std::vector<ScriptedDelivery> deliveries;  // in order of step, stable
  std::string error;                         // "line N: ..." when parsing failed

  static DeliveryScript Parse(const std::string& text);
  // The deliveries due at a step.
  std::vector<const ScriptedDelivery*> At(std::uint64_t step) const;
  std::uint64_t LastStep() const;
};

}  // namespace kvo::host
