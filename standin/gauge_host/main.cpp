// gauge_host: runs one gauge DLL as a panel would, for demos and tests.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "delivery_script.h"
#include "gauge_host.h"
#include "panel_services.h"
#include "recorder_link.h"

namespace {

const char kUsage[] =
    "usage: gauge_host [options] GAUGE.dll\n"
    "  --steps N      panel updates to run (default 20, or one past the script's last step)\n"
    "  --rate HZ      panel updates per second (default 18; 0 runs them back to back)\n"
    "  --print        print each named variable when it changes\n"
    "  --rows         after each panel update that got event records, one row: each\n"
    "                 lever's last axis input and its variable as that update left it\n"
    "                 (event id 0 drives every lever, id N lever N), per cent with one\n"
    "                 decimal; without --print, nothing else but errors\n"
    "  --exact        rows show each variable's full double\n"
    "  --script FILE  hand the records of FILE to the gauge through the recording\n"
    "                 SimBus.dll, at the steps FILE names\n";

// Decimal only. The end == text test rejects an empty argument, and "-1" fails the range test
// because strtoull wraps it to 18446744073709551615. On failure out keeps its value.
bool ParseCount(const char* text, unsigned long long max, unsigned long long& out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Returns the exit code, so main can report and leave in one statement; usage errors end with the
// same 2.
int Fail(const std::string& message) {
  std::fprintf(stderr, "gauge_host: %s\n", message.c_str());
  return 2;
}

// The rows of --rows: what the script put on each lever's axis, and what
// the gauge published for it in the same panel update.
class LeverRows {
 public:
  explicit LeverRows(bool exact) : exact_(exact) {}

  void Legend() const {
    std::printf(
        "columns: axis = the scripted input on the lever's axis (-16383 idle to 16383 full), delivered "
        "just before the row's panel update\n"
        "columns: each variable = what the gauge published in that update, in per cent of travel\n");
  }
  // An event record delivered: id 0 drives every lever, id N lever N.
  void Delivered(const kvo::host::ScriptedDelivery& d) {
    // A "record" line has no event_id, so it brings no row even if its words spell an event
    // record.
    if (!d.event_id) return;
    moved_ = true;
    for (std::size_t n = 0; n < kLevers; ++n) {
      // Id 3 sets input_[2] and id 0 sets all twelve. An id above 12 changes no input but still
      // brings a row.
      if (*d.event_id == 0 || *d.event_id == n + 1) input_[n] = d.event_data;
    }
  }
  // After the panel update: a row, when records came before it.
  void Row(std::uint64_t step) {
    // Several deliveries before one update share a single row, which shows the last input of each
    // lever.
    if (!moved_) return;
    moved_ = false;
    const auto& panel = kvo::host::PanelServices::Instance();
    const auto names = panel.Names();
    std::string line = "step " + std::to_string(step);
    // Levers and variables are paired by registration order: the first variable registered is
    // shown as lever 1. With fewer than twelve variables the row ends early.
    for (std::size_t n = 0; n < kLevers && n < names.size(); ++n) {
      // Dereferencing Value is sound here because the name has just come from Names.
      line += " | lever" + std::to_string(n + 1) + " axis=" + (input_[n] ? std::to_string(*input_[n]) : "none") +
              " " + names[n] + "=" + Text(*panel.Value(names[n]));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kLevers = 12;  // as many as a gauge may have
  std::string Text(double value) const {
    return exact_ ? kvo::host::ValueText(value) : kvo::host::RoundedText(value);
  }
  bool exact_;
  bool moved_ = false;
  // Empty until an event first reaches the lever, which a row shows as "none"; after that the
  // input is carried over into later rows.
  std::optional<std::int32_t> input_[kLevers];
};

}  // namespace

int main(int argc, char** argv) {
  unsigned long long steps = 20, rate = 18;
  bool stepsGiven = false, print = false, rows = false, exact = false;
  std::string dll, scriptPath;
  // An option that lacks its value, an unknown option or a second DLL name falls through to the
  // last branch, which prints the usage and returns 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--steps" && hasValue) {
      if (!ParseCount(argv[++i], 1000000000ull, steps)) return Fail("bad --steps");
      stepsGiven = true;
    } else if (a == "--rate" && hasValue) {
      if (!ParseCount(argv[++i], 1000ull, rate)) return Fail("bad --rate");
    } else if (a == "--script" && hasValue) {
      scriptPath = argv[++i];
    } else if (a == "--print") {
      print = true;
    } else if (a == "--rows") {
      rows = true;
    } else if (a == "--exact") {
      exact = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && dll.empty()) {
      dll = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (dll.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  kvo::host::DeliveryScript script;
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath, std::ios::binary);
    if (!in) return Fail("cannot read " + scriptPath);
    std::ostringstream text;
    text << in.rdbuf();
    script = kvo::host::DeliveryScript::Parse(text.str());
    if (!script.error.empty()) return Fail(scriptPath + ": " + script.error);
    // Steps count from 0, so a script whose last step is 40 needs 41 updates.
    if (!stepsGiven) steps = script.LastStep() + 1;
  }

  auto& panel = kvo::host::PanelServices::Instance();
  // Declared ahead of the listener, which captures it by reference, and ahead of host, whose
  // destructor may still run gauge code that writes variables. It is 0 during Start and Init, so
  // changes made there print as step 0.
  std::uint64_t step = 0;
  if (print) {
    panel.OnChange([&step](const std::string& name, double value) {
      std::printf("step %llu: %s = %s\n", static_cast<unsigned long long>(step), name.c_str(),
                  kvo::host::ValueText(value).c_str());
      std::fflush(stdout);
    });
  }

  kvo::host::GaugeHost host;
  if (!host.Load(dll)) return Fail(host.Error());
  kvo::host::RecorderLink recorder;
  if (!scriptPath.empty()) {
    // Has to follow Load, since Attach only looks for a SimBus.dll that is already in the process.
    if (!recorder.Attach()) return Fail("the gauge did not load the recording SimBus.dll");
    // With --rows alone this line is held back, to keep the output to the rows.
    if (!rows || print) {
      std::printf("SimBus.dll: %s\n", recorder.Path().c_str());
      std::fflush(stdout);
    }
  }
  LeverRows table(exact);

  host.Start();
  // Ends the banner's line, which has no newline of its own.
  std::printf("\n");
  std::fflush(stdout);
  if (rows) table.Legend();
  host.Init();
  for (step = 0; step < steps; ++step) {
    // Records go in before host.Step so that this update can act on them, and the row is printed
    // after it to show the outcome. Without a script At returns nothing, so the unattached
    // recorder is not used.
    for (const auto* d : script.At(step)) {
      recorder.Deliver(d->bytes);
      table.Delivered(*d);
    }
    host.Step();
    if (rows) table.Row(step);
    // Whole milliseconds: 1000 / 18 gives 55. ParseCount caps the rate at 1000, so the pause is at
    // least 1 ms; it comes on top of the time the update itself takes.
    if (rate > 0) Sleep(static_cast<DWORD>(1000 / rate));
  }
  // Stopped before the totals are printed, so that writes made in moduleStop are counted.
  host.Stop();
  for (const auto& name : panel.Names()) {
    if (rows && !print) break;
    std::printf("%s = %s (%llu writes)\n", name.c_str(), kvo::host::ValueText(*panel.Value(name)).c_str(),
                static_cast<unsigned long long>(panel.Writes(name)));
  }
  std::fflush(stdout);
  host.Unload();
  return 0;
}
