/*
 * Takes one gauge from loading through its frames to unloading and settles, frame by frame, which
 * pump runs. Load looks up the pump that SimBus.dll exports; Frame turns to it only when the link
 * did not pump, and steps the gauge after that. Start needs a loaded gauge, and Frame and Stop a
 * started one; otherwise they do nothing.
 */
#include "panel_host.h"

#include <windows.h>

#include "panel_services.h"

namespace simstandin {

PanelHost::PanelHost(InProcessLink* link) : link_(link) {}

PanelHost::~PanelHost() { Unload(); }

bool PanelHost::Load(const std::string& dll_path) {
  // Clears the library pump as well, so a failed load leaves none from the gauge before.
  Unload();
  auto& panel = kvo::host::PanelServices::Instance();
  panel.Reset();
  if (!host_.Load(dll_path)) return false;
  // Found only when the gauge bound a SimBus.dll of its own bitness.
  if (HMODULE library = GetModuleHandleA("SimBus.dll")) {
    library_pump_ = reinterpret_cast<DispatchEntryFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "SimBus_CallDispatch")));
  }
  return true;
}

void PanelHost::Start() {
  if (!host_.Loaded() || host_.Started()) return;
  frames_ = 0;
  host_.Start();
  host_.Init();
}

void PanelHost::Frame() {
  if (!host_.Started()) return;
  pumped_by_link_ = link_ && link_->Frame();
  pumped_by_library_ = false;
  if (!pumped_by_link_ && library_pump_) {
    library_pump_(nullptr, reinterpret_cast<void*>(kPumpProcedureMarker),
                  reinterpret_cast<void*>(kPumpContextMarker));
    pumped_by_library_ = true;
  }
  host_.Step();
  ++frames_;
}

void PanelHost::Stop() {
  if (!host_.Started()) return;
  host_.Stop();
  if (link_) link_->EndAll();
}

void PanelHost::Unload() {
  Stop();
  host_.Unload();
  // The pointer leads into SimBus.dll, which may leave the process with the gauge that bound it.
  library_pump_ = nullptr;
}

std::optional<double> PanelHost::Variable(std::string_view name) const {
  return kvo::host::PanelServices::Instance().Value(name);
}

std::uint64_t PanelHost::Writes(std::string_view name) const {
  return kvo::host::PanelServices::Instance().Writes(name);
}

std::vector<std::pair<std::string, double>> PanelHost::Variables() const {
  std::vector<std::pair<std::string, double>> out;
  const auto& panel = kvo::host::PanelServices::Instance();
  for (const auto& name : panel.Names()) out.emplace_back(name, *panel.Value(name));
  return out;
}

}  // namespace simstandin
