// KVOLevers in the simulator stand-in with a profile of its own beside it:
// four throttles, two propellers and two mixtures, each calibrated its own
// way. A pilot moves every lever alone and each kind together; the gauge's
// variables follow with the exact calibrated values while the simulator's
// own levers stay put, and are its own again once the gauge has stopped. A
// profile rewritten during the flight takes effect without a lever moving;
// a broken profile still gives the levers it describes correctly.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "host_window.h"
#include "in_process_link.h"
#include "panel_host.h"

namespace simstandin {
namespace {

// The gauge copied into the test's own folder (and, for the x86 gauge, the
// SimBus assembly folder its manifest binds to), with KVOLevers.ini beside
// it; all of it removed again at the end.
class GaugeFolder {
 public:
  explicit GaugeFolder(const std::string& folder) : folder_(folder) {
    Copy("KVOLevers.dll");
    const std::string assembly = "SimVendor.SimHost.SimBus";
    if (GetFileAttributesA((Stage() + "\\" + assembly).c_str()) != INVALID_FILE_ATTRIBUTES) {
      CreateDirectoryA((folder_ + "\\" + assembly).c_str(), nullptr);
      made_.push_back(assembly);
      Copy(assembly + "\\SimBus.dll");
      Copy(assembly + "\\" + assembly + ".manifest");
    }
  }
  ~GaugeFolder() {
    DeleteFileA(Profile().c_str());
    for (auto it = copied_.rbegin(); it != copied_.rend(); ++it) DeleteFileA((folder_ + "\\" + *it).c_str());
    for (const auto& d : made_) RemoveDirectoryA((folder_ + "\\" + d).c_str());
  }
  bool Ready() const { return ok_; }
  std::string Dll() const { return folder_ + "\\KVOLevers.dll"; }
  std::string Profile() const { return folder_ + "\\KVOLevers.ini"; }
  // Written whole under another name and moved over the profile, as an
  // editor saves, so that the gauge never reads half a file.
  bool WriteProfile(const std::string& text) const {
    const std::string part = Profile() + ".new";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    return written && MoveFileExA(part.c_str(), Profile().c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  }

 private:
  void Copy(const std::string& name) {
    if (CopyFileA((Stage() + "\\" + name).c_str(), (folder_ + "\\" + name).c_str(), FALSE)) {
      copied_.push_back(name);
    } else {
      ok_ = false;
    }
  }
  std::string folder_;
  std::vector<std::string> copied_, made_;
  bool ok_ = true;
};

// A stand-in serving this test's pipe, the in-process link and its window,
// and the gauge's panel; one frame at a time.
class LeversFlight {
 public:
  LeversFlight() : server_(PipeOnly()), link_(server_.World()), window_([this](void* r) { link_.OnRecord(r); }),
                   panel_(&link_) {}
  bool Start(const std::string& dll) {
    if (!server_.Start() || !window_.Create()) return false;
    if (!panel_.Load(dll)) {
      ADD_FAILURE() << panel_.Error();
      return false;
    }
    return true;
  }
  void Frame() {
    panel_.Frame();
    HostWindow::WaitServing(5);
  }
  SimServer& Server() { return server_; }
  PanelHost& Panel() { return panel_; }
  bool Held(const std::vector<std::string>& events) {
    for (const auto& e : events) {
      if (!server_.World().IsMasked(e)) return false;
    }
    return true;
  }
  bool NoneHeld(const std::vector<std::string>& events) {
    for (const auto& e : events) {
      if (server_.World().IsMasked(e)) return false;
    }
    return true;
  }

