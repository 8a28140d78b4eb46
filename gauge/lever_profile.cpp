#include "gauge/lever_profile.h"

namespace kvo {

namespace {
constexpr std::int32_t kRawOffset = 0x3FFF;
constexpr double kRawPerPercent = 327.66;
}  // namespace

double LeverPercent(std::int32_t raw) noexcept {
  // 32-bit two's-complement sum, as the axis value is defined; no clamping.
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) +
                                             static_cast<std::uint32_t>(kRawOffset));
  return static_cast<double>(sum) / kRawPerPercent;
}

}  // namespace kvo
// WIP-STUB
namespace kvo {
ParsedProfile ParseLeverProfile(std::string_view) { return {}; }
double ConvertLever(std::int32_t raw, const LeverCalibration&) noexcept { return LeverPercent(raw); }
const char* LeverKindName(LeverKind kind) noexcept { return kind == LeverKind::Throttle ? "throttle" : kind == LeverKind::Propeller ? "propeller" : "mixture"; }
}
