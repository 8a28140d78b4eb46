/*
 * Runs the live monitor from command line to exit status. Everything that can fail without a link
 * (arguments, profile, CSV file) is settled first; then the wakeup and stop handling are set up,
 * the link is opened and the lever events are requested. After that one loop dispatches records
 * into a Session, shows and records the changes they caused, and waits. The Session is the shared
 * state: the callback fills it during SimBus_CallDispatch and the loop reads and empties it
 * afterwards.
 */
#include "tools/kvolevers/monitor_command.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>

#include "gauge/axis_interception.h"
#include "simbus/simbus_api.h"
#include "tools/kvolevers/kvolevers_cli.h"
#include "tools/kvolevers/lever_monitor.h"
#include "tools/kvolevers/monitor_options.h"
#include "tools/kvolevers/monitor_platform.h"

#if defined(KVO_MONITOR_STATIC_CLIENT)
#include "simbus/client_module.h"
#endif

namespace kvolevers {

namespace {

constexpr const char* kMonitorName = "kvolevers monitor";
// Long enough to cost nothing while idle, short enough that a stop is seen
// at once even where the wakeup was missed.
constexpr unsigned kWaitMs = 250;
constexpr int kBarWidth = 41;

// Flushed each time, so that a line shows at once even when the stream is a pipe or a file.
void Print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string Hex(SimBusResult result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// What the dispatch procedure works on.
struct Session {
  LeverMonitor* Monitor = nullptr;
  // A steady clock, so that setting the system's time does not disturb the seconds of the changes.
  std::chrono::steady_clock::time_point Opened;
  std::uint64_t Count = 0;  // 0: no bound
  // Counts accepted event records, not changes: one event that moves two levers adds 1 here and
  // two entries to Changes.
  std::uint64_t Events = 0;
  std::vector<LeverChange> Changes;  // since the last batch was shown
  bool OutOfMemory = false;
  bool Done() const { return Count != 0 && Events >= Count; }
};

// Called from within SimBus_CallDispatch, with the Session that RunMonitor passed as context. A
// failure is only noted here; the loop acts on it once the dispatch has returned.
void KVO_CALL OnRecord(void* record, std::uint32_t length, void* context) {
  Session& session = *static_cast<Session*>(context);
  // Past --count nothing more is taken, even from the same batch.
  if (session.Done()) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - session.Opened).count();
  try {
    if (session.Monitor->OnRecord(record, length, seconds, session.Changes)) ++session.Events;
  } catch (const std::bad_alloc&) {
    // Nothing may be thrown through the client.
    session.OutOfMemory = true;
  }
}

class Display {
 public:
  // Keeps a reference, so the monitor must outlive the display.
  Display(const LeverMonitor& monitor, bool redraw) : monitor_(monitor), redraw_(redraw) {}

  // Must come before the first Show, which moves the cursor up over the bars printed here.
  void Start() {
    if (redraw_) Print(stdout, Bars());
  }
  // In redraw mode the changes only say that something moved: the bars show each lever's latest
  // state, so several changes in one batch become one picture. The plain mode prints each change.
  void Show(const std::vector<LeverChange>& changes) {
    if (changes.empty()) return;
    if (redraw_) {
      // Back to the first bar, each line drawn anew.
      Print(stdout, "\x1b[" + std::to_string(monitor_.Levers().size()) + "A" + Bars());
      return;
    }
    std::string lines;
    for (const LeverChange& change : changes) lines += PlainLine(monitor_, change) + "\n";
    Print(stdout, lines);
  }

