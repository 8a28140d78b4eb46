/*
 * Drives one gauge DLL from loading to unloading. Load keeps the module's export records only once
 * they pass CheckExportRecords, and the other methods reach the gauge through those records.
 * Start, Stop and Unload use started_ to pair each moduleStart with one moduleStop.
 */
#include "gauge_host.h"

#include <windows.h>

#include "export_check.h"

namespace kvo::host {

GaugeHost::~GaugeHost() { Unload(); }

bool GaugeHost::Load(const std::string& dllPath) {
  Unload();
  error_.clear();
  HMODULE module = LoadLibraryA(dllPath.c_str());
  if (module == nullptr) {
    error_ = "cannot load " + dllPath + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Both records lie inside the DLL's image, so the pointers die with FreeLibrary; Unload nulls
  // them for that reason.
  auto* imports = reinterpret_cast<ImportTableRecord*>(GetProcAddress(module, "ImportTable"));
  auto* linkage = reinterpret_cast<LinkageRecord*>(GetProcAddress(module, "Linkage"));
  if (std::string why = CheckExportRecords(imports, linkage); !why.empty()) {
    error_ = dllPath + ": " + why;
    FreeLibrary(module);
    return false;
  }
  module_ = module;
  imports_ = imports;
  linkage_ = linkage;
  steps_ = 0;
  return true;
}

GaugeHeader* GaugeHost::Header() const { return linkage_ ? linkage_->gauges[0] : nullptr; }

void GaugeHost::UseTable(int which) {
  if (imports_) imports_->entries[0].table = PanelServices::Instance().Table(which);
}

void GaugeHost::Start(int which) {
  if (!linkage_ || started_) return;
  // The table goes in first so that moduleStart can already call panel services.
  UseTable(which);
  started_ = true;
  linkage_->moduleStart();
}

void GaugeHost::Callback(std::uint32_t code) {
  if (GaugeHeader* header = Header()) {
    const PanelServiceCallback callback = header->callback;
    callback(header, code, 0);
  }
}

void GaugeHost::Init() { Callback(kPanelInit); }

void GaugeHost::Step() {
  Callback(kPanelPreUpdate);
  ++steps_;
}

void GaugeHost::Stop() {
  if (!started_) return;
  // Cleared before the call, so a Stop made from within moduleStop returns at once.
  started_ = false;
  linkage_->moduleStop();
}

void GaugeHost::Unload() {
  // moduleStop is code in the DLL and has to run before FreeLibrary.
  Stop();
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
  module_ = nullptr;
  imports_ = nullptr;
  linkage_ = nullptr;
}

}  // namespace kvo::host
