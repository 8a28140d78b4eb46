// Hosts one gauge DLL of this process's bitness the way a panel does: loads
// it, checks its export records, stores a panel-service table in its
// ImportTable, calls ModuleStart, sends code 4 once and code 6 on every panel
// update, calls ModuleStop and unloads it. Windows only; the services and the
// variable store behind the table are PanelServices (process-wide).
//
//   GaugeHost host;
//   if (!host.Load("x86/KVOThr.dll")) fail(host.Error());
//   host.Start();          // table 0 into ImportTable, then ModuleStart
//   host.Init();           // code 4
//   host.Step();           // code 6, once per panel update
//   host.Stop();           // ModuleStop
//   host.Unload();         // also done by the destructor
//
// Several GaugeHost objects may be alive at once, one per loaded DLL.
#pragma once

#include <cstdint>
#include <string>

#include "gauge/host_records.h"
#include "panel_services.h"

namespace kvo::host {

class GaugeHost {
 public:
  GaugeHost() = default;
  ~GaugeHost();
  GaugeHost(const GaugeHost&) = delete;
  GaugeHost& operator=(const GaugeHost&) = delete;

  // False with Error() set if the DLL does not load or its records are not
  // those of a gauge module.
  bool Load(const std::string& dllPath);
  // Stores table `which` of PanelServices in ImportTable, then ModuleStart.
  void Start(int which = 0);
  // Stores a table in ImportTable without calling anything, as a host may at
  // any time.
  void UseTable(int which);
  void Init();
  void Step();
  // ModuleStop, once per Start.
  void Stop();
  // Stop if started, then FreeLibrary.
  void Unload();

  bool Loaded() const { return module_ != nullptr; }
  bool Started() const { return started_; }
  std::uint64_t Steps() const { return steps_; }
  const std::string& Error() const { return error_; }

  // The loaded module's records, null before Load.
  kvo::ImportTableRecord* Imports() const { return imports_; }
  kvo::LinkageRecord* Linkage() const { return linkage_; }
  kvo::GaugeHeader* Header() const;
  void* Module() const { return module_; }

 private:
  void Callback(std::uint32_t code);

  void* module_ = nullptr;
  kvo::ImportTableRecord* imports_ = nullptr;
  kvo::LinkageRecord* linkage_ = nullptr;
  bool started_ = false;
  std::uint64_t steps_ = 0;
  std::string error_;
};

}  // namespace kvo::host
