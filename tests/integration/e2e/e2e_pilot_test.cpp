// The gauges end to end in the simulator stand-in: a pilot moves both levers
// one at a time and together while the gauge holds the lever events; the
// gauge's variables follow with the exact per cent values, the simulator's
// own lever positions stay where they were, and are applied again once the
// gauge has stopped. Hosted in this process (the in-process link through the
// SIMHOSTMAIN window), over TCP, and in a second process. Also the client's
// side of the link on its own, linked into this test.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "gauge_process.h"
#include "host_window.h"
#include "in_process_link.h"
#include "panel_host.h"
#include "pilot.h"
#include "sim_server.h"
#include "sim_wire_records.h"
#include "simbus/simbus_api.h"

namespace simstandin {
namespace {

using namespace std::chrono_literals;

struct GaugeCase {
  const char* module;
  const LeverSet* levers;
};

std::string DllPath(const GaugeCase& g) { return Stage() + "\\" + g.module + ".dll"; }

bool AllHeld(SimWorld& w, const LeverSet& l) {
  return w.IsMasked(l.axis_all) && w.IsMasked(l.axis[0]) && w.IsMasked(l.axis[1]);
}
bool NoneHeld(SimWorld& w, const LeverSet& l) {
  return !w.IsMasked(l.axis_all) && !w.IsMasked(l.axis[0]) && !w.IsMasked(l.axis[1]);
}

// The simulator's own positions before any gauge holds the levers.
constexpr std::int32_t kPresetAll = 3333, kPreset[2] = {1111, 2222};

void PresetPositions(SimServer& server, const LeverSet& l) {
  ASSERT_TRUE(server.MoveAxis(l.axis_all, kPresetAll).applied);
  ASSERT_TRUE(server.MoveAxis(l.axis[0], kPreset[0]).applied);
  ASSERT_TRUE(server.MoveAxis(l.axis[1], kPreset[1]).applied);
}

void ExpectPresetPositions(SimServer& server, const LeverSet& l) {
  EXPECT_EQ(server.AppliedPosition(l.axis_all), kPresetAll);
  EXPECT_EQ(server.AppliedPosition(l.axis[0]), kPreset[0]);
  EXPECT_EQ(server.AppliedPosition(l.axis[1]), kPreset[1]);
}

// What the pilot does while the gauge holds the levers: lever 1 alone,
// lever 2 alone, both through the event for all engines. Every move changes
// the value of each lever it drives, so each check shows a new value.
struct PilotStep {
  int lever;  // 0, 1: that engine's event; 2: the event for both
  std::int32_t value;
};
const PilotStep kPilotSteps[] = {
    {0, 8192}, {0, 16383}, {0, -16383}, {0, 1},       // lever 1, one at a time
    {1, -1},   {1, 12345}, {1, -16383}, {1, 16383},   // lever 2
    {2, 0},    {2, 16383}, {2, -12000}, {2, -16383},  // together
    {0, 4095}, {1, -4095},                            // and apart again
};

// Drives the pilot's steps; `variable` reads the gauge's variables, `frame`
// runs one panel frame wherever the gauge lives. `follow`: whether the
// variables must follow (false where nobody pumps the client's records).
void FlyPilot(SimServer& server, const LeverSet& l, const std::function<void()>& frame,
              const std::function<std::optional<double>(const std::string&)>& variable, bool follow) {
  // A variable holds 0 from its registration until its lever first moves.
  std::optional<std::int32_t> raw[2];
  for (const auto& step : kPilotSteps) {
    SCOPED_TRACE("lever " + std::to_string(step.lever) + " value " + std::to_string(step.value));
    const char* event = step.lever == 2 ? l.axis_all : l.axis[step.lever];
    const MoveOutcome outcome = server.MoveAxis(event, step.value);
    EXPECT_FALSE(outcome.applied);
    ASSERT_EQ(outcome.deliveries.size(), 1u);
    EXPECT_TRUE(outcome.deliveries[0].masks);
    EXPECT_TRUE(outcome.deliveries[0].sent);
    for (int n = 0; n < 2; ++n) {
      if (step.lever == n || step.lever == 2) raw[n] = step.value;
    }
    if (!follow) continue;
    const double want[2] = {raw[0] ? AxisPercent(*raw[0]) : 0.0, raw[1] ? AxisPercent(*raw[1]) : 0.0};
    const bool reached = FramesUntil(frame, [&] {
      return variable(l.variable[0]) == want[0] && variable(l.variable[1]) == want[1];
    });
    EXPECT_TRUE(reached) << l.variable[0] << "=" << variable(l.variable[0]).value_or(-1) << " want " << want[0]
                         << ", " << l.variable[1] << "=" << variable(l.variable[1]).value_or(-1) << " want "
                         << want[1];
    ExpectPresetPositions(server, l);
  }
  ExpectPresetPositions(server, l);
}

// After the gauge has stopped the simulator applies every lever event again.
void ExpectReleased(SimServer& server, const LeverSet& l) {
  ASSERT_TRUE(server.World().WaitUntil([&] { return NoneHeld(server.World(), l); }, 10000ms));
  const struct {
    const char* event;
    std::int32_t value;
  } moves[] = {{l.axis[0], -7000}, {l.axis[1], 7001}, {l.axis_all, 7002}};
  for (const auto& m : moves) {
    const MoveOutcome outcome = server.MoveAxis(m.event, m.value);
    EXPECT_TRUE(outcome.applied) << m.event;
    EXPECT_TRUE(outcome.deliveries.empty()) << m.event;
    EXPECT_EQ(server.AppliedPosition(m.event), m.value);
  }
}

class GaugeEndToEnd : public ::testing::TestWithParam<GaugeCase> {};

// The gauge in the simulator's own process.
void RunInProcess(const GaugeCase& g, bool tcp) {
  const LeverSet& l = *g.levers;
  ClientConfig config;
  SimServer server(tcp ? Ipv4Only() : PipeOnly());
  ASSERT_TRUE(server.Start());
  if (tcp) ConfigureTcp(server);
  const char* kind = tcp ? "ipv4" : "pipe";
  InProcessLink link(server.World());
  HostWindow window([&](void* r) { link.OnRecord(r); });
  ASSERT_TRUE(window.Create()) << GetLastError();
  PanelHost panel(&link);
  ASSERT_TRUE(panel.Load(DllPath(g))) << panel.Error();
  PresetPositions(server, l);
  auto frame = [&] {
    panel.Frame();
    HostWindow::WaitServing(5);
  };

  panel.Start();
  ASSERT_TRUE(FramesUntil(frame, [&] { return AllHeld(server.World(), l); }));
  const auto connection = server.Connection(1);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->kind, kind);
  EXPECT_EQ(connection->application_name, "KVOGauge");
  auto session = server.World().Session(1);
  ASSERT_TRUE(session);
  const bool linked = sizeof(void*) == 8;  // the x64 client registers; x86 binds the simulator's library
  if (linked) {
    // Registered, and the simulator's functions handed over, once the pump
    // has brought the Open reply to the client.
    ASSERT_TRUE(FramesUntil(frame, [&] { return link.Stats().accepted == 1; }));
    const LinkStats s = link.Stats();
    EXPECT_EQ(s.teardown_queries, 1u);
    EXPECT_EQ(s.dispatch_entries, 1u);
    EXPECT_NE(s.dispatch_entry, 0u);
    EXPECT_EQ(s.registrations, 1u);
    EXPECT_EQ(s.refused_records, 0u);
    EXPECT_EQ(window.LinkCommands(), 3u);
    const auto regs = link.Registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].link_id, connection->link_id);
    EXPECT_EQ(regs[0].session_id, 1u);
    EXPECT_TRUE(regs[0].accepted);
  }
  // Open, three mappings, three group entries, the priority: all sent in
  // ModuleStart, before the Open reply, so through the transport.
  EXPECT_EQ(session->RequestCount(), 8u);
  EXPECT_EQ(session->LinkRequestCount(), 0u);
  const std::size_t transport_bytes = session->ReceivedBytes().size();

  FlyPilot(server, l, frame, [&](const std::string& n) { return panel.Variable(n); }, true);
  EXPECT_EQ(session->ReceivedBytes().size(), transport_bytes);
  const LinkStats flown = link.Stats();
  if (linked) {
    // Every event record went through DeliverHostRecord and the pump.
    EXPECT_EQ(flown.deliveries, std::size(kPilotSteps));
    EXPECT_GT(flown.pumps, 0u);
    EXPECT_TRUE(panel.PumpedByLink());
  } else {
    EXPECT_TRUE(panel.PumpedByLibrary() || panel.PumpedByLink());
  }

  panel.Stop();
  const LinkStats closed = link.Stats();
  if (linked) {
    EXPECT_EQ(closed.teardowns, 1u);
    EXPECT_EQ(closed.teardown_argument, closed.registered_entry);
    EXPECT_EQ(closed.dispatch_entry, 0u);  // no more pumping
    // Every delivered record came back; nothing handed out is left over.
    EXPECT_EQ(closed.releases, closed.deliveries);
  }
  EXPECT_EQ(closed.delivered_outstanding, 0u);
  EXPECT_EQ(closed.allocated_outstanding, 0u);
  EXPECT_EQ(closed.bad_calls, 0u);
  EXPECT_FALSE(link.Frame());
  ExpectReleased(server, l);
  panel.Unload();
}

