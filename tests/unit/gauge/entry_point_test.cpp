// Nothing thrown leaves the host's entry points. Each allocation that
// ModuleStart, ModuleStop and the panel callback make is failed in turn
// (1st, 2nd, ... until one runs without reaching the failure): none may let
// std::bad_alloc out, and what needs no memory (every SimBus step, every
// lever published) still happens.
#include <string>
#include <vector>

#include "failing_new.h"
#include "gauge/axis_interception.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_config.h"
#include "gauge/lever_publication.h"
#include "gauge_fixture.h"

namespace {

using kvo::host::PanelServices;

// The host's services are C functions that never throw: the stand-in's
// bookkeeping behind them must not fail in their place.
kvo::PanelServiceTable gTable;
kvo::PanelServiceTable* gRealTable = nullptr;

template <class Service>
Service Real(int entry) {
  return reinterpret_cast<Service>(gRealTable->entries[entry]);
}
std::int32_t KVO_CALL LookUp(const char* name) {
  const failing_new::Exempt exempt;
  return Real<kvo::VariableNameService>(kvo::kServiceLookupVariable)(name);
}
std::int32_t KVO_CALL Register(const char* name) {
  const failing_new::Exempt exempt;
  return Real<kvo::VariableNameService>(kvo::kServiceRegisterVariable)(name);
}
std::int32_t KVO_CALL Set(std::int32_t id, double value) {
  const failing_new::Exempt exempt;
  return Real<kvo::SetVariableService>(kvo::kServiceSetVariable)(id, value);
}

class EntryPointTest : public GaugeTest {
 protected:
  void SetUp() override {
    GaugeTest::SetUp();
    gRealTable = fake_panel::Table(0);
    gTable = *gRealTable;
    gTable.entries[kvo::kServiceLookupVariable] = reinterpret_cast<kvo::PanelServiceEntry>(&LookUp);
    gTable.entries[kvo::kServiceRegisterVariable] = reinterpret_cast<kvo::PanelServiceEntry>(&Register);
    gTable.entries[kvo::kServiceSetVariable] = reinterpret_cast<kvo::PanelServiceEntry>(&Set);
    ImportTable.entries[0].table = &gTable;
    // The profile-driven gauge reads one; the others have none to read.
    fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n");
  }
  void TearDown() override {
    failing_new::FailAt(0);
    fake_platform::RemoveFile(kProfile);
    // The last profile's calibration would outlive the test and change what
    // later tests publish: a start without the profile puts the default back.
    Start();
    kvo::ModuleStop();
    GaugeTest::TearDown();
  }

  // Runs an entry point with the n-th allocation failing; answers whether
  // the failure was reached, and notes whether anything was thrown out.
  template <class EntryPoint>
  static bool RunFailing(std::uint64_t n, EntryPoint entry, bool& threw) {
    threw = false;
    failing_new::FailAt(n);
    try {
      entry();
    } catch (...) {
      threw = true;
    }
    const bool fired = failing_new::Fired();
    failing_new::FailAt(0);
    return fired;
  }
  static void Start() {
    ::testing::internal::CaptureStdout();
    kvo::ModuleStart();
    ::testing::internal::GetCapturedStdout();
  }
  static void Frame() { kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0); }

  static constexpr const wchar_t* kProfile = L"KVOLevers.ini";
};

TEST_F(EntryPointTest, ModuleStartLetsNoExceptionOutAndStillTakesEverySimBusStep) {
  Start();
  const std::vector<std::string> expected = fake_simbus::Calls();
  kvo::ModuleStop();
  ASSERT_GE(expected.size(), 9u);

  std::uint64_t n = 1;
  for (;; ++n) {
    fake_simbus::Reset();
    bool threw = false;
    ::testing::internal::CaptureStdout();
    const bool fired = RunFailing(n, [] { kvo::ModuleStart(); }, threw);
    const std::string banner = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(threw) << "an exception left ModuleStart at allocation " << n;
    EXPECT_EQ(fake_simbus::Calls(), expected) << "allocation " << n;
    EXPECT_EQ(banner, kvo::kConnectedBanner) << "allocation " << n;
    kvo::ModuleStop();
    if (!fired) break;
  }
  EXPECT_GT(n, 1u) << "ModuleStart allocated nothing: the sweep failed no allocation";
}

TEST_F(EntryPointTest, ModuleStopLetsNoExceptionOutAndStillCloses) {
  std::uint64_t n = 1;
  for (;; ++n) {
    fake_simbus::Reset();
    Start();
    bool threw = false;
    const bool fired = RunFailing(n, [] { kvo::ModuleStop(); }, threw);
    EXPECT_FALSE(threw) << "an exception left ModuleStop at allocation " << n;
    EXPECT_EQ(fake_simbus::Calls().back(), "Close(session)") << "allocation " << n;
    if (!fired) break;
  }
  EXPECT_GT(n, 1u) << "ModuleStop allocated nothing: the sweep failed no allocation";
}

// The panel callback of the profile-driven gauge looks at its profile and
// applies a changed one; without memory for that, the lever is still
// published.
TEST_F(EntryPointTest, ThePanelCallbackLetsNoExceptionOutAndStillPublishes) {
  Start();
  kvo::OnPanelService(Header(), kvo::kPanelInit, 0);
  const char* variable = Expected().variable[0];
  std::uint64_t n = 1;
  for (;; ++n) {
    ASSERT_TRUE(fake_simbus::DeliverEvent(kvo::Engine1, static_cast<std::int32_t>(n)));
    fake_platform::WriteFile(kProfile, "[Levers]\nThrottle=2\n[Throttle1]\nInvert=" + std::to_string(n % 2) + "\n");
    fake_platform::Advance(kvo::kProfileCheckMs);
    const std::uint64_t writes = PanelServices::Instance().Writes(variable);
    bool threw = false;
    const bool fired = RunFailing(n, [] { Frame(); }, threw);
    EXPECT_FALSE(threw) << "an exception left the panel callback at allocation " << n;
    EXPECT_GT(PanelServices::Instance().Writes(variable), writes) << "allocation " << n;
    if (!fired) break;
  }
  if (kvo::kGaugeVariant.ProfileFile != nullptr) {
    EXPECT_GT(n, 1u) << "the callback allocated nothing: the sweep failed no allocation";
  }
  kvo::ModuleStop();
}

}  // namespace
