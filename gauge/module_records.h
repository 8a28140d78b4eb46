// The module's export records (ImportTable, Linkage) and the gauge they
// declare, plus the one way the gauge reaches the host's services.
#pragma once

#include "gauge/host_records.h"

extern "C" {
extern kvo::ImportTableRecord ImportTable;
extern kvo::LinkageRecord Linkage;
}

namespace kvo {

// The identity every deliverable presents.
inline constexpr GaugeGuid kGaugeGuid{
    0x04D71288, 0x35C1, 0x4F3B, {0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}};

// The host may replace its table at any time, so it is read at every use.
template <class Service>
Service PanelService(PanelServiceIndex entry) noexcept {
  return reinterpret_cast<Service>(ImportTable.entries[0].table->entries[entry]);
}

}  // namespace kvo