TEST_P(GaugeEndToEnd, InProcessPilot) { RunInProcess(GetParam(), false); }

TEST_P(GaugeEndToEnd, OverTcpPilot) { RunInProcess(GetParam(), true); }

// The gauge in a second process: no window of its process exists (this
// process's window is another process's to it), so it never sends a link
// command and works over the pipe alone.
TEST_P(GaugeEndToEnd, SecondProcessPilot) {
  const GaugeCase& g = GetParam();
  const LeverSet& l = *g.levers;
  ClientConfig config;
  SimServer server(PipeOnly());
  ASSERT_TRUE(server.Start());
  InProcessLink link(server.World());
  HostWindow window([&](void* r) { link.OnRecord(r); });
  ASSERT_TRUE(window.Create()) << GetLastError();
  PresetPositions(server, l);

  GaugeProcess child;
  ASSERT_TRUE(child.Start(SimhostPath(), DllPath(g), [](const std::string& line) {
    std::fprintf(stderr, "gauge process: %s\n", line.c_str());
  })) << GetLastError();
  auto frame = [] { HostWindow::WaitServing(10); };
  ASSERT_TRUE(FramesUntil(frame, [&] { return AllHeld(server.World(), l); }, 20s));
  ASSERT_TRUE(child.WaitForLine("gauge started", 10s));
  EXPECT_EQ(server.ConnectionCount(), 1u);
  // The x86 gauges bind the simulator's SimBus.dll, which that process pumps;
  // the x64 client's records wait for a pump no process runs for it.
  bool pumped = false;
  for (const auto& line : child.Lines()) pumped = pumped || line == "gauge started pump=library";
  EXPECT_EQ(pumped, sizeof(void*) == 4);

  FlyPilot(server, l, frame, [&](const std::string& n) { return child.Variable(n); }, pumped);
  auto session = server.World().Session(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->RequestCount(), 8u);
  EXPECT_EQ(session->LinkRequestCount(), 0u);

  EXPECT_EQ(child.Stop(), 0);
  EXPECT_TRUE(server.WaitForEnd(1, 30000ms));
  ExpectReleased(server, l);
  EXPECT_EQ(window.LinkCommands(), 0u);
  const LinkStats s = link.Stats();
  EXPECT_EQ(s.teardown_queries + s.dispatch_entries + s.registrations + s.refused_records, 0u);
  EXPECT_EQ(s.deliveries, 0u);
}

