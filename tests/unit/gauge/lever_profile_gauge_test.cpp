// The profile-driven gauge with a profile beside it: which events it asks
// for and in which order, which levers each event moves, the calibration at
// work, the profile re-read while flying, and what it reports.
#include <string>
#include <vector>

#include "gauge/axis_interception.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge/lever_state.h"
#include "gauge_fixture.h"

namespace {

using kvo::host::PanelServices;

// The fake file system is given the bare file name, while the gauge's report lines carry the full
// path in kShown. Expected report texts must therefore be built from kShown.
constexpr const wchar_t* kProfile = L"KVOLevers.ini";
const std::string kShown = "C:\\Panel\\KVOLevers.ini";

// Each test writes a profile, calls Start so that the gauge reads it, then feeds axis events with
// Move and lets the panel callback act with Frame. A move alone publishes nothing: variables and
// trace lines are checked after the Frame that follows it.
class LeverProfileGaugeTest : public GaugeTest {
 protected:
  // Removal comes first, because only a start that finds no profile brings back the default
  // layout. ModuleStop then ends that extra start before the base class cleans up.
  void TearDown() override {
    // The next test starts from the two-throttle layout again.
    fake_platform::RemoveFile(kProfile);
    Start();
    kvo::ModuleStop();
    GaugeTest::TearDown();
  }
  // The simbus fake is reset before the module starts, so Calls() afterwards holds this start's
  // calls alone and can be compared as a whole list. What the start prints to stdout is captured
  // and dropped.
  void Start() {
    fake_simbus::Reset();
    ::testing::internal::CaptureStdout();
    kvo::ModuleStart();
    ::testing::internal::GetCapturedStdout();
    kvo::OnPanelService(Header(), kvo::kPanelInit, 0);
  }
  // One panel update. Besides publishing stored lever values, this is the call from which the
  // gauge looks at the profile's stamp and writes due trace lines, both timed by the fake clock.
  static void Frame() { kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0); }
  // The assertion also requires an id without a lever to be delivered. When it fails it returns
  // from Move only, and the calling test runs on with the failure recorded.
  static void Move(std::uint32_t event, std::int32_t raw) { ASSERT_TRUE(fake_simbus::DeliverEvent(event, raw)); }
  // A variable without a value reads as -999, which lies outside the -100 to 100 of a lever, so a
  // missing write cannot pass as an expected position.
  static double Value(const char* name) { return PanelServices::Instance().Value(name).value_or(-999); }
  // Matches one whole line, prefix and line end included, so text added after the expected words
  // makes it false.
  static bool Reported(const std::string& line) {
    for (const auto& l : fake_platform::Lines()) {
      if (l == "KVO Gauge: " + line + "\n") return true;
    }
    return false;
  }
  // Compares the beginning only, for reports whose remaining words the test leaves open.
  static bool ReportedStarting(const std::string& start) {
    for (const auto& l : fake_platform::Lines()) {
      if (l.rfind("KVO Gauge: " + start, 0) == 0) return true;
    }
    return false;
  }
};

// Client event ids count up in the order of mapping: 0 is the event for all engines, 1 and 2 the
// single throttles. The Move calls in the other tests rely on this numbering.
TEST_F(LeverProfileGaugeTest, WithoutAProfileAsksForWhatTheThrottleGaugeAsksFor) {
  Start();
  EXPECT_EQ(fake_simbus::Calls(),
            (std::vector<std::string>{"Open(KVOGauge,0,0,0,0)", "Map(session,0,AXIS_THROTTLE_SET)",
                                      "Add(session,0,0,1)", "Map(session,1,AXIS_THROTTLE1_SET)",
                                      "Add(session,0,1,1)", "Map(session,2,AXIS_THROTTLE2_SET)",
                                      "Add(session,0,2,1)", "Priority(session,0,10000000)",
                                      "Dispatch(session,proc,0)"}));
  EXPECT_TRUE(Reported("KVOLevers: no profile at " + kShown + "; throttle 2, not calibrated"));
  EXPECT_TRUE(Reported("KVOLevers holds AXIS_THROTTLE_SET, AXIS_THROTTLE1_SET, AXIS_THROTTLE2_SET"));
  // Without calibration the position is (raw + 16383) / 327.66. For 16383 that is 32766 / 327.66,
  // which in a double ends just below 100, and the exact comparison pins that result.
  Move(0, 16383);
  Frame();
  EXPECT_EQ(Value("Eng1_ThrPos"), 99.99999999999999);
  EXPECT_EQ(Value("Eng2_ThrPos"), 99.99999999999999);
}

