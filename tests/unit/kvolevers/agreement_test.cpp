// The checker and the gauge over every input of the lever profile's fuzz
// corpus: the gauge (KVOLevers' core on the fake platform and fake SimBus)
// reads the file at its start; the checker reads the same bytes. Both must
// report the same issues, the same levers and events with the same ids, and
// the same calibration of every lever, which publishes the same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_panel.h"
#include "fake_platform.h"
#include "fake_simbus.h"
#include "gauge/axis_interception.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"
#include "gauge/gauge_report.h"
#include "panel_services.h"
#include "tools/kvolevers/profile_check.h"

namespace {

// Both sides print this path in their messages, and the prefix matches below depend on it. The
// gauge has to arrive at the same full path from the bare file name written to the fake platform.
const std::string kShown = "C:\\Panel\\KVOLevers.ini";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binary mode keeps line endings and odd bytes as they are, so both readers get identical input.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CheckerAndGauge, AgreeOnEveryInputOfTheFuzzCorpus) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(KVO_LEVER_PROFILE_CORPUS))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  // Directory order is unspecified; sorting makes runs and their traces repeatable.
  std::sort(inputs.begin(), inputs.end());
  // An empty or wrong corpus directory would otherwise let the loop pass without checking
  // anything.
  ASSERT_GE(inputs.size(), 10u) << KVO_LEVER_PROFILE_CORPUS;

  for (const auto& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::string bytes = Read(input);
    // The gauge, started with the file beside it.
    fake_simbus::Reset();
    // The fakes are reset before the table and file are set up, and the file must exist before
    // ModuleStart, which reads it.
    fake_panel::Reset();
    fake_platform::Reset();
    ImportTable.entries[0].table = fake_panel::Table(0);
    fake_platform::WriteFile(L"KVOLevers.ini", bytes);
    ::testing::internal::CaptureStdout();
    kvo::ModuleStart();
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> gaugeIssues;
    std::string gaugeCounts;
    for (std::string line : fake_platform::Lines()) {
      const std::string tag = kvo::kGaugeReportTag;
      ASSERT_FALSE(line.empty());
      line.pop_back();  // the newline
      // rfind with position 0 is a starts-with test. Only the tag is cut off, so the rest can be
      // compared with the checker's line word for word.
      if (line.rfind(tag + kShown, 0) == 0) gaugeIssues.push_back(line.substr(tag.size()));
      const std::string counts = tag + "KVOLevers: profile " + kShown + ": ";
      if (line.rfind(counts, 0) == 0) gaugeCounts = line.substr(counts.size());
    }
    std::vector<std::string> gaugeEvents;
    for (const std::string& call : fake_simbus::Calls()) {
      // The prefix is 12 characters long, and the closing bracket is dropped as well.
      // Map(session,1,AXIS_X) thus becomes "  1 AXIS_X:", the form in which the checker lists its
      // events.
      if (call.rfind("Map(session,", 0) != 0) continue;
      // Map(session,ID,EVENT)
      const std::string inner = call.substr(12, call.size() - 13);
      const std::size_t comma = inner.find(',');
      gaugeEvents.push_back("  " + inner.substr(0, comma) + " " + inner.substr(comma + 1) + ":");
    }

    // The checker, on the same bytes.
    const kvolevers::ProfileFile file = kvolevers::ProfileFromBytes(kShown, bytes);
    std::vector<std::string> checkerIssues;
    std::string checkerCounts;
    std::vector<std::string> checkerEvents;
    for (const std::string& line : LinesOf(kvolevers::CheckText(file))) {
      if (line.rfind(kShown, 0) == 0) checkerIssues.push_back(line);
      // The 10 counts the characters around the path: 8 for "profile " and 2 for ": ".
      if (line.rfind("profile " + kShown + ": ", 0) == 0) checkerCounts = line.substr(kShown.size() + 10);
      if (line.rfind("  ", 0) == 0 && line.find("AXIS_") != std::string::npos)
        checkerEvents.push_back(line.substr(0, line.find(':') + 1));
    }
    // These are ordered comparisons, so the same issues or events in a different order also fail.
    EXPECT_EQ(checkerIssues, gaugeIssues);
    EXPECT_EQ(checkerCounts, gaugeCounts);
    EXPECT_EQ(checkerEvents, gaugeEvents);

    const std::vector<kvolevers::Lever> levers = kvolevers::LeversOf(file.Parsed.Profile);
    const kvo::LeverLayout& layout = kvo::ActiveLayout();
    // The loops below index the checker's levers by the gauge's slot numbers, so unequal counts
    // must stop the test here.
    ASSERT_EQ(static_cast<int>(levers.size()), layout.LeverCount);
    // Init registers the variables, so that the values written later can be read back by name.
    kvo::OnPanelService(Linkage.gauges[0], kvo::kPanelInit, 0);
    for (int slot = 0; slot < layout.LeverCount; ++slot) {
      EXPECT_EQ(levers[slot].Variable, layout.Levers[slot].Variable);
      EXPECT_EQ(levers[slot].Calibration, kvo::CalibrationOf(slot)) << levers[slot].Name;
    }
    // Each lever moved through its own event, published by the gauge.
    for (const std::int32_t raw : {-16384, -12000, -1, 8191, 16383}) {
      for (int id = 0; id < layout.EventCount; ++id) {
        // Events that move several levers are skipped: a mask of 3 has two bits set, a mask of 2
        // just one. The event's index in the layout doubles as the id it is delivered under.
        if (std::popcount(layout.Events[id].Levers) != 1) continue;
        ASSERT_TRUE(fake_simbus::DeliverEvent(static_cast<std::uint32_t>(id), raw));
      }
      // A single update publishes the levers moved by the events above.
      kvo::OnPanelService(Linkage.gauges[0], kvo::kPanelPreUpdate, 0);
      for (int slot = 0; slot < layout.LeverCount; ++slot) {
        const auto value = kvo::host::PanelServices::Instance().Value(layout.Levers[slot].Variable);
        ASSERT_TRUE(value.has_value()) << levers[slot].Name;
        // The expected value uses the checker's calibration, the actual one went through the
        // gauge's, so a difference in either calibration or conversion shows up as unequal
        // doubles.
        EXPECT_EQ(*value, kvo::ConvertLever(raw, levers[slot].Calibration)) << levers[slot].Name << " " << raw;
      }
    }
    kvo::ModuleStop();
    // Every possible slot is reset, not just those of this layout, because the next input may
    // define a different number of levers and would inherit leftover positions.
    for (int i = 0; i < kvo::kMaxLevers; ++i) kvo::LeverAt(i).Reset();
  }
  ImportTable.entries[0].table = nullptr;
}

}  // namespace
