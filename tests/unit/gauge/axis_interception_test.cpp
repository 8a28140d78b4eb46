#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gauge/axis_interception.h"
#include "gauge/lever_publication.h"
#include "gauge/simbus_record.h"
#include "gauge_fixture.h"

namespace {


std::vector<std::string> ExpectedStart(const std::string& h) {
  return {"Open(KVOGauge,0,0,0,0)",
          "Map(" + h + ",0," + Expected().all + ")",
          "Add(" + h + ",0,0,1)",
          "Map(" + h + ",1," + Expected().event[0] + ")",
          "Add(" + h + ",0,1,1)",
          "Map(" + h + ",2," + Expected().event[1] + ")",
          "Add(" + h + ",0,2,1)",
          "Priority(" + h + ",0,10000000)",
          "Dispatch(" + h + ",proc,0)"};
}

using ModuleStartTest = GaugeTest;

// The gauge's report lines of the start, without its first (the version)
// and the profile's (only the profile-driven gauge has them; its own tests
// check them).
std::vector<std::string> ReportedAfterTheProfile() {
  std::vector<std::string> lines;
  for (const auto& l : fake_platform::Lines()) {
    if (l.find(": profile ") == std::string::npos && l.find(": no profile ") == std::string::npos &&
        l.rfind("KVO Gauge " KVO_VERSION ": ", 0) != 0) {
      lines.push_back(l);
    }
  }
  return lines;
}

TEST_F(ModuleStartTest, OpensMapsGroupsAndDispatchesOnceThenPrintsTheBanner) {
  ::testing::internal::CaptureStdout();
  kvo::ModuleStart();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n KVO Gauge Connected...");
  EXPECT_EQ(fake_simbus::Calls(), ExpectedStart("session"));
  EXPECT_NE(kvo::SessionHandle(), nullptr);
  const std::string module = Expected().module;
  std::vector<std::string> lines = ReportedAfterTheProfile();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KVO Gauge: " + module + " connected to SimBus\n",
                       "KVO Gauge: " + module + " holds " + Expected().all + ", " + Expected().event[0] + ", " +
                           Expected().event[1] + "\n"}));

  kvo::ModuleStop();
  EXPECT_EQ(fake_simbus::Calls().back(), "Close(session)");
  EXPECT_EQ(fake_simbus::Calls().size(), 10u);
  EXPECT_EQ(fake_platform::Lines().back(),
            "KVO Gauge: " + module + " stopped; the simulator has its levers back\n");
}

TEST_F(ModuleStartTest, FailedOpenGoesOnWithTheNullHandleSilentlyAndNeverPublishes) {
  for (SimBusResult failure : {kSimBusFail, kSimBusInvalidArg, SimBusResult{1}}) {
    fake_simbus::Reset(failure);
    fake_panel::Reset();
    ::testing::internal::CaptureStdout();
    kvo::ModuleStart();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << failure;
    EXPECT_EQ(fake_simbus::Calls(), ExpectedStart("null"));
    EXPECT_EQ(kvo::SessionHandle(), nullptr);
    EXPECT_FALSE(fake_simbus::DeliverEvent(kvo::Engine1, 5000));
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(failure));
    EXPECT_EQ(ReportedAfterTheProfile(),
              (std::vector<std::string>{"KVO Gauge: " + std::string(Expected().module) +
                                        " not connected: SimBus_Open answered " + status +
                                        "; the simulator keeps its levers\n"}));

    kvo::OnPanelService(Header(), kvo::kPanelInit, 0);
    kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
    EXPECT_EQ(fake_panel::Calls().size(), 4u);
    EXPECT_TRUE(fake_panel::Writes().empty());

    kvo::ModuleStop();
    EXPECT_EQ(fake_simbus::Calls().back(), "Close(null)");
    fake_platform::ClearLines();
  }
}