 private:
  SimServer server_;
  InProcessLink link_;
  HostWindow window_;
  PanelHost panel_;
};

const std::vector<std::string> kHeldEvents = {
    "AXIS_THROTTLE_SET",  "AXIS_THROTTLE1_SET",  "AXIS_THROTTLE2_SET", "AXIS_THROTTLE3_SET",
    "AXIS_THROTTLE4_SET", "AXIS_PROPELLER_SET",  "AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET",
    "AXIS_MIXTURE_SET",   "AXIS_MIXTURE1_SET",   "AXIS_MIXTURE2_SET"};
const std::vector<std::string> kFreeEvents = {"AXIS_PROPELLER3_SET", "AXIS_PROPELLER4_SET", "AXIS_MIXTURE3_SET",
                                              "AXIS_MIXTURE4_SET"};
const std::vector<std::string> kVariables = {"Eng1_ThrPos",    "Eng2_ThrPos",    "Eng3_ThrPos",   "Eng4_ThrPos",
                                             "Prop1_LeverPos", "Prop2_LeverPos", "Mix1_LeverPos", "Mix2_LeverPos"};

const char* const kProfile =
    "; four throttles with a reverse range, two propellers that reach +-16000,\r\n"
    "; two mixtures on a curve\r\n"
    "[Levers]\r\nThrottle=4\r\nPropeller=2\r\nMixture=2\r\n\r\n"
    "[Throttle]\r\nReverse=20\r\n\r\n"
    "[Throttle2]\r\nDeadZoneLow=10\r\nDeadZoneHigh=10\r\n\r\n"
    "[Throttle4]\r\nInvert=1\r\n\r\n"
    "[Propeller]\r\nMin=-16000\r\nMax=16000\r\n\r\n"
    "[Mixture]\r\nCurve=2\r\n";

// Each move, and every variable that reads differently after it. The values
// are worked out by hand from the profile above: Reverse=20 puts the
// detent at 20 % of travel, so the middle of the travel (raw 0) reads
// (50 - 20) / 80 = 37.5 %; the dead zones of throttle 2 leave the middle
// where it is; propellers at raw 8000 read 24000 / 32000 = 75 %; the
// mixtures' curve squares the travel, 0.5 * 0.5 = 25 %.
struct Step {
  const char* event;
  std::int32_t raw;
  std::map<std::string, double> reads;
};
const Step kSteps[] = {
    {"AXIS_THROTTLE_SET", 0, {{"Eng1_ThrPos", 37.5}, {"Eng2_ThrPos", 37.5}, {"Eng3_ThrPos", 37.5}, {"Eng4_ThrPos", 37.5}}},
    {"AXIS_THROTTLE1_SET", -16383, {{"Eng1_ThrPos", -100.0}}},
    {"AXIS_THROTTLE2_SET", 16383, {{"Eng2_ThrPos", 100.0}}},
    {"AXIS_THROTTLE2_SET", -14000, {{"Eng2_ThrPos", -100.0}}},  // inside the low dead zone
    {"AXIS_THROTTLE3_SET", 16383, {{"Eng3_ThrPos", 100.0}}},
    {"AXIS_THROTTLE4_SET", 16383, {{"Eng4_ThrPos", -100.0}}},   // turned round
    {"AXIS_PROPELLER_SET", 8000, {{"Prop1_LeverPos", 75.0}, {"Prop2_LeverPos", 75.0}}},
    {"AXIS_PROPELLER2_SET", 16383, {{"Prop2_LeverPos", 100.0}}},  // beyond Max
    {"AXIS_PROPELLER1_SET", -16383, {{"Prop1_LeverPos", 0.0}}},   // beyond Min
    {"AXIS_MIXTURE_SET", 0, {{"Mix1_LeverPos", 25.0}, {"Mix2_LeverPos", 25.0}}},
    {"AXIS_MIXTURE1_SET", 16383, {{"Mix1_LeverPos", 100.0}}},
    {"AXIS_MIXTURE2_SET", -16383, {{"Mix2_LeverPos", 0.0}}},
};

std::string Differences(PanelHost& panel, const std::map<std::string, double>& want) {
  std::string out;
  for (const auto& [name, value] : want) {
    const auto got = panel.Variable(name);
    if (got != value) out += name + "=" + (got ? std::to_string(*got) : "none") + " want " + std::to_string(value) + "; ";
  }
  return out;
}

TEST(LeversEndToEnd, EightLeversCalibratedFromTheProfileAndRecalibratedInFlight) {
  ClientConfig config;
  GaugeFolder gauge(config.Folder());
  ASSERT_TRUE(gauge.Ready()) << GetLastError();
  ASSERT_TRUE(gauge.WriteProfile(kProfile));
  LeversFlight flight;
  ASSERT_TRUE(flight.Start(gauge.Dll()));
  SimServer& server = flight.Server();
  // The simulator's own positions before the gauge holds anything.
  std::map<std::string, std::int32_t> preset;
  std::int32_t next = 1000;
  for (const auto& e : kHeldEvents) {
    ASSERT_TRUE(server.MoveAxis(e, next).applied) << e;
    preset[e] = next++;
  }

  flight.Panel().Start();
  ASSERT_TRUE(FramesUntil([&] { flight.Frame(); }, [&] { return flight.Held(kHeldEvents); }, 30s));
  EXPECT_TRUE(flight.NoneHeld(kFreeEvents));
  for (const auto& v : kVariables) EXPECT_EQ(flight.Panel().Variable(v), 0.0) << v;

  std::map<std::string, double> reads;
  for (const auto& v : kVariables) reads[v] = 0.0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.event) + " " + std::to_string(step.raw));
    const MoveOutcome outcome = server.MoveAxis(step.event, step.raw);
    EXPECT_FALSE(outcome.applied);
    ASSERT_EQ(outcome.deliveries.size(), 1u);
    for (const auto& [name, value] : step.reads) reads[name] = value;
    EXPECT_TRUE(FramesUntil([&] { flight.Frame(); }, [&] { return Differences(flight.Panel(), reads).empty(); }, 30s))
        << Differences(flight.Panel(), reads);
  }
  for (const auto& [event, position] : preset) EXPECT_EQ(server.AppliedPosition(event), position) << event;