// KVOLevers with no profile beside it (none is in the stage folder) takes the
// throttles exactly as KVOThr does.
const GaugeCase kGauges[] = {
    {"KVOThr", &kThrottleLevers}, {"KVOPitch", &kPropellerLevers}, {"KVOLevers", &kThrottleLevers}};

INSTANTIATE_TEST_SUITE_P(Gauges, GaugeEndToEnd, ::testing::ValuesIn(kGauges),
                         [](const auto& info) { return std::string(info.param.module); });

// The client linked into this process, as another add-on of the simulator:
// its requests after the hand-over reach the session through HostSend, not
// the pipe, and records come back through DeliverHostRecord and the pump.
struct Seen {
  std::vector<std::vector<std::uint8_t>> records;
};

void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* seen = static_cast<Seen*>(context);
  const auto* p = static_cast<const std::uint8_t*>(record);
  seen->records.emplace_back(p, p + length);
}

TEST(ClientLink, RequestsThroughHostSendRecordsThroughDelivery) {
  ClientConfig config;
  SimServer server(PipeOnly());
  ASSERT_TRUE(server.Start());
  InProcessLink link(server.World());
  HostWindow window([&](void* r) { link.OnRecord(r); });
  ASSERT_TRUE(window.Create()) << GetLastError();
  auto frame = [&] {
    link.Frame();
    HostWindow::WaitServing(5);
  };
  const auto dispatch_entry = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&SimBus_CallDispatch));

  SimBusHandle h = nullptr;
  ASSERT_EQ(SimBus_Open(&h, "LinkTest", nullptr, 0, nullptr, 0), kSimBusOk);
  LinkStats s = link.Stats();
  EXPECT_EQ(s.teardown_queries, 1u);
  EXPECT_EQ(s.dispatch_entries, 1u);
  EXPECT_EQ(s.dispatch_entry, dispatch_entry);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
  ASSERT_TRUE(FramesUntil(frame, [&] { return link.Stats().accepted == 1; }));
  // The Open reply reached the application too, through the pump.
  ASSERT_FALSE(seen.records.empty());
  EXPECT_EQ(seen.records[0].size(), sizeof(OpenReply));

  auto session = server.World().Session(1);
  ASSERT_TRUE(session);
  const std::size_t pipe_bytes = session->ReceivedBytes().size();
  EXPECT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 7, "AXIS_THROTTLE1_SET"), kSimBusOk);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(h, 3, 7, 1), kSimBusOk);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 3, kMaskingPriority), kSimBusOk);
  // Served at once, on this thread, as the same session.
  EXPECT_EQ(session->LinkRequestCount(), 3u);
  EXPECT_EQ(session->RequestCount(), 4u);
  EXPECT_EQ(session->ReceivedBytes().size(), pipe_bytes);
  EXPECT_EQ(session->EventMappings().at(7), "AXIS_THROTTLE1_SET");
  EXPECT_EQ(session->Groups().at(3).priority, kMaskingPriority);
  s = link.Stats();
  EXPECT_EQ(s.sends, 3u);
  EXPECT_EQ(s.allocations, 3u);
  EXPECT_EQ(s.allocated_outstanding, 0u);

  const MoveOutcome outcome = server.MoveAxis("AXIS_THROTTLE1_SET", -1234);
  EXPECT_FALSE(outcome.applied);
  const std::size_t before = seen.records.size();
  ASSERT_TRUE(FramesUntil(frame, [&] { return seen.records.size() > before; }));
  ASSERT_EQ(seen.records.back().size(), sizeof(EventRecord));
  EventRecord event;
  std::memcpy(&event, seen.records.back().data(), sizeof event);
  EXPECT_EQ(event.Header.Kind, kRecordKindEvent);
  EXPECT_EQ(event.GroupId, 3u);
  EXPECT_EQ(event.ClientEventId, 7u);
  EXPECT_EQ(event.Data, -1234);
  s = link.Stats();
  EXPECT_EQ(s.deliveries, 1u);
  EXPECT_EQ(s.releases, 1u);  // handed back once dispatched
  EXPECT_EQ(session->ReceivedBytes().size(), pipe_bytes);

  // One more record waits undispatched when the connection closes: the close
  // hands it back as well.
  server.MoveAxis("AXIS_THROTTLE1_SET", 99);
  link.DeliverQueued();
  EXPECT_EQ(link.Stats().delivered_outstanding, 1u);
  EXPECT_EQ(SimBus_Close(h), kSimBusOk);
  s = link.Stats();
  EXPECT_EQ(s.teardowns, 1u);
  EXPECT_EQ(s.teardown_argument, dispatch_entry);
  EXPECT_EQ(s.deliveries, 2u);
  EXPECT_EQ(s.releases, 2u);
  EXPECT_EQ(s.delivered_outstanding, 0u);
  EXPECT_EQ(s.bad_calls, 0u);
  EXPECT_TRUE(server.WaitForEnd(1, 30000ms));
  EXPECT_EQ(window.LinkCommands(), 3u);
}

}  // namespace
}  // namespace simstandin