TEST_F(ModuleStartTest, TheFirstLineOfEachStartNamesTheGaugeAndItsVersion) {
  const std::string first = "KVO Gauge " KVO_VERSION ": " + std::string(Expected().module) +
                            (sizeof(void*) == 8 ? " (x64)" : " (x86)") + " starting\n";
  for (SimBusResult open : {kSimBusOk, kSimBusFail}) {
    fake_simbus::Reset(open);
    fake_platform::ClearLines();
    ::testing::internal::CaptureStdout();
    kvo::ModuleStart();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(fake_platform::Lines().empty());
    EXPECT_EQ(fake_platform::Lines().front(), first);
    kvo::ModuleStop();
    int versioned = 0;
    for (const auto& l : fake_platform::Lines()) versioned += l.rfind("KVO Gauge " KVO_VERSION, 0) == 0;
    EXPECT_EQ(versioned, 1);
  }
}

TEST_F(ModuleStartTest, BannerOncePerSuccessfulStart) {
  ::testing::internal::CaptureStdout();
  kvo::ModuleStart();
  kvo::ModuleStop();
  fake_simbus::Reset(kSimBusFail);
  kvo::ModuleStart();
  kvo::ModuleStop();
  fake_simbus::Reset();
  kvo::ModuleStart();
  kvo::ModuleStop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n KVO Gauge Connected...\n KVO Gauge Connected...");
}

TEST_F(ModuleStartTest, RecordsReachTheHandlerAfterTheOneDispatchCall) {
  ::testing::internal::CaptureStdout();
  kvo::ModuleStart();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fake_simbus::DeliverEvent(kvo::Engine2, -8000));
  EXPECT_EQ(kvo::Lever(kvo::Engine::Two).Raw(), -8000);
  EXPECT_TRUE(kvo::Lever(kvo::Engine::Two).Pending());
  EXPECT_FALSE(kvo::Lever(kvo::Engine::One).Pending());
  kvo::ModuleStop();
}

struct Lever {
  std::int32_t raw;
  bool pending;
};

struct RecordCase {
  const char* what;
  std::vector<std::vector<std::uint32_t>> records;  // 32-bit words each
  Lever engine1;
  Lever engine2;
};

std::vector<std::uint32_t> Event(std::uint32_t id, std::int32_t data, std::uint32_t kind = 4,
                                 std::uint32_t group = 0) {
  return {24, 1, kind, group, id, static_cast<std::uint32_t>(data)};
}

class RecordTest : public GaugeTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, UpdatesLeverState) {
  for (const auto& words : GetParam().records) {
    // A buffer exactly as long as the record, so that a read past its end is
    // seen by the address sanitizer.
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    kvo::OnSimBusRecord(bytes.data(), static_cast<std::uint32_t>(bytes.size()), nullptr);
  }
  EXPECT_EQ(kvo::Lever(kvo::Engine::One).Raw(), GetParam().engine1.raw);
  EXPECT_EQ(kvo::Lever(kvo::Engine::One).Pending(), GetParam().engine1.pending);
  EXPECT_EQ(kvo::Lever(kvo::Engine::Two).Raw(), GetParam().engine2.raw);
  EXPECT_EQ(kvo::Lever(kvo::Engine::Two).Pending(), GetParam().engine2.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordTest,
    ::testing::Values(
        RecordCase{"AllEngines", {Event(0, 8192)}, {8192, true}, {8192, true}},
        RecordCase{"Engine1Twice", {Event(1, 100), Event(1, -200)}, {-200, true}, {0, false}},
        RecordCase{"Engine2", {Event(2, 16383)}, {0, false}, {16383, true}},
        RecordCase{"OutOfRangeStoredUnchanged", {Event(1, -16384)}, {-16384, true}, {0, false}},
        RecordCase{"GroupIgnored", {Event(2, 77, 4, 9)}, {0, false}, {77, true}},
        RecordCase{"ExceptionRecord", {Event(1, 5, 1)}, {0, false}, {0, false}},
        RecordCase{"OtherKind", {Event(1, 5, 2), Event(0, 5, 0)}, {0, false}, {0, false}},
        RecordCase{"UnknownEventId", {Event(3, 5), Event(0xFFFFFFFF, 5)}, {0, false}, {0, false}},
        RecordCase{"LongerRecordReadAsEvent", {{28, 1, 4, 0, 1, 42, 0xDEAD}}, {42, true}, {0, false}}),
    [](const auto& info) { return std::string(info.param.what); });

// The size argument. Our own client (x64) gives each record's true length,
// so a record shorter than the event record is ignored and never read past
// its end; the simulator's library (x86) hands over whole records and its
// size is not used, so the event is read whatever the size says.
struct SizeCase {
  const char* what;
  std::uint32_t length;
  bool readWhenChecked;
};

class RecordSizeTest : public GaugeTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  // A whole event record for engine 1, with a pending value before it.
  static constexpr std::uint32_t kWords[6] = {24, 1, 4, 0, 1, 900};
};

