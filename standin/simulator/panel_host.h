// A gauge hosted by the simulator's panel: the gauge host's loading and
// callbacks, with every frame first giving the in-process link its turn
// (records delivered, the client's pump called). Without a link, or before a
// client registers its pump, a SimBus.dll loaded into the process (the
// simulator's own library, as the 32-bit gauges bind it) is pumped through
// its export instead. One gauge per process: the variable store is the
// process's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gauge_host.h"
#include "in_process_link.h"

namespace simstandin {

class PanelHost {
 public:
  explicit PanelHost(InProcessLink* link = nullptr);  // null: no link in this process
  ~PanelHost();  // Unload()

  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // Forgets the variables of an earlier gauge, then loads and checks.
  bool Load(const std::string& dll_path);
  const std::string& Error() const { return host_.Error(); }
  // ModuleStart, then the panel's initialisation (code 4).
  void Start();
  // One panel frame: the link (or the library's pump), then code 6.
  void Frame();
  // ModuleStop; the link stops delivering.
  void Stop();
  void Unload();

  bool Started() const { return host_.Started(); }
  std::uint64_t Frames() const { return frames_; }
  // Whether the last frame ran a pump, and whose.
  bool PumpedByLink() const { return pumped_by_link_; }
  bool PumpedByLibrary() const { return pumped_by_library_; }
  bool HasLibraryPump() const { return library_pump_ != nullptr; }

  std::optional<double> Variable(std::string_view name) const;
  std::uint64_t Writes(std::string_view name) const;
  std::vector<std::pair<std::string, double>> Variables() const;

 private:
  InProcessLink* link_;
  kvo::host::GaugeHost host_;
  DispatchEntryFn library_pump_ = nullptr;
  std::uint64_t frames_ = 0;
  bool pumped_by_link_ = false;
  bool pumped_by_library_ = false;
};

}  // namespace simstandin
