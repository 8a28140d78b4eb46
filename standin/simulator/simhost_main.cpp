// simhost: the simulator stand-in as a program. Serves the wire protocol,
// prints what happens as one greppable line per event, and runs a command
// script (see sim_script.h) from a file or standard input.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "sim_script.h"
#include "wide_text.h"
#include "sim_server.h"
#include "simhost_gauge.h"

namespace {

// Goes to standard output for --help and to standard error after an unknown option; the option
// branches in main have to be kept in step with it by hand.
const char kUsage[] =
    "usage: simhost [options]\n"
    "  --pipe-name NAME    serve this pipe (\\\\.\\pipe\\... or a bare name);\n"
    "                      default \\\\.\\pipe\\SimVendor SimHost v4\\SimBus\n"
    "  --no-pipe           do not serve the pipe\n"
    "  --ipv4-port N       listen on 127.0.0.1:N (default: a free port)\n"
    "  --ipv6-port N       listen on [::1]:N (default: a free port)\n"
    "  --no-ipv4, --no-ipv6\n"
    "  --only LIST         serve only these of pipe,ipv4,ipv6 (comma-separated)\n"
    "  --no-registry       do not publish the ports in the registry\n"
    "  --keep-registry     leave the published ports when exiting\n"
    "  --link-id N         link id of the first connection (0: none offered)\n"
    "  --accept MODE       serve|stall|close|reset|no-open-reply new connections\n"
    "  --busy MS           hold the pipe busy for MS from the start\n"
    "  --pieces N,N,...    cut outgoing records into writes of these sizes\n"
    "  --script FILE|-     run commands from FILE or standard input, then exit\n"
    "  --seconds N         exit after N seconds (also ends a running script)\n"
    "  --gauge DLL         host this gauge in simhost's own process (the in-process\n"
    "                      link through the SIMHOSTMAIN window), run the scripted\n"
    "                      pilot, stop the gauge, show the levers released, exit\n"
    "  --out-of-process    with --gauge: run the gauge in a second simhost process\n"
    "  --pilot thr|pitch|levers  the levers the pilot moves (default thr; levers:\n"
    "                      four throttles)\n"
    "  --pilot-profile FILE  the levers KVOLevers holds with this profile, each\n"
    "                      lever's row also showing what kvolevers convert gives\n"
    "  --pilot-seconds N   length of the pilot's schedule (default 6)\n"
    "  --no-window         do not create the SIMHOSTMAIN window\n"
    "  --quiet             leave out the request, reply, move and event lines\n"
    "  --rows-only         with --gauge: only the pilot's rows, their legend, what the\n"
    "                      gauge run reports, notes and errors\n"
    "  --exact-values      the pilot's rows show each variable's full double\n"
    "                      (default: per cent with one decimal)\n"
    "  --gauge-process DLL host DLL alone (no server, no window), print its\n"
    "                      variables as registered and at every write, stop\n"
    "                      when input ends\n"
    "Without --script, --seconds or --gauge it serves until killed.\n"
    "Output lines start with: ready, listening, registry, connect, request,\n"
    "reply, move, event, position, disconnect, dump, error, ...\n";

std::mutex out_mutex;
bool rows_only = false;

// Called from the main thread, the server's log and the watchdog, so the mutex keeps each line
// whole. Flushing every line lets a program reading the output see it at once and leaves nothing
// buffered when the watchdog terminates the process.
void PrintLine(const std::string& line) {
  if (rows_only && simstandin::RowsOnlyHides(line)) return;
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Accepts decimal text in the range 0 to 65535 with nothing after the number; otherwise *port
// keeps its value. A number too large for long comes back from strtol as LONG_MAX and fails the
// range check. For example 8080 is stored, while 8080x and 70000 are refused.
bool ParsePort(const char* text, std::uint16_t* port) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

// Reads the options before the server is built, then runs either the lone gauge process or a
// server with a hosted pilot, a script, a timed wait or an endless one. The exit status is 2 for
// bad options or settings, 1 for a failed start or run, 3 when the watchdog ends the process,
// otherwise 0.
int main(int argc, char** argv) {
  using namespace simstandin;
  SimServerOptions options;
  options.log = PrintLine;
  std::string script, accept = "serve", pieces;
  long busy_ms = 0, seconds = 0;
  HostedRunOptions hosted;
  std::string gauge_process;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps i onto the option's argument, so the loop does not read it as an option too. A branch
    // should call it once at most; with nothing left it exits with status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "simhost: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--pipe-name") {
      options.pipe_name = Widen(value());
    } else if (arg == "--no-pipe") {
      options.serve_pipe = false;
    } else if (arg == "--no-ipv4") {
      options.serve_ipv4 = false;
    } else if (arg == "--no-ipv6") {
      options.serve_ipv6 = false;
    } else if (arg == "--ipv4-port" || arg == "--ipv6-port") {
      if (!ParsePort(value(), arg == "--ipv4-port" ? &options.ipv4_port : &options.ipv6_port)) {
        std::fprintf(stderr, "simhost: bad port for %s\n", arg.c_str());
        return 2;
      }
    } else if (arg == "--only") {
      // The added commas make each name match whole: pipe,ipv6 becomes ,pipe,ipv6, and leaves ipv4
      // off. All three flags are set, so this overrides an earlier --no-pipe, while a later one
      // still applies.
      const std::string list = "," + std::string(value()) + ",";
      options.serve_pipe = list.find(",pipe,") != std::string::npos;
      options.serve_ipv4 = list.find(",ipv4,") != std::string::npos;
      options.serve_ipv6 = list.find(",ipv6,") != std::string::npos;
    } else if (arg == "--no-registry") {
      options.publish_ports = false;
    } else if (arg == "--keep-registry") {
      options.unpublish_at_stop = false;
    } else if (arg == "--link-id") {
      options.first_link_id = static_cast<std::uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (arg == "--accept") {
      accept = value();
    } else if (arg == "--busy") {
      busy_ms = std::strtol(value(), nullptr, 10);
    } else if (arg == "--pieces") {
      pieces = value();
    } else if (arg == "--script") {
      script = value();
    } else if (arg == "--seconds") {
      seconds = std::strtol(value(), nullptr, 10);
    } else if (arg == "--gauge") {
      hosted.dll = value();
    } else if (arg == "--out-of-process") {
      hosted.out_of_process = true;
    } else if (arg == "--quiet") {
      // Filters only the log handed to the server. The script, the pilot and main itself are given
      // PrintLine directly, so their lines do not pass through here.
      options.log = [](const std::string& line) {
        for (const char* noisy : {"request ", "reply ", "move ", "event "}) {
          if (line.rfind(noisy, 0) == 0) return;
        }
        PrintLine(line);
      };
    } else if (arg == "--rows-only") {
      rows_only = true;
    } else if (arg == "--exact-values") {
      hosted.values = ValueStyle::Exact;
    } else if (arg == "--no-window") {
      hosted.window = false;
    } else if (arg == "--pilot") {
      const std::string name = value();
      hosted.levers = LeverSetNamed(name);
      // RunHostedPilot dereferences this pointer, so an unknown name must end the program here.
      if (!hosted.levers) {
        std::fprintf(stderr, "simhost: --pilot takes thr, pitch or levers\n");
        return 2;
      }
    } else if (arg == "--pilot-profile") {
      const std::string path = value();
      std::ifstream file(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The iterators leave the stream's state alone, so this catches a file that did not open. An
      // empty file is left to the parse and the lever count below.
      if (!file) {
        std::fprintf(stderr, "simhost: cannot read the profile %s\n", path.c_str());
        return 2;
      }
      // Static because hosted.levers keeps a pointer to it, used long after this branch has ended.
      // A second --pilot-profile replaces its contents.
      static LeverSet from_profile{};
      from_profile = LeverSetFromProfile(kvo::ParseLeverProfile(bytes).Profile);
      if (from_profile.Count() == 0) {
        std::fprintf(stderr, "simhost: the profile %s holds no levers\n", path.c_str());
        return 2;
      }
      hosted.levers = &from_profile;
    } else if (arg == "--pilot-seconds") {
      const long n = std::strtol(value(), nullptr, 10);
      // Checked while still signed, so a negative number cannot turn into a huge unsigned
      // duration.
      if (n < 1 || n > 600) {
        std::fprintf(stderr, "simhost: --pilot-seconds takes 1 to 600\n");
        return 2;
      }
      hosted.seconds = static_cast<std::uint32_t>(n);
    } else if (arg == "--gauge-process") {
      gauge_process = value();
    } else {
      std::fprintf(stderr, "simhost: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  if (!gauge_process.empty()) return RunGaugeProcess(gauge_process, hosted.frame_ms, PrintLine);
  if (rows_only && hosted.dll.empty()) {
    std::fprintf(stderr, "simhost: --rows-only goes with --gauge\n");
    return 2;
  }
  if (!hosted.dll.empty() && !script.empty()) {
    std::fprintf(stderr, "simhost: --gauge and --script do not go together\n");
    return 2;
  }

  SimServer server(options);
  SimScript commands(server, PrintLine);
  // Settings that must hold before the first client arrives go in before
  // Start, through the same commands the script offers.
  if (!commands.RunLine("accept " + accept) || commands.Failures() > 0) return 2;
  // The comma operator drops RunLine's answer and looks only at the failure count, which is still
  // 0 from the line above; a rejected list exits before the server starts.
  if (!pieces.empty() && (commands.RunLine("pieces " + pieces), commands.Failures() > 0)) return 2;
  if (!server.Start()) {
    PrintLine("error start");
    return 1;
  }
  // Runs before ready is printed, so whoever waits for that line knows the command has been given.
  if (busy_ms > 0) commands.RunLine("busy " + std::to_string(busy_ms));
  PrintLine("ready");

  std::atomic<bool> finished{false};
  std::thread watchdog;
  if (seconds > 0 && (!script.empty() || !hosted.dll.empty())) {
    // A script that outlives its time is cut off; its server goes with it.
    watchdog = std::thread([&] {
      // Sleeps in tenths of a second, so 6 seconds are 60 rounds, and a run that finishes early is
      // noticed within about 100 ms, which keeps the joins below short.
      for (long t = 0; t < seconds * 10 && !finished; ++t) Sleep(100);
      if (finished) return;
      PrintLine("expired");
      // TerminateProcess runs no destructors and the normal server.Stop is not reached, so the
      // ports are withdrawn here unless --no-registry or --keep-registry was given.
      if (options.publish_ports && options.unpublish_at_stop) server.UnpublishPorts();
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 3);
    });
  }

  if (!hosted.dll.empty()) {
    const int status = RunHostedPilot(server, hosted, PrintLine);
    // Must be set before the join: otherwise the join would wait until the watchdog's time ran
    // out, and that ends the process with status 3.
    finished = true;
    if (watchdog.joinable()) watchdog.join();
    server.Stop();
    PrintLine("stopped");
    return status;
  }
  if (!script.empty()) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (script != "-") {
      file.open(script);
      if (!file) {
        PrintLine("error script " + script);
        finished = true;
        // Destroying a joinable std::thread calls std::terminate, so this early return has to join
        // as well.
        if (watchdog.joinable()) watchdog.join();
        return 1;
      }
      in = &file;
    }
    for (std::string line; std::getline(*in, line);) {
      // A false answer ends the script early but is no failure in itself; the exit status below
      // depends on Failures() alone.
      if (!commands.RunLine(line)) break;
    }
  } else if (seconds > 0) {
    Sleep(static_cast<DWORD>(seconds) * 1000);
  } else {
    // Never returns, so the shutdown below is reached only with a script or a time limit.
    for (;;) Sleep(INFINITE);
  }
  finished = true;
  if (watchdog.joinable()) watchdog.join();
  server.Stop();
  PrintLine("stopped");
  return commands.Failures() == 0 ? 0 : 1;
}