TEST_P(RecordSizeTest, IsCheckedForOurClientAndNotUsedForTheSimulatorsLibrary) {
  const SizeCase c = GetParam();
  struct Use {
    kvo::RecordSizeUse use;
    bool read;
  };
  for (const Use u : {Use{kvo::RecordSizeUse::Checked, c.readWhenChecked}, Use{kvo::RecordSizeUse::NotUsed, true}}) {
    SCOPED_TRACE(u.use == kvo::RecordSizeUse::Checked ? "checked" : "not used");
    kvo::Lever(kvo::Engine::One).Reset();
    kvo::Lever(kvo::Engine::One).Store(300);
    // Where the size is checked, a buffer exactly that long, so that a read
    // past its end shows under the address sanitizer; where it is not, the
    // whole record, as the simulator's library holds it.
    std::vector<std::uint8_t> bytes(sizeof kWords);
    std::memcpy(bytes.data(), kWords, sizeof kWords);
    if (u.use == kvo::RecordSizeUse::Checked) bytes.resize(c.length);
    kvo::ReadSimBusRecord(bytes.empty() ? nullptr : bytes.data(), c.length, u.use);
    if (bytes.empty()) continue;  // a null record is never read
    EXPECT_EQ(kvo::Lever(kvo::Engine::One).Raw(), u.read ? 900 : 300);
    EXPECT_TRUE(kvo::Lever(kvo::Engine::One).Pending());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordSizeTest,
                         ::testing::Values(SizeCase{"Zero", 0, false}, SizeCase{"ShorterThanHeader", 8, false},
                                           SizeCase{"HeaderOnly", 12, false}, SizeCase{"NoData", 20, false},
                                           SizeCase{"OneShort", 23, false}, SizeCase{"Whole", 24, true},
                                           SizeCase{"Longer", 28, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Which of the two this build is: the x86 gauges bind the simulator's
// library, the x64 ones carry our client (and the native tests build the
// x64 logic).
TEST_F(GaugeTest, TheDispatchProcedureUsesTheSizeAsItsBuildsSimBusCallsFor) {
  const bool simulatorsLibrary = sizeof(void*) == 4;
  EXPECT_EQ(kvo::kRecordSizeUse, simulatorsLibrary ? kvo::RecordSizeUse::NotUsed : kvo::RecordSizeUse::Checked);
  kvo::Lever(kvo::Engine::One).Store(300);
  const std::uint32_t words[6] = {24, 1, 4, 0, 1, 900};
  kvo::OnSimBusRecord(const_cast<std::uint32_t*>(words), 20, nullptr);
  EXPECT_EQ(kvo::Lever(kvo::Engine::One).Raw(), simulatorsLibrary ? 900 : 300)
      << "an event record whose size says 20 bytes";
  EXPECT_TRUE(kvo::Lever(kvo::Engine::One).Pending());
}

}  // namespace