// Each kind takes one event for all its levers plus one per lever, so ids 0 to 2 are propellers, 3
// to 7 throttles and 8 to 10 mixtures. Propeller stands first to differ from the default order,
// and it has no section of its own, so it stays uncalibrated.
const char* const kEightLevers =
    "[Levers]\r\nPropeller=2\r\nThrottle=4\r\nMixture=2\r\n"
    "[Throttle]\r\nReverse=20\r\n"
    "[Throttle4]\r\nInvert=1\r\n"
    "[Mixture]\r\nMin=-10000\r\nMax=10000\r\n";

TEST_F(LeverProfileGaugeTest, AsksForEveryEnabledEventInTheOrderTheProfileListsTheKinds) {
  fake_platform::WriteFile(kProfile, kEightLevers);
  Start();
  const char* events[] = {"AXIS_PROPELLER_SET", "AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET",
                          "AXIS_THROTTLE_SET",  "AXIS_THROTTLE1_SET",  "AXIS_THROTTLE2_SET",
                          "AXIS_THROTTLE3_SET", "AXIS_THROTTLE4_SET",  "AXIS_MIXTURE_SET",
                          "AXIS_MIXTURE1_SET",  "AXIS_MIXTURE2_SET"};
  std::vector<std::string> want{"Open(KVOGauge,0,0,0,0)"};
  // Eleven events, 3 + 5 + 3, each mapped and then added before the next one is mapped.
  for (int id = 0; id < 11; ++id) {
    want.push_back("Map(session," + std::to_string(id) + "," + events[id] + ")");
    want.push_back("Add(session,0," + std::to_string(id) + ",1)");
  }
  want.push_back("Priority(session,0,10000000)");
  want.push_back("Dispatch(session,proc,0)");
  EXPECT_EQ(fake_simbus::Calls(), want);
  EXPECT_TRUE(Reported("KVOLevers: profile " + kShown + ": propeller 2, throttle 4, mixture 2"));
  // Registered in the same order, one variable per lever.
  const std::vector<std::string> variables{"Prop1_LeverPos", "Prop2_LeverPos", "Eng1_ThrPos",
                                           "Eng2_ThrPos",    "Eng3_ThrPos",    "Eng4_ThrPos",
                                           "Mix1_LeverPos",  "Mix2_LeverPos"};
  // Other panel calls are left out but the order is kept, so a repeated, extra or misplaced
  // registration fails the comparison.
  std::vector<std::string> registered;
  for (const auto& c : fake_panel::Calls()) {
    if (c.entry == kvo::kServiceRegisterVariable) registered.push_back(c.name);
  }
  EXPECT_EQ(registered, variables);
}

struct MoveCase {
  const char* what;
  std::uint32_t event;  // client event id, in the order above
  std::int32_t raw;
  // The list must be complete: the test compares its length with the number of writes, and an
  // empty list means that nothing may be written.
  std::vector<std::pair<const char*, double>> values;  // every variable that must have moved
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.what; }

class LeverProfileMoveTest : public LeverProfileGaugeTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(LeverProfileMoveTest, EachEventMovesItsLeversWithTheirCalibration) {
  fake_platform::WriteFile(kProfile, kEightLevers);
  Start();
  // Drops the calls made by the start, so that the writes counted below come from this one event.
  PanelServices::Instance().ClearCalls();
  Move(GetParam().event, GetParam().raw);
  Frame();
  // The names stay empty because these entries are only counted. The count catches a write to a
  // lever the case does not list, and Value then checks the listed ones by name.
  std::vector<std::pair<std::string, double>> written;
  for (const auto& c : fake_panel::Calls()) {
    if (c.entry == kvo::kServiceSetVariable) written.emplace_back("", c.value);
  }
  ASSERT_EQ(written.size(), GetParam().values.size());
  for (const auto& [name, value] : GetParam().values) EXPECT_EQ(Value(name), value) << name;
}

