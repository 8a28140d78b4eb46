#include "simhost_gauge.h"

#include <windows.h>

#include <atomic>
#include <string_view>
#include <cstdio>
#include <thread>
#include <vector>

#include "gauge_process.h"
#include "host_window.h"
#include "in_process_link.h"
#include "panel_host.h"
#include "panel_services.h"

namespace simstandin {
namespace {

std::wstring ThisProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

// The events a gauge of `levers` takes: the one for all engines and each
// lever's own.
std::vector<const char*> LeverEvents(const LeverSet& levers) {
  std::vector<const char*> events;
  const auto listed = [&](const char* e) {
    for (const char* x : events)
      if (std::string_view(x) == e) return true;
    return false;
  };
  for (std::size_t n = 0; n < levers.Count(); ++n) {
    if (!listed(levers.AllOf(n))) events.push_back(levers.AllOf(n));
    events.push_back(levers.axis[n]);
  }
  return events;
}

bool AllHeld(SimWorld& world, const LeverSet& levers) {
  for (const char* e : LeverEvents(levers)) {
    if (!world.IsMasked(e)) return false;
  }
  return true;
}

bool NoneHeld(SimWorld& world, const LeverSet& levers) {
  for (const char* e : LeverEvents(levers)) {
    if (world.IsMasked(e)) return false;
  }
  return true;
}

}  // namespace

bool RowsOnlyHides(const std::string& line) {
  for (const char* kept : {"pilot ", "columns: ", "gauge holds ", "gauge stopped", "gauge: error", "note: ", "error",
                           "expired"}) {
    if (line.rfind(kept, 0) == 0) return false;
  }
  return true;
}

int RunHostedPilot(SimServer& server, const HostedRunOptions& options, const LogFn& out) {
  SimWorld& world = server.World();
  const LeverSet& levers = *options.levers;
  InProcessLink link(world, out);
  HostWindow window([&link](void* record) { link.OnRecord(record); });
  if (options.window && !window.Create()) {
    out("error window " + std::to_string(GetLastError()));
    return 1;
  }
  // The simulator's own levers start at rest, so that a held lever shows.
  for (const char* axis : LeverEvents(levers)) world.MoveAxis(axis, 0);
  PanelHost panel(&link);
  GaugeProcess child;
  VariableReader variables;
  if (options.out_of_process) {
    if (!child.Start(ThisProgram(), options.dll, [&out](const std::string& l) {
          // Variables show in the pilot's lines.
          if (l.rfind("variable ", 0) != 0) out("gauge: " + l);
          if (l == "gauge started pump=none") {
            out("note: no pump runs in the gauge's process, so its client's records wait "
                "there and its variables keep their registered values");
          }
        })) {
      out("error gauge-process " + std::to_string(GetLastError()));
      return 1;
    }
    variables = [&child](const std::string& name) -> std::optional<VariableReading> {
      const auto value = child.Variable(name);
      if (!value) return std::nullopt;
      return VariableReading{*value, child.Writes(name)};
    };
  } else {
    if (!panel.Load(options.dll)) {
      out("error " + panel.Error());
      return 1;
    }
    panel.Start();
    std::fputs("\n", stdout);  // ends the gauge's banner line
    std::fflush(stdout);
    variables = [&panel](const std::string& name) -> std::optional<VariableReading> {
      const auto value = panel.Variable(name);
      if (!value) return std::nullopt;
      return VariableReading{*value, panel.Writes(name)};
    };
  }
  auto frame = [&] {
    panel.Frame();  // nothing when the gauge is elsewhere
    HostWindow::WaitServing(options.frame_ms);
  };

  int status = 0;
  const ULONGLONG wait_until = GetTickCount64() + 15000;
  while (!AllHeld(world, levers) && GetTickCount64() < wait_until) frame();
  if (!AllHeld(world, levers)) {
    out("error the gauge did not take the lever events");
    status = 1;
  } else {
    std::string held = "gauge holds";
    for (const char* e : LeverEvents(levers)) held += std::string(" ") + e;
    out(held + (options.out_of_process ? " (second process)" : " (in process)"));
    Pilot pilot(world, levers, PilotSchedule(levers, options.seconds), variables, out, options.values);
    out(pilot.Legend());
    const ULONGLONG start = GetTickCount64();
    while (!pilot.Done()) {
      const auto elapsed = static_cast<std::uint32_t>(GetTickCount64() - start);
      if (!pilot.MoveDue(elapsed)) {
        frame();
        continue;
      }
      // The row comes after the frame that published what the gauge made of
      // these moves (in a second process, after its line about the write
      // came back); a gauge that never publishes shows in the row. The bound
      // is generous: on a loaded machine a frame may take seconds, and a
      // row printed before its write would not be the gauge's answer.
      const ULONGLONG give_up = GetTickCount64() + 30000;
      do frame();
      while (!pilot.Published() && GetTickCount64() < give_up);
      char label[32];
      std::snprintf(label, sizeof label, "t=%u.%02us", elapsed / 1000, elapsed % 1000 / 10);
      pilot.PrintStatus(label);
    }
  }

  if (options.out_of_process) {
    const int code = child.Stop();
    if (code != 0) status = 1;
  } else {
    panel.Stop();
  }
  out("gauge stopped");
  if (!world.WaitUntil([&] { return NoneHeld(world, levers); }, std::chrono::milliseconds(5000))) {
    out("error the lever events are still held");
    status = 1;
  } else {
    Pilot after(world, levers, {}, variables, out, options.values);
    for (std::size_t n = 0; n < levers.Count(); ++n) after.Move(levers.axis[n], n % 2 == 0 ? 8192 : -8192);
    after.PrintStatus("released");
  }
  panel.Unload();
  const LinkStats s = link.Stats();
  out("link commands=" + std::to_string(window.LinkCommands()) + " registrations=" +
      std::to_string(s.registrations) + " accepted=" + std::to_string(s.accepted) +
      " sends=" + std::to_string(s.sends) + " deliveries=" + std::to_string(s.deliveries) +
      " releases=" + std::to_string(s.releases) + " pumps=" + std::to_string(s.pumps) +
      " teardowns=" + std::to_string(s.teardowns) + " outstanding=" +
      std::to_string(s.allocated_outstanding + s.delivered_outstanding));
  return status;
}

int RunGaugeProcess(const std::string& dll, std::uint32_t frame_ms, const LogFn& out) {
  auto& services = kvo::host::PanelServices::Instance();
  PanelHost panel(nullptr);
  if (!panel.Load(dll)) {
    out("error " + panel.Error());
    return 1;
  }
  // Every write, changed or not, so that the parent sees each publication.
  services.OnWrite([&out, &services](const std::string& name, double value) {
    out(VariableLine(name, value, services.Writes(name)));
  });
  // The parent ends us by closing our input.
  std::atomic<bool> stop{false};
  std::thread input([&stop] {
    char buffer[256];
    DWORD got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    stop = true;
  });
  panel.Start();
  std::fputs("\n", stdout);
  std::fflush(stdout);
  // Each variable as registered, before any write changes it.
  for (const auto& [name, value] : panel.Variables()) out(VariableLine(name, value, services.Writes(name)));
  out(std::string("gauge started pump=") + (panel.HasLibraryPump() ? "library" : "none"));
  while (!stop) {
    panel.Frame();
    Sleep(frame_ms);
  }
  input.join();
  panel.Stop();
  out("gauge stopped");
  panel.Unload();
  return 0;
}

}  // namespace simstandin
