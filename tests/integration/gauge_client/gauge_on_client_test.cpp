// The x86 gauges in the gauge host, bound through their manifest to our own
// SimBus.dll in the private assembly folder, against the simulator stand-in
// on the default pipe: the pilot's lever movements reach the gauge's
// variables, from a stand-in in this process and from simhost in a process of
// its own. The host plays the simulator's panel: every frame it pumps the
// client's connections, then sends the panel update.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "gauge_host.h"
#include "gauge_variants.h"
#include "panel_services.h"
#include "sim_server.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using kvo::host::GaugeHost;
using kvo::host::PanelServices;

using CallDispatchFn = SimBusResult(KVO_CALL*)(SimBusHandle, DispatchProc, void*);

// A movement of one axis (0: both engines, 1: engine 1, 2: engine 2) and the
// per cent values the gauge must publish, as the shortest decimal that reads
// back as the same double.
struct Movement {
  int axis;
  std::int32_t raw;
  double percent;
};

const Movement kMovements[] = {
    {1, 0, 49.99999999999999},       {0, 16383, 99.99999999999999}, {2, -16383, 0.0},
    {1, 8192, 75.00152597204419},    {2, -1, 49.99694805591161},    {0, 1, 50.003051944088384},
    {1, -8000, 25.584447292925592},
};

// simhost in a Wine process of its own, serving only the default pipe and
// reading its script from what the test writes.
class SimhostProcess {
 public:
  ~SimhostProcess() {
    if (input_) CloseHandle(input_);
    if (process_) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
      CloseHandle(process_);
    }
  }
  bool Start() {
    std::string exe = KVO_TEST_SIMHOST;
    for (char& c : exe)
      if (c == '/') c = '\\';
    std::string command = "\"Z:" + exe + "\" --only pipe --no-registry --seconds 60 --script -";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    if (!CreatePipe(&read, &input_, &inherit, 0)) return false;
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(read);
    if (!started) return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    // Serving once the pipe has a free instance.
    for (int i = 0; i < 100; ++i) {
      if (WaitNamedPipeW(simstandin::kDefaultPipeName, 50)) return true;
      if (WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return false;
      Sleep(50);
    }
    return false;
  }
  bool Command(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    return WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
  }
  // Ends the script; its exit code, which counts the commands that failed.
  DWORD Finish() {
    CloseHandle(input_);
    input_ = nullptr;
    DWORD code = 99;
    if (WaitForSingleObject(process_, 15000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE process_ = nullptr;
};

class GaugeOnClient : public ::testing::TestWithParam<GaugeUnderTest> {
 protected:
  void SetUp() override {
    PanelServices::Instance().Reset();
    ASSERT_TRUE(host_.Load(GetParam().dll)) << host_.Error();
    HMODULE library = GetModuleHandleW(L"SimBus.dll");
    ASSERT_NE(library, nullptr) << "the gauge bound no SimBus.dll";
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(library, path, MAX_PATH);
    library_path_.assign(path, n < MAX_PATH ? n : 0);
    pump_ = reinterpret_cast<CallDispatchFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "SimBus_CallDispatch")));
    ASSERT_NE(pump_, nullptr);
  }

  void TearDown() override {
    host_.Unload();
    if (sim_) sim_->Stop();
  }

  void StartStandIn() {
    simstandin::SimServerOptions options;
    options.serve_ipv4 = options.serve_ipv6 = false;
    options.publish_ports = false;
    sim_ = std::make_unique<simstandin::SimServer>(options);
    ASSERT_TRUE(sim_->Start()) << "the default pipe is taken";
  }

  std::string StartAndInit() {
    ::testing::internal::CaptureStdout();
    host_.Start();
    host_.Init();
    return ::testing::internal::GetCapturedStdout();
  }

  // One panel frame as the simulator runs it.
  void Frame() {
    pump_(nullptr, reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2)),
          reinterpret_cast<void*>(static_cast<std::intptr_t>(-3)));
    host_.Step();
  }

  // Frames until the variable has been written `writes` times (or 5 s pass).
  bool FramesUntilWritten(const char* variable, std::uint64_t writes) {
    for (int i = 0; i < 500; ++i) {
      Frame();
      if (PanelServices::Instance().Writes(variable) >= writes) return true;
      Sleep(10);
    }
    return false;
  }

  // Every movement of the table, made by `move`; each lever it drives must
  // then show its exact per cent value, and the other lever stay untouched.
  template <typename Move>
  void MovementsReachTheVariables(Move move) {
    const GaugeUnderTest& g = GetParam();
    auto& panel = PanelServices::Instance();
    std::uint64_t writes[2] = {0, 0};
    for (const Movement& m : kMovements) {
      SCOPED_TRACE(std::string(g.events[m.axis]) + " " + std::to_string(m.raw));
      ASSERT_NO_FATAL_FAILURE(move(g.events[m.axis], m.raw));
      for (int v = 0; v < 2; ++v) {
        if (m.axis != 0 && m.axis != v + 1) continue;
        ++writes[v];
        ASSERT_TRUE(FramesUntilWritten(g.variables[v], writes[v])) << g.variables[v];
        EXPECT_EQ(*panel.Value(g.variables[v]), m.percent) << g.variables[v];
      }
      for (int v = 0; v < 2; ++v) EXPECT_EQ(panel.Writes(g.variables[v]), writes[v]) << g.variables[v];
    }
  }

  std::unique_ptr<simstandin::SimServer> sim_;
  GaugeHost host_;
  std::string library_path_;
  CallDispatchFn pump_ = nullptr;
};