// Reverse=20 gives the lowest fifth of the travel to negative values, so -16383 becomes -100
// instead of 0. Invert swaps the ends, which is why the same input puts throttle 4 at 100. A
// mixture input of 12000 lies past Max=10000 and is held at 100. Id 11 is the first one beyond the
// eleven in use.
INSTANTIATE_TEST_SUITE_P(
    Events, LeverProfileMoveTest,
    ::testing::Values(
        // Propellers are not calibrated: the two-lever conversion.
        MoveCase{"AllPropellers", 0, 0, {{"Prop1_LeverPos", 49.99999999999999}, {"Prop2_LeverPos", 49.99999999999999}}},
        MoveCase{"Propeller2", 2, -16383, {{"Prop2_LeverPos", 0.0}}},
        // Throttles: 20 % reverse; the fourth inverted.
        MoveCase{"AllThrottles",
                 3,
                 -16383,
                 {{"Eng1_ThrPos", -100.0}, {"Eng2_ThrPos", -100.0}, {"Eng3_ThrPos", -100.0}, {"Eng4_ThrPos", 100.0}}},
        MoveCase{"Throttle3", 6, 16383, {{"Eng3_ThrPos", 100.0}}},
        MoveCase{"Throttle4", 7, 16383, {{"Eng4_ThrPos", -100.0}}},
        // Mixtures reach their ends at +-10000.
        MoveCase{"AllMixtures", 8, 12000, {{"Mix1_LeverPos", 100.0}, {"Mix2_LeverPos", 100.0}}},
        MoveCase{"Mixture1", 9, 0, {{"Mix1_LeverPos", 50.0}}},
        MoveCase{"UnknownId", 11, 5, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LeverProfileGaugeTest, AChangedProfileAppliesAtTheFirstLookAfterASecondAndRepublishes) {
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n");
  Start();
  Move(1, 0);
  Frame();
  EXPECT_EQ(Value("Eng1_ThrPos"), 49.99999999999999);
  // Counts how often the gauge has asked for the file's stamp, the cheap check that comes before
  // any read.
  const int looks = fake_platform::StampLooks();

  // These limits equal the defaults, but their presence makes throttle 1 calibrated. The only
  // visible effect is 50.0 in place of 49.99999999999999, enough to show which conversion ran.
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n[Throttle1]\nMin=-16383\nMax=16383\n");
  fake_platform::Advance(kvo::kProfileCheckMs - 1);
  Frame();
  EXPECT_EQ(fake_platform::StampLooks(), looks);  // not yet a second
  EXPECT_EQ(Value("Eng1_ThrPos"), 49.99999999999999);

  // This last millisecond completes kProfileCheckMs, so the next frame is the first one allowed to
  // look.
  fake_platform::Advance(1);
  // Taken before the frame, so that the new calibration can be shown to cause exactly one write
  // for the stored input.
  const std::uint64_t writes = PanelServices::Instance().Writes("Eng1_ThrPos");
  Frame();
  EXPECT_EQ(fake_platform::StampLooks(), looks + 1);
  EXPECT_EQ(Value("Eng1_ThrPos"), 50.0);  // calibrated, without moving the lever
  EXPECT_EQ(PanelServices::Instance().Writes("Eng1_ThrPos"), writes + 1);
  // Lever 2 never moved: nothing to republish.
  EXPECT_EQ(PanelServices::Instance().Writes("Eng2_ThrPos"), 0u);
  EXPECT_TRUE(Reported("KVOLevers: profile " + kShown + " changed; calibration applied"));

  // Unchanged file: a look, no read, no write.
  const int reads = fake_platform::Reads();
  // A full interval passes again, so a look is due, but with the same stamp it must lead to
  // neither a read nor a write.
  fake_platform::Advance(kvo::kProfileCheckMs);
  Frame();
  EXPECT_EQ(fake_platform::Reads(), reads);
  EXPECT_EQ(PanelServices::Instance().Writes("Eng1_ThrPos"), writes + 1);
}

TEST_F(LeverProfileGaugeTest, NewLeverCountsWaitForARestartAndSaySo) {
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n");
  Start();
  // Changes a count and a calibration together: the count has to wait for a restart, while the
  // calibration applies at the next look.
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=3\n[Throttle]\nInvert=1\n");
  fake_platform::Advance(kvo::kProfileCheckMs);
  Frame();
  EXPECT_TRUE(Reported("KVOLevers: the profile now asks for throttle 3; the gauge keeps throttle 2 until it is restarted"));
  EXPECT_EQ(kvo::ActiveLayout().LeverCount, 2);
  // The low end for all engines. Inverted it gives 100, where the old profile would have given 0.
  Move(0, -16383);
  Frame();
  EXPECT_EQ(Value("Eng1_ThrPos"), 100.0);  // the new calibration still applies
  EXPECT_FALSE(PanelServices::Instance().Value("Eng3_ThrPos"));

  kvo::ModuleStop();
  Start();
  EXPECT_EQ(kvo::ActiveLayout().LeverCount, 3);
  // One Open, a Map and an Add for each of the four throttle events (all engines and three single
  // ones), then Priority and Dispatch: 11 calls.
  EXPECT_EQ(fake_simbus::Calls().size(), 1 + 2 * 4 + 2u);
}

TEST_F(LeverProfileGaugeTest, ABadLineIsReportedWithItsLineAndTheRestStillApplies) {
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=1\nMixture=lots\nPropeller=1\n[Propeller]\nInvert=1\n");
  Start();
  EXPECT_TRUE(ReportedStarting(kShown + ":3: ")) << ::testing::PrintToString(fake_platform::Lines());
  EXPECT_TRUE(Reported("KVOLevers: profile " + kShown + ": throttle 1, propeller 1"));
  Move(4, 16383);  // AXIS_PROPELLER1_SET: after the throttle's two events
  Frame();
  EXPECT_EQ(Value("Prop1_LeverPos"), 0.0);
}

TEST_F(LeverProfileGaugeTest, AProfileThatCannotBeReadLeavesTheDefaultAndSaysWhy) {
  // Asks for four throttles, so that the fallback to two cannot be mistaken for a profile that was
  // read after all.
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=4\n");
  fake_platform::FailReads(true);
  Start();
  EXPECT_TRUE(Reported("KVOLevers: profile " + kShown + " could not be read; throttle 2, not calibrated"));
  EXPECT_EQ(kvo::ActiveLayout().LeverCount, 2);

  // One byte over the limit and nothing but a comment, so its size is the only thing left to
  // report.
  fake_platform::WriteFile(kProfile, std::string(kvo::kProfileByteLimit + 1, ';'));
  fake_platform::FailReads(false);
  fake_platform::Advance(kvo::kProfileCheckMs);
  Frame();
  EXPECT_TRUE(ReportedStarting("KVOLevers: profile " + kShown + " is larger than"));
}

TEST_F(LeverProfileGaugeTest, NothingIsReadOrLookedAtOnTheDispatchPath) {
  fake_platform::WriteFile(kProfile, kEightLevers);
  Start();
  const int looks = fake_platform::StampLooks(), reads = fake_platform::Reads();
  const std::size_t lines = fake_platform::Lines().size();
  // Ten checks are overdue by now, yet no Frame follows. The moves below go through all eleven ids
  // and must not trigger the look themselves.
  fake_platform::Advance(10 * kvo::kProfileCheckMs);
  for (int i = 0; i < 100; ++i) Move(static_cast<std::uint32_t>(i % 11), i);
  EXPECT_EQ(fake_platform::StampLooks(), looks);
  EXPECT_EQ(fake_platform::Reads(), reads);
  EXPECT_EQ(fake_platform::Lines().size(), lines);
}

// Keeps the order in which the lines were written, so the tests can also check that lever 1 is
// traced before lever 2.
std::vector<std::string> TraceLines() {
  std::vector<std::string> lines;
  for (const auto& l : fake_platform::Lines())
    if (l.find(" trace: ") != std::string::npos) lines.push_back(l);
  return lines;
}

// A user calibrating reads each lever's input from the trace: one line per
// lever that moved, at most every kTraceIntervalMs, the latest input and
// what the gauge published for it; nothing for a lever held still.
TEST_F(LeverProfileGaugeTest, TraceWritesEachMovedLeverAtMostFourTimesASecond) {
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n[Throttle2]\nReverse=20\n[Debug]\nTrace=1\n");
  Start();
  fake_platform::ClearLines();
  // Nothing has been traced yet, so the first move is traced at once: (8191 + 16383) / 327.66 =
  // 74.998.
  Move(1, 8191);
  Frame();
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "KVO Gauge: KVOLevers trace: Throttle1 axis=8191 Eng1_ThrPos=74.99847402795581\n"}));
  // Within the interval: published, not yet traced.
  fake_platform::ClearLines();
  Move(2, -16383);
  Frame();
  Move(1, 100);
  Frame();
  // One millisecond short of the interval since the first trace line. Both levers are published by
  // now, but their lines have to wait.
  fake_platform::Advance(kvo::kTraceIntervalMs - 1);
  Frame();
  EXPECT_EQ(Value("Eng1_ThrPos"), 16483 / 327.66);
  EXPECT_TRUE(TraceLines().empty());
  // The interval is complete: one line per lever with its latest input.
  fake_platform::Advance(1);
  Frame();
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "KVO Gauge: KVOLevers trace: Throttle1 axis=100 Eng1_ThrPos=50.305194408838425\n",
                              "KVO Gauge: KVOLevers trace: Throttle2 axis=-16383 Eng2_ThrPos=-100\n"}));
  // Held still (the same input again, or none), or moved and back before
  // the next lines: nothing more.
  fake_platform::ClearLines();
  // Goes to 3000 and back to 100 before the next lines are due. The input then equals the last one
  // traced, so the lever counts as held still.
  Move(1, 3000);
  Frame();
  Move(1, 100);
  Frame();
  for (int i = 0; i < 20; ++i) {
    fake_platform::Advance(kvo::kTraceIntervalMs);
    Move(2, -16383);
    Frame();
    Frame();
  }
  EXPECT_TRUE(TraceLines().empty()) << ::testing::PrintToString(TraceLines());
  // Both at once through the event for all engines: both lines.
  Move(0, 0);
  Frame();
  // Throttle 2 has 20 % reverse, so the middle of its travel is (50 - 20) / 80 = 37.5 % forward.
  // Throttle 1 is uncalibrated and lands just below 50.
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "KVO Gauge: KVOLevers trace: Throttle1 axis=0 Eng1_ThrPos=49.99999999999999\n",
                              "KVO Gauge: KVOLevers trace: Throttle2 axis=0 Eng2_ThrPos=37.5\n"}));
}

