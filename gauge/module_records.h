// The module's export records (ImportTable, Linkage) and the gauge they
// declare, plus the one way the gauge reaches the host's services.
#pragma once

#include "gauge/host_records.h"

extern "C" {
extern kvo::ImportTableRecord ImportTable;
extern kvo::LinkageRecord Linkage;
}

namespace kvo {

// The host may replace its table at any time, so it is read at every use.
template <class Service>
Service PanelService(PanelServiceIndex entry) noexcept {
  return reinterpret_cast<Service>(ImportTable.entries[0].table->entries[entry]);
}

}  // namespace kvo