 private:
  std::string Bars() const {
    std::string text;
    // Each line is erased before it is written, so a shorter text leaves nothing of the old one.
    // The newline after each bar puts the cursor exactly as many rows below the first bar as there
    // are levers, which is the distance Show goes back.
    for (const MonitoredLever& lever : monitor_.Levers()) text += "\r\x1b[2K" + BarLine(lever, kBarWidth) + "\n";
    return text;
  }
  const LeverMonitor& monitor_;
  bool redraw_;
};

// The client's module lock, where the client is linked in rather than
// loaded as a library that makes it itself.
struct ClientModule {
#if defined(KVO_MONITOR_STATIC_CLIENT)
  ClientModule() { SimBusClientAttach(); }
  ~ClientModule() { SimBusClientDetach(); }
#endif
};

}  // namespace

std::string MonitorConfigText(const MonitorEndpoint& endpoint) {
  // The host goes in as it stands. ParseEndpoint admits no line break in it, so an endpoint from
  // there cannot add a line of its own. For [::1]:500 the values are IPv6, ::1 and 500.
  return std::string("[SimBus]\r\nProtocol=") + (endpoint.IPv6 ? "IPv6" : "IPv4") + "\r\nAddress=" + endpoint.Host +
         "\r\nPort=" + std::to_string(endpoint.Port) + "\r\n";
}

int RunMonitor(const std::vector<std::string>& args) {
  std::string err;
  const auto options = ParseMonitorArgs(args, err);
  if (!options) {
    Print(stderr, err);
    return kStatusFailed;
  }
  if (options->Help) {
    Print(stdout, kMonitorHelp);
    return kStatusOk;
  }
  // Stays as constructed when no --profile is given, and the levers then come from that default.
  kvo::LeverProfile profile;
  if (!options->Profile.empty()) {
    const ProfileFile file = LoadProfile(options->Profile);
    if (file.Status != FileStatus::Read) {
      Print(stderr, "kvolevers: " + UnreadableText(file) + "\n");
      return kStatusFailed;
    }
    // Issues are reported but do not stop the run; the profile still applies.
    std::string issues;
    for (const kvo::ProfileIssue& issue : file.Parsed.Issues) issues += kvo::DescribeIssue(file.Shown, issue) + "\n";
    Print(stderr, issues);
    profile = file.Parsed.Profile;
  }
  LeverMonitor monitor(profile);
  if (monitor.Levers().empty()) {
    Print(stderr, "kvolevers: the profile holds no levers; there is nothing to monitor\n");
    return kStatusFailed;
  }
  std::ofstream csv;
  if (!options->Csv.empty()) {
    csv.open(options->Csv, std::ios::binary | std::ios::trunc);
    csv << kCsvHeader << "\n";
    // Writing the header at once shows whether the file can be written before a link is opened.
    if (!csv.flush()) {
      Print(stderr, "kvolevers: cannot write " + options->Csv + "\n");
      return kStatusFailed;
    }
  }

  std::string why;
  // Declared before the objects below, so it is destroyed after them and still exists when
  // StopFinished runs.
  LinkWakeup wakeup;
  if (!wakeup.Create(why)) {
    Print(stderr, "kvolevers: " + why + "\n");
    return kStatusIssues;
  }
  InstallStopRequest(wakeup);
  // However the run ends, a stop handler that holds the process lets go.
  struct Finished {
    ~Finished() { StopFinished(); }
  } finished;
  // Attached before SimBus_Open and detached on return, after SimBus_Close.
  [[maybe_unused]] ClientModule client;
  const MonitorEndpoint& endpoint = options->Endpoint;
  SimBusHandle handle = nullptr;
  SimBusResult open = kSimBusFail;
  {
    // The folder object lives just long enough for SimBus_Open, whose last argument picks
    // configuration index 0, the section MonitorConfigText writes.
    ConfigFolder folder;
    if (!folder.Enter(MonitorConfigText(endpoint), why)) {
      Print(stderr, "kvolevers: " + why + "\n");
      return kStatusIssues;
    }
    open = SimBus_Open(&handle, kMonitorName, nullptr, 0, wakeup.EventArgument(), 0);
  }
  if (open != kSimBusOk) {
    Print(stderr, "kvolevers: cannot connect to " + endpoint.Shown + ": SimBus_Open answered " + Hex(open) + "\n");
    return kStatusIssues;
  }

  // As the gauge asks: each event mapped and at once put maskable into the
  // group, the group's priority once after all of them.
  const kvo::LeverLayout& layout = monitor.Layout();
  std::string refused;
  // The index doubles as the client event id. LeverMonitor::OnRecord looks the id of a record up
  // in the same layout, so the two must keep the same numbering.
  for (int id = 0; id < layout.EventCount; ++id) {
    const auto clientEvent = static_cast<std::uint32_t>(id);
    const SimBusResult mapped = SimBus_MapClientEventToSimEvent(handle, clientEvent, layout.Events[id].SimEvent);
    const SimBusResult grouped = SimBus_AddClientEventToNotificationGroup(handle, kvo::kLeverGroup, clientEvent, 1);
    // A refused event is collected for one message and the run goes on with the others.
    if (mapped != kSimBusOk || grouped != kSimBusOk) refused += std::string(refused.empty() ? "" : ", ") + layout.Events[id].SimEvent;
  }
  const SimBusResult priority = SimBus_SetNotificationGroupPriority(handle, kvo::kLeverGroup, kvo::kLeverGroupPriority);
  if (!refused.empty()) Print(stderr, "kvolevers: could not ask for " + refused + "\n");
  if (priority != kSimBusOk)
    Print(stderr, "kvolevers: could not give the lever group its priority (" + Hex(priority) +
                      "); the simulator may keep its levers\n");
  std::string held;
  for (int id = 0; id < layout.EventCount; ++id) held += std::string(id ? ", " : "") + layout.Events[id].SimEvent;
  Print(stderr, "kvolevers: connected to " + endpoint.Shown + ", holding " + held + "; Ctrl-C to stop\n");

  Session session;
  session.Monitor = &monitor;
  session.Opened = std::chrono::steady_clock::now();
  session.Count = options->Count;
  Display display(monitor, RedrawingTerminal());
  display.Start();
  int status = kStatusOk;
  for (;;) {
    const SimBusResult dispatched = SimBus_CallDispatch(handle, &OnRecord, &session);
    // Shown and recorded before the result of the dispatch is looked at, so changes that arrived
    // ahead of a broken link are not lost.
    display.Show(session.Changes);
    if (csv.is_open() && !session.Changes.empty()) {
      for (const LeverChange& change : session.Changes) csv << CsvLine(monitor, change) << "\n";
      // Flushed per batch, so that a full disk is noticed here and the rows so far have left the
      // stream's buffer.
      if (!csv.flush()) {
        Print(stderr, "kvolevers: cannot write " + options->Csv + "; stopping\n");
        status = kStatusIssues;
        break;
      }
    }
    // Without this the next pass would show and record the same changes again.
    session.Changes.clear();
    if (session.OutOfMemory) {
      Print(stderr, "kvolevers: out of memory; stopping\n");
      status = kStatusIssues;
      break;
    }
    if (dispatched != kSimBusOk) {
      Print(stderr, "kvolevers: the link to " + endpoint.Shown + " broke (" + Hex(dispatched) + ")\n");
      status = kStatusIssues;
      break;
    }
    // Checked before the wait, so a finished count or a stop does not sit through another one.
    if (session.Done() || StopRequested()) break;
    wakeup.Wait(kWaitMs);
  }
  // Reached from each way out of the loop, a broken link included. A failed close turns status 0
  // into 1; after an earlier failure its result goes unreported, as that failure has had its
  // message.
  const SimBusResult closed = SimBus_Close(handle);
  if (status == kStatusOk) {
    if (closed == kSimBusOk)
      Print(stderr, "kvolevers: link closed after " + std::to_string(session.Events) +
                        " lever events; the simulator has its levers back\n");
    else {
      Print(stderr, "kvolevers: closing the link answered " + Hex(closed) + "\n");
      status = kStatusIssues;
    }
  }
  return status;
}

}  // namespace kvolevers