TEST_F(LeverProfileGaugeTest, NoTraceWithoutTheKeyOrWithItAtZero) {
  // A missing key and an explicit zero must behave alike.
  for (const char* debug : {"", "[Debug]\nTrace=0\n"}) {
    fake_platform::WriteFile(kProfile, std::string("[Levers]\nThrottle=2\n") + debug);
    Start();
    // Each move brings a new input a full interval after the one before, so with the trace on
    // every pass would be due for lines.
    for (int i = 0; i < 10; ++i) {
      fake_platform::Advance(kvo::kTraceIntervalMs);
      Move(0, i * 1000);
      Frame();
    }
    EXPECT_TRUE(TraceLines().empty()) << debug;
    kvo::ModuleStop();
  }
}

TEST_F(LeverProfileGaugeTest, TraceTurnedOnWhileFlyingStartsWithTheNextMove) {
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=1\n");
  Start();
  Move(1, 5000);
  Frame();
  fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=1\n[Debug]\nTrace=1\n");
  fake_platform::Advance(kvo::kProfileCheckMs);
  Frame();
  // The input of 5000 came before the trace was switched on, so re-reading the profile gives no
  // line for it.
  EXPECT_TRUE(TraceLines().empty());
  Move(1, 6000);
  Frame();
  EXPECT_EQ(TraceLines().size(), 1u);
}

}  // namespace
