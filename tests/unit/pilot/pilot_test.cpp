// The pilot's schedule and rows for lever sets of two to twelve levers, and
// its rule that a row shows a variable as published only once the gauge has
// written it after the lever's move.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pilot.h"

namespace simstandin {
namespace {

constexpr LeverSet kThreeLevers{"three", "AXIS_ALL", {"AXIS_A", "AXIS_B", "AXIS_C"}, {"VarA", "VarB", "VarC"}};
constexpr LeverSet kTwelveLevers{
    "twelve",
    "AXIS_ALL",
    {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10", "A11", "A12"},
    {"V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8", "V9", "V10", "V11", "V12"}};
constexpr LeverSet kVariableMissing{"bad", "AXIS_ALL", {"AXIS_A", "AXIS_B"}, {"VarA"}};
constexpr LeverSet kGap{"gap", "AXIS_ALL", {"AXIS_A", nullptr, "AXIS_C"}, {"VarA", nullptr, "VarC"}};

static_assert(kThreeLevers.Count() == 3 && kTwelveLevers.Count() == 12 && kThrottleLevers.Count() == 2);
static_assert(Consistent(kThreeLevers) && Consistent(kTwelveLevers));
static_assert(!Consistent(kVariableMissing) && !Consistent(kGap));

// What the gauge has written, as a test sets it.
struct FakeGauge {
  std::map<std::string, VariableReading> variables;
  VariableReader Reader() {
    return [this](const std::string& name) -> std::optional<VariableReading> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
  }
  void Write(const std::string& name, double value) {
    auto& v = variables[name];
    v.value = value;
    ++v.writes;
  }
};

class PilotSchedule_ : public ::testing::TestWithParam<const LeverSet*> {};

TEST_P(PilotSchedule_, MovesEachLeverOverItsTravelThenAllTogether) {
  const LeverSet& levers = *GetParam();
  const std::size_t n = levers.Count();
  const auto moves = PilotSchedule(levers, 6);
  ASSERT_EQ(moves.size(), (n + 1) * 9);
  for (std::size_t leg = 0; leg <= n; ++leg) {
    const bool together = leg == n;
    SCOPED_TRACE("leg " + std::to_string(leg));
    for (std::size_t i = 0; i < 9; ++i) {
      const PilotMove& m = moves[leg * 9 + i];
      EXPECT_STREQ(m.sim_event, together ? levers.axis_all : levers.axis[leg]);
      // Up from idle alone, back down from full together.
      EXPECT_EQ(m.value, -16383 + static_cast<int>(together ? 8 - i : i) * 32766 / 8);
    }
  }
  for (std::size_t i = 1; i < moves.size(); ++i) EXPECT_LE(moves[i - 1].at_ms, moves[i].at_ms) << i;
  EXPECT_LE(moves.back().at_ms, 6000u);
}

TEST_P(PilotSchedule_, RowShowsEveryLeverInOrder) {
  const LeverSet& levers = *GetParam();
  SimWorld world;
  FakeGauge gauge;
  std::vector<std::string> rows;
  Pilot pilot(world, levers, {}, gauge.Reader(), [&](const std::string& l) { rows.push_back(l); });
  pilot.Move(levers.axis_all, 0);
  for (std::size_t k = 0; k < levers.Count(); ++k) gauge.Write(levers.variable[k], 50.0);
  pilot.PrintStatus("t=1.00s");
  ASSERT_EQ(rows.size(), 1u);
  std::string want = "pilot t=1.00s";
  for (std::size_t k = 0; k < levers.Count(); ++k) {
    want += " | lever" + std::to_string(k + 1) + " axis=0 sim=none " + levers.variable[k] + "=50.0";
  }
  want += " | sim_all=0";
  EXPECT_EQ(rows[0], want);
  const std::string legend = pilot.Legend();
  for (std::size_t k = 0; k < levers.Count(); ++k) EXPECT_NE(legend.find(levers.variable[k]), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(LeverSets, PilotSchedule_,
                         ::testing::Values(&kThrottleLevers, &kPropellerLevers, &kThreeLevers, &kTwelveLevers),
                         [](const auto& info) { return std::string(info.param->variant); });

// A row is due once the gauge has written each moved lever's variable, even
// with the value it had; until then the row marks the lever's value as an
// older input's.
TEST(Pilot, RowCountsAVariableAsPublishedOnlyAfterAWriteThatFollowsTheMove) {
  SimWorld world;
  FakeGauge gauge;
  std::vector<std::string> rows;
  Pilot pilot(world, kThreeLevers, {}, gauge.Reader(), [&](const std::string& l) { rows.push_back(l); });
  for (const char* v : {"VarA", "VarB", "VarC"}) gauge.Write(v, 0);  // as registered
  EXPECT_TRUE(pilot.Published());  // nothing moved yet

  pilot.Move("AXIS_B", 16383);
  EXPECT_FALSE(pilot.Published());
  gauge.Write("VarA", 0);  // another lever's write does not count
  EXPECT_FALSE(pilot.Published());
  pilot.PrintStatus("early");
  EXPECT_NE(rows.back().find("lever2 axis=16383 sim=16383 VarB=0.0 (not published)"), std::string::npos) << rows.back();
  EXPECT_EQ(rows.back().find("lever1 axis=none sim=none VarA=0.0 |"), rows.back().find("lever1"));

  pilot.Move("AXIS_B", 0);
  gauge.Write("VarB", 0);  // the same value as before, written again
  EXPECT_TRUE(pilot.Published());
  pilot.PrintStatus("late");
  EXPECT_EQ(rows.back().find("not published"), std::string::npos) << rows.back();

  // The event for all engines moves every lever: each must be written.
  pilot.Move("AXIS_ALL", -16383);
  gauge.Write("VarA", 0);
  gauge.Write("VarC", 0);
  EXPECT_FALSE(pilot.Published());
  gauge.Write("VarB", 0);
  EXPECT_TRUE(pilot.Published());
}

TEST(Pilot, RowRoundsToOneDecimalOrShowsTheExactDouble) {
  const struct {
    ValueStyle style;
    double value;
    const char* text;
  } cases[] = {
      {ValueStyle::Rounded, 12.49771104193371, "Eng1_ThrPos=12.5 "},
      {ValueStyle::Rounded, 99.99999999999999, "Eng1_ThrPos=100.0 "},
      {ValueStyle::Rounded, 0, "Eng1_ThrPos=0.0 "},
      {ValueStyle::Exact, 12.49771104193371, "Eng1_ThrPos=12.49771104193371 "},
      {ValueStyle::Exact, 0, "Eng1_ThrPos=0 "},
  };
  for (const auto& c : cases) {
    SimWorld world;
    FakeGauge gauge;
    gauge.Write("Eng1_ThrPos", c.value);
    std::string row;
    Pilot pilot(world, kThrottleLevers, {}, gauge.Reader(), [&](const std::string& l) { row = l; }, c.style);
    pilot.PrintStatus("now");
    EXPECT_NE(row.find(c.text), std::string::npos) << row;
    EXPECT_NE(row.find("Eng2_ThrPos=none"), std::string::npos) << row;  // never registered
  }
}

// The schedule's moves are made when due, one moment at a time: a pilot
// that fell behind (a loaded machine) still shows a row per moment, so the
// demo's rows are the same on any machine.
TEST(Pilot, MakesTheMovesDueOneMomentAtATimeAndTellsWhenDone) {
  SimWorld world;
  const std::vector<PilotMove> schedule = PilotSchedule(kThrottleLevers, 3);
  Pilot pilot(world, kThrottleLevers, schedule, {}, {});
  EXPECT_FALSE(pilot.Done());
  EXPECT_TRUE(pilot.MoveDue(0));   // the first move is at 0
  EXPECT_FALSE(pilot.MoveDue(0));  // nothing more yet
  EXPECT_EQ(world.AppliedPosition("AXIS_THROTTLE1_SET"), -16383);  // no gauge holds it here
  // Everything is due now: each call makes the next moment's moves alone.
  std::size_t calls = 1;
  std::uint32_t last_at = 0;
  for (std::size_t made = 1; made < schedule.size(); ++calls) {
    ASSERT_TRUE(pilot.MoveDue(3000)) << "after " << made << " moves";
    const std::uint32_t at = schedule[made].at_ms;
    EXPECT_GT(at, last_at);
    last_at = at;
    while (made < schedule.size() && schedule[made].at_ms == at) ++made;
    EXPECT_EQ(world.AppliedPosition(schedule[made - 1].sim_event), schedule[made - 1].value);
    EXPECT_EQ(pilot.Done(), made == schedule.size());
  }
  EXPECT_FALSE(pilot.MoveDue(3000));
  std::vector<std::uint32_t> moments;
  for (const PilotMove& m : schedule)
    if (moments.empty() || moments.back() != m.at_ms) moments.push_back(m.at_ms);
  EXPECT_EQ(calls, moments.size());
  EXPECT_EQ(world.AppliedPosition("AXIS_THROTTLE_SET"), -16383);
  EXPECT_EQ(world.AppliedPosition("AXIS_THROTTLE2_SET"), 16383);
}

}  // namespace
// The demo with a user's profile: the pilot moves what KVOLevers holds with
// it, every kind and count, each lever over its whole travel, and then each
// kind's event for all engines at once; each row shows beside the gauge's
// value what kvolevers convert gives for that input.
TEST(PilotFromProfile, MovesEveryLeverTheProfileHolds) {
  const struct {
    const char* profile;
    std::vector<std::string> axes;
    std::vector<std::string> all;
  } cases[] = {
      {"[Levers]\nThrottle=3\n", {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET", "AXIS_THROTTLE3_SET"},
       {"AXIS_THROTTLE_SET"}},
      {"[Levers]\nMixture=2\n", {"AXIS_MIXTURE1_SET", "AXIS_MIXTURE2_SET"}, {"AXIS_MIXTURE_SET"}},
      {"[Levers]\nMixture=1\nThrottle=1\nPropeller=2\n",
       {"AXIS_MIXTURE1_SET", "AXIS_THROTTLE1_SET", "AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
       {"AXIS_MIXTURE_SET", "AXIS_THROTTLE_SET", "AXIS_PROPELLER_SET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const LeverSet levers = LeverSetFromProfile(kvo::ParseLeverProfile(c.profile).Profile);
    ASSERT_EQ(levers.Count(), c.axes.size());
    for (std::size_t n = 0; n < c.axes.size(); ++n) EXPECT_EQ(levers.axis[n], c.axes[n]);
    const std::vector<const char*> all = levers.AllEvents();
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), c.all);
    const std::vector<PilotMove> moves = PilotSchedule(levers);
    for (const std::string& axis : c.axes) {
      std::vector<std::int32_t> values;
      for (const PilotMove& m : moves)
        if (axis == m.sim_event) values.push_back(m.value);
      ASSERT_EQ(values.size(), 9u) << axis;
      EXPECT_EQ(values.front(), -16383) << axis;
      EXPECT_EQ(values.back(), 16383) << axis;
    }
    // Together: every kind's event at the same moments.
    for (const std::string& all : c.all) {
      std::vector<std::uint32_t> at;
      for (const PilotMove& m : moves)
        if (all == m.sim_event) at.push_back(m.at_ms);
      ASSERT_EQ(at.size(), 9u) << all;
      for (const PilotMove& m : moves)
        if (c.all.front() == m.sim_event) EXPECT_NE(std::find(at.begin(), at.end(), m.at_ms), at.end());
    }
  }
}

TEST(PilotFromProfile, RowsShowTheCheckersValueBesideTheGauges) {
  const LeverSet levers = LeverSetFromProfile(
      kvo::ParseLeverProfile("[Levers]\nThrottle=1\nMixture=1\n[Mixture1]\nInvert=1\n").Profile);
  SimWorld world;
  FakeGauge gauge;
  std::vector<std::string> rows;
  Pilot pilot(world, levers, {}, gauge.Reader(), [&](const std::string& l) { rows.push_back(l); },
              ValueStyle::Exact);
  pilot.Move("AXIS_THROTTLE_SET", 8192);
  pilot.Move("AXIS_MIXTURE_SET", 8192);
  gauge.Write("Eng1_ThrPos", 1.5);
  gauge.Write("Mix1_LeverPos", 2.5);
  pilot.PrintStatus("t=0.10s");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "pilot t=0.10s | lever1 axis=8192 sim=none Eng1_ThrPos=1.5 kvolevers=75.00152597204419 | lever2 axis=8192 "
            "sim=none Mix1_LeverPos=2.5 kvolevers=24.998474027955808 | sim_all AXIS_THROTTLE_SET=8192 "
            "AXIS_MIXTURE_SET=8192");
  EXPECT_NE(pilot.Legend().find("kvolevers = what kvolevers convert gives"), std::string::npos);
}

}  // namespace simstandin