  // The mixtures turned round and linear: they change without moving.
  std::string changed = kProfile;
  changed.replace(changed.find("Curve=2"), 7, "Invert=1");
  ASSERT_TRUE(gauge.WriteProfile(changed));
  reads["Mix1_LeverPos"] = 0.0;
  reads["Mix2_LeverPos"] = 100.0;
  EXPECT_TRUE(FramesUntil([&] { flight.Frame(); }, [&] { return Differences(flight.Panel(), reads).empty(); }, 30s))
      << Differences(flight.Panel(), reads);

  flight.Panel().Stop();
  ASSERT_TRUE(server.World().WaitUntil([&] { return flight.NoneHeld(kHeldEvents); }, 30000ms));
  for (const auto& e : kHeldEvents) {
    const MoveOutcome outcome = server.MoveAxis(e, -4321);
    EXPECT_TRUE(outcome.applied) << e;
    EXPECT_TRUE(outcome.deliveries.empty()) << e;
  }
  flight.Panel().Unload();
}

// Unknown keys and sections, a value that is no number and a count beyond
// four are passed over; two throttles with half their travel in reverse and
// four plain mixtures remain. Its ctest also reads the gauge's report of
// each bad line from the debug output.
TEST(LeversEndToEnd, ABrokenProfileStillGivesTheLeversItDescribes) {
  ClientConfig config;
  GaugeFolder gauge(config.Folder());
  ASSERT_TRUE(gauge.Ready()) << GetLastError();
  ASSERT_TRUE(gauge.WriteProfile("[Levers]\nThrottle=2\nMixture=9\nFlaps=1\n[Throttle]\nCurve=abc\nReverse=50\n"
                                 "this is not a key\n[Gear]\nDown=1\n"));
  LeversFlight flight;
  ASSERT_TRUE(flight.Start(gauge.Dll()));
  const std::vector<std::string> held = {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET",
                                         "AXIS_MIXTURE_SET",  "AXIS_MIXTURE1_SET",  "AXIS_MIXTURE2_SET",
                                         "AXIS_MIXTURE3_SET", "AXIS_MIXTURE4_SET"};
  flight.Panel().Start();
  ASSERT_TRUE(FramesUntil([&] { flight.Frame(); }, [&] { return flight.Held(held); }, 30s));
  EXPECT_TRUE(flight.NoneHeld({"AXIS_PROPELLER_SET", "AXIS_THROTTLE3_SET"}));
  std::map<std::string, double> reads;
  const Step steps[] = {{"AXIS_THROTTLE1_SET", 0, {{"Eng1_ThrPos", 0.0}}},        // the detent
                        {"AXIS_THROTTLE2_SET", -16383, {{"Eng2_ThrPos", -100.0}}},
                        {"AXIS_MIXTURE4_SET", 16383, {{"Mix4_LeverPos", 99.99999999999999}}}};
  for (const Step& step : steps) {
    EXPECT_FALSE(flight.Server().MoveAxis(step.event, step.raw).applied) << step.event;
    for (const auto& [name, value] : step.reads) reads[name] = value;
    EXPECT_TRUE(FramesUntil([&] { flight.Frame(); }, [&] { return Differences(flight.Panel(), reads).empty(); }, 30s))
        << Differences(flight.Panel(), reads);
  }
  flight.Panel().Stop();
  flight.Panel().Unload();
  std::printf("broken profile flown\n");
}

}  // namespace
}  // namespace simstandin