TEST_P(GaugeOnClient, BindsTheClientFromItsAssemblyFolder) {
  const std::string suffix = "\\SimVendor.SimHost.SimBus\\SimBus.dll";
  ASSERT_GE(library_path_.size(), suffix.size());
  EXPECT_EQ(library_path_.substr(library_path_.size() - suffix.size()), suffix) << library_path_;
  // Our client, not the recording stand-in the other host folder carries.
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"SimBus.dll"), "Recorder_Reset"), nullptr);
}

TEST_P(GaugeOnClient, LeverMovementsReachTheGaugesVariables) {
  const GaugeUnderTest& g = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartStandIn());
  EXPECT_NE(StartAndInit().find("KVO Gauge Connected..."), std::string::npos);
  ASSERT_TRUE(sim_->WaitForConnections(1, 30s));
  EXPECT_EQ(sim_->Connection(1)->kind, "pipe");
  for (const char* event : g.events) ASSERT_TRUE(sim_->WaitForMasked(event, true, 30s)) << event;

  ASSERT_NO_FATAL_FAILURE(MovementsReachTheVariables([&](const char* event, std::int32_t raw) {
    const auto outcome = sim_->MoveAxis(event, raw);
    EXPECT_FALSE(outcome.applied) << "the gauge masks the axis";
    ASSERT_EQ(outcome.deliveries.size(), 1u);
  }));
  // The simulator's own levers never moved: every movement went to the gauge.
  for (const char* event : g.events) EXPECT_FALSE(sim_->AppliedPosition(event).has_value()) << event;

  host_.Stop();
  EXPECT_TRUE(sim_->WaitForEnd(1, 30s)) << "ModuleStop closes the session";
}

TEST_P(GaugeOnClient, LeverMovementsFromSimhostInAProcessOfItsOwn) {
  const GaugeUnderTest& g = GetParam();
  SimhostProcess simhost;
  ASSERT_TRUE(simhost.Start());
  EXPECT_NE(StartAndInit().find("KVO Gauge Connected..."), std::string::npos);
  for (const char* event : g.events) ASSERT_TRUE(simhost.Command(std::string("wait-masked ") + event));

  ASSERT_NO_FATAL_FAILURE(MovementsReachTheVariables([&](const char* event, std::int32_t raw) {
    ASSERT_TRUE(simhost.Command(std::string("move ") + event + " " + std::to_string(raw)));
  }));
  host_.Stop();
  ASSERT_TRUE(simhost.Command("wait-end 1"));
  EXPECT_EQ(simhost.Finish(), 0u) << "a command of simhost's script failed";
}

INSTANTIATE_TEST_SUITE_P(X86, GaugeOnClient, ::testing::ValuesIn(kGaugesUnderTest),
                         [](const auto& info) { return GaugeTestName(info.param); });

}  // namespace
