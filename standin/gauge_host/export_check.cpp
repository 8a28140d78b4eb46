/*
 * Tests a gauge module's two export records from the outside in and returns a sentence for the
 * first mismatch, or an empty string. The order matters: each pointer is tested for null before a
 * later test reads through it.
 */
#include "export_check.h"

namespace kvo::host {

std::string CheckExportRecords(const ImportTableRecord* imports, const LinkageRecord* linkage) {
  if (imports == nullptr) return "no ImportTable export";
  if (linkage == nullptr) return "no Linkage export";
  if (imports->entries[0].id != kImportPanelServices) return "ImportTable entry 0 is not the panel-service slot";
  // Exactly one import is accepted, because GaugeHost fills in entry 0 and no other.
  if (imports->entries[1].id != 0 || imports->entries[1].table != nullptr) return "ImportTable is not terminated after entry 0";
  if (linkage->moduleId != kLinkageModuleId) return "Linkage has an unknown module identifier";
  if (linkage->interfaceVersion != kLinkageInterfaceVersion) return "Linkage has an unknown interface version";
  if (linkage->moduleStart == nullptr || linkage->moduleStop == nullptr) return "Linkage lacks a start or stop routine";
  const GaugeHeader* header = linkage->gauges[0];
  if (header == nullptr) return "Linkage declares no gauge";
  if (linkage->gauges[1] != nullptr) return "Linkage's gauge table is not terminated after one gauge";
  if (header->headerVersion != kGaugeHeaderVersion) return "gauge header has an unknown version";
  if (header->name == nullptr) return "gauge header has no name";
  if (header->callback == nullptr) return "gauge header has no callback";
  // The || stops at a null list before it is dereferenced; only the first element is looked at.
  if (header->elementList == nullptr || *header->elementList == nullptr) return "gauge header has no element";
  return {};
}

}  // namespace kvo::host
