// The soak: many threads at once open and close the x64 client against the
// simulator stand-in in this process, over its pipe, over TCP and through
// its in-process link (the SIMHOSTMAIN window of this process), thousands of
// times; at checkpoints, with every thread parked and every connection
// ended, it reads the heap and the handles this process holds and says at
// the end whether they stayed flat. Not a test of the suite: scripts/soak.
//
// Heap: busy bytes of GetProcessHeap() by HeapWalk (the client allocates
// only there; the stand-in allocates from the C run-time's own heap). The
// verdict takes off exactly what the system's pool keeps for good of each
// closed binding of the client's (Wine 8: the list of completions of one
// that had a completion, the binding itself of one that had none; measured
// at the start, 0 on a pool that keeps nothing), and both figures are
// shown. Handles: this process's own, probed
// by value, as GetProcessHandleCount answers 0 under Wine; the stand-in's
// connections are let go before each reading, so that what grows is the
// client's. Both counts check themselves first.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_window.h"
#include "in_process_link.h"
#include "process_census.h"
#include "sim_server.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/client_module.h"
#include "simbus/os/win32/pool_bindings.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Link { Pipe, Tcp, InProcess };
const char* LinkName(Link l) {
  switch (l) {
    case Link::Pipe:
      return "pipe";
    case Link::Tcp:
      return "tcp";
    case Link::InProcess:
      return "inprocess";
  }
  return "?";
}

struct Options {
  long cycles = 10000;  // per transport
  int threads = 16;
  long checkpoint = 500;
  std::vector<Link> links{Link::Pipe, Link::Tcp, Link::InProcess};
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: simbus_soak [--cycles N] [--threads N] [--checkpoint N] [--transport pipe|tcp|inprocess|all]\n"
               "Open/close cycles of the SimBus client against the simulator stand-in in this\n"
               "process, N threads at once; heap and handles every checkpoint cycles.\n"
               "  --cycles N       cycles per transport (default 10000)\n"
               "  --threads N      threads cycling at once (default 16)\n"
               "  --checkpoint N   cycles between readings (default 500)\n"
               "  --transport T    pipe, tcp, inprocess or all (default all)\n");
}

bool ParseCount(const char* text, long low, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!text[0] || *end || v < low || v > 100000000) return false;
  *out = v;
  return true;
}

// ---- one cycle ------------------------------------------------------------------

// What dispatch handed out in one cycle; in-process, the simulator's pump
// may dispatch too, from its window's thread.
struct CycleSeen {
  std::atomic<bool> reply{false};
  std::atomic<std::uint32_t> link_id{0};
};

constexpr std::uint32_t kOpenReplySize = 308;
constexpr std::size_t kLinkIdOffset = 300;

void KVO_CALL TakeRecord(void* record, std::uint32_t length, void* context) {
  auto* seen = static_cast<CycleSeen*>(context);
  if (length != kOpenReplySize) return;
  std::uint32_t id = 0;
  std::memcpy(&id, static_cast<const std::uint8_t*>(record) + kLinkIdOffset, sizeof id);
  seen->link_id = id;
  seen->reply = true;
}

struct Failures {
  std::mutex mutex;
  std::map<std::string, long> counts;
  void Add(const std::string& what) {
    std::lock_guard lock(mutex);
    ++counts[what];
  }
  long Total() {
    std::lock_guard lock(mutex);
    long n = 0;
    for (const auto& [what, count] : counts) n += count;
    return n;
  }
};

std::string Hex(SimBusResult r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(r));
  return text;
}

// Open, the Open reply dispatched, one request, close; in-process the
// request must have gone through the simulator's HostSend.
void Cycle(Link link, simstandin::SimServer& server, Failures& failures) {
  SimBusHandle h = nullptr;
  const SimBusResult opened = SimBus_Open(&h, "KVOSoak", nullptr, 0, nullptr, 0);
  if (opened != kSimBusOk) {
    failures.Add("SimBus_Open answered " + Hex(opened));
    return;
  }
  const auto kind = static_cast<simbus::ClientConnection*>(h)->Kind();
  if ((link == Link::Tcp) != (kind == simbus::ChannelKind::Socket)) failures.Add("opened on another transport");
  CycleSeen seen;
  const auto end = Clock::now() + 30s;
  SimBusResult answer = kSimBusOk;
  while (!seen.reply && answer == kSimBusOk && Clock::now() < end) {
    answer = SimBus_CallDispatch(h, &TakeRecord, &seen);
    if (!seen.reply) Sleep(1);
  }
  if (answer != kSimBusOk) failures.Add("dispatch answered " + Hex(answer));
  if (!seen.reply) failures.Add("no Open reply within 30 s");
  const SimBusResult requested = SimBus_SetNotificationGroupPriority(h, 1, 1);
  if (requested != kSimBusOk) failures.Add("a request answered " + Hex(requested));
  if (link == Link::InProcess && seen.reply) {
    // The reply's dispatch registered the link; the request was served
    // through HostSend before it returned.
    auto session = server.World().SessionByLink(seen.link_id);
    if (!session || session->LinkRequestCount() == 0) failures.Add("request not through the in-process link");
  }
  const SimBusResult closed = SimBus_Close(h);
  if (closed != kSimBusOk) failures.Add("SimBus_Close answered " + Hex(closed));
}

// ---- threads in phases --------------------------------------------------------------

// Each phase, every worker takes cycles until the phase's share is done,
// then parks; the main thread reads the census while all are parked.
class Phases {
 public:
  Phases(int threads, std::function<void()> cycle) : cycle_(std::move(cycle)) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Phases() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      ++phase_;
    }
    start_.notify_all();
    for (auto& w : workers_) w.join();
  }
  // Runs `cycles` cycles across the workers; returns once all are parked.
  void Run(long cycles) {
    std::unique_lock lock(mutex_);
    left_ = cycles;
    parked_ = 0;
    ++phase_;
    start_.notify_all();
    done_.wait(lock, [&] { return parked_ == static_cast<int>(workers_.size()); });
  }

 private:
  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return phase_ != seen; });
        seen = phase_;
        if (quit_) return;
      }
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (left_ == 0) break;
          --left_;
        }
        cycle_();
      }
      {
        std::lock_guard lock(mutex_);
        ++parked_;
      }
      done_.notify_all();
    }
  }

  std::function<void()> cycle_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t phase_ = 0;
  long left_ = 0;
  int parked_ = 0;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

// ---- the census at a checkpoint ---------------------------------------------------

struct Reading {
  long cycles = 0;
  std::uint64_t bindings = 0;   // the client's pool bindings made
  std::uint64_t completed = 0;  // of them, those that had a completion
  census::HeapFigure heap;
  std::int64_t handles = 0;
  int threads = 0;
  std::map<std::string, int> types;
  std::vector<std::uintptr_t> values;
};

template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return done();
    Sleep(20);
  }
  return true;
}

// With every worker parked: the stand-in's connections all ended and let
// go with their sessions (each keeps an event for every one of its locks
// that was ever waited for), the system's pool threads back to what they
// were (each holds heap blocks and WinSock state of its own), then the
// reading.
Reading Census(long cycles, simstandin::SimServer& server, const std::function<void()>& forgetLinks,
               int restingThreads) {
  if (!WaitFor([&] { return server.OpenConnectionCount() == 0; }, 20s))
    std::printf("  (the stand-in still had %zu connections open)\n", server.OpenConnectionCount());
  server.ForgetEndedConnections();
  forgetLinks();
  server.World().ForgetClosedSessions();
  if (restingThreads > 0) WaitFor([&] { return census::CountThreads() <= restingThreads; }, 10s);
  Reading r;
  r.cycles = cycles;
  // Before the heap: the pool's block comes before its binding is counted.
  r.completed = simbus::os::PoolBindingsCompleted();
  r.bindings = simbus::os::PoolBindingsMade();
  r.heap = census::WalkProcessHeap();
  r.handles = census::CountHandles();
  r.threads = census::CountThreads();
  r.types = census::HandlesByType();
  r.values = census::HandleValues();
  return r;
}

// The heap less what the pool keeps for good of the bindings counted, all
// closed at a checkpoint.
std::int64_t ClientHeap(const Reading& r) { return r.heap.bytes - census::PoolKept(r.bindings, r.completed); }

std::string Grouped(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (v < 0 ? "-" : "") + out;
}

void Print(const Reading& r, const Reading* reference) {
  std::printf("  %8s  %14s %8s  %7s  %7s", Grouped(r.cycles).c_str(), Grouped(r.heap.bytes).c_str(),
              Grouped(r.heap.blocks).c_str(), Grouped(r.handles).c_str(), Grouped(r.threads).c_str());
  if (reference) {
    std::printf("  %+9lld %+9lld %+6lld", static_cast<long long>(r.heap.bytes - reference->heap.bytes),
                static_cast<long long>(ClientHeap(r) - ClientHeap(*reference)),
                static_cast<long long>(r.handles - reference->handles));
    const std::string types = census::TypeDifference(reference->types, r.types);
    if (!types.empty()) std::printf("  (%s)", types.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Least-squares growth per 1,000 cycles.
double Slope(const std::vector<Reading>& rs, double (*value)(const Reading&)) {
  const double n = static_cast<double>(rs.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Reading& r : rs) {
    const double x = r.cycles / 1000.0, y = value(r);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The heap moves by a few bytes (blocks of the system that are resized);
// a thread or cache doing something for the first time adds a step once. A
// leak grows with the cycles: one small block or one handle per cycle, or
// per thousand, is far above these.
constexpr long long kHeapNoise = 16 * 1024;
constexpr long long kHandleNoise = 2;

struct Verdict {
  bool heapFlat = false;
  bool handlesFlat = false;
};

// From a reference a quarter of the way in (every thread and cache of the
// process has done all it does by then) to the end, every reading stays
// within the noise of the reference, and the trend over those readings adds
// up to less than the noise.
Verdict Judge(const std::vector<Reading>& rs) {
  const std::size_t from = std::max<std::size_t>(1, (rs.size() - 1) / 4);
  const std::vector<Reading> steady(rs.begin() + static_cast<std::ptrdiff_t>(from), rs.end());
  const Reading& ref = steady.front();
  const Reading& last = steady.back();
  long long heapAway = 0, handlesAway = 0;
  for (const Reading& r : steady) {
    heapAway = std::max<long long>(heapAway, std::llabs(ClientHeap(r) - ClientHeap(ref)));
    handlesAway = std::max<long long>(handlesAway, std::llabs(r.handles - ref.handles));
  }
  const double heapSlope = Slope(steady, [](const Reading& r) { return static_cast<double>(ClientHeap(r)); });
  const double rawSlope = Slope(steady, [](const Reading& r) { return static_cast<double>(r.heap.bytes); });
  const double cycles = static_cast<double>(last.cycles - ref.cycles);
  const double bindingsPerCycle = cycles > 0 ? static_cast<double>(last.bindings - ref.bindings) / cycles : 0;
  const double completedPerCycle = cycles > 0 ? static_cast<double>(last.completed - ref.completed) / cycles : 0;
  const census::PoolRetention kept = census::PoolBindingRetention();
  const double handleSlope = Slope(steady, [](const Reading& r) { return static_cast<double>(r.handles); });
  const double span = (last.cycles - ref.cycles) / 1000.0;
  Verdict v;
  v.heapFlat = heapAway <= kHeapNoise && std::abs(heapSlope * span) <= kHeapNoise;
  v.handlesFlat = handlesAway <= kHandleNoise && std::abs(handleSlope * span) <= kHandleNoise;
  std::printf(
      "  heap: %s from cycle %s to %s (at most %s bytes from cycle %s's, trend %+.1f bytes per 1,000 "
      "cycles; noise allowed %s), less what the pool keeps of %.3f bindings per cycle (%lld bytes each of the "
      "%.3f that had a completion, %lld of the others); with it, %+.1f bytes per 1,000 cycles\n",
      v.heapFlat ? "FLAT" : "GROWING", Grouped(ref.cycles).c_str(), Grouped(last.cycles).c_str(),
      Grouped(heapAway).c_str(), Grouped(ref.cycles).c_str(), heapSlope, Grouped(kHeapNoise).c_str(),
      bindingsPerCycle, static_cast<long long>(kept.completed), completedPerCycle, static_cast<long long>(kept.idle),
      rawSlope);
  std::printf("  handles: %s (at most %lld from cycle %s's, trend %+.2f per 1,000 cycles; noise allowed %lld)\n",
              v.handlesFlat ? "FLAT" : "GROWING", handlesAway, Grouped(ref.cycles).c_str(), handleSlope, kHandleNoise);
  return v;
}

// ---- one transport ------------------------------------------------------------------

void WriteConfig(const std::string& text) {
  FILE* f = std::fopen("SimBus.cfg", "wb");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// The simulator's window on a thread of its own that serves it and runs a
// panel frame every few milliseconds, as the simulator would.
class HostThread {
 public:
  explicit HostThread(simstandin::SimWorld& world) : link_(world) {
    thread_ = std::thread([this] {
      simstandin::HostWindow window([this](void* r) { link_.OnRecord(r); });
      created_ = window.Create() ? 1 : -1;
      while (!stop_) {
        link_.Frame();
        simstandin::HostWindow::WaitServing(2);
      }
      link_.EndAll();
      window.Destroy();
    });
    while (created_ == 0) Sleep(1);
  }
  ~HostThread() {
    stop_ = true;
    thread_.join();
  }
  bool Created() const { return created_ == 1; }
  simstandin::LinkStats Stats() const { return link_.Stats(); }
  void ForgetClosed() { link_.ForgetClosed(); }

 private:
  simstandin::InProcessLink link_;
  std::atomic<int> created_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Soak(Link link, const Options& options) {
  std::printf("\n== %s: %s cycles, %d threads at once\n", LinkName(link), Grouped(options.cycles).c_str(),
              options.threads);
  simstandin::SimServerOptions so;
  const std::wstring pipe = L"KVO soak " + std::to_wstring(GetCurrentProcessId());
  so.pipe_name = pipe;
  so.serve_ipv6 = false;
  so.publish_ports = false;
  simstandin::SimServer server(so);
  if (!server.Start()) {
    std::printf("  the stand-in did not start\n");
    return false;
  }
  // Every key that names the endpoint, so that the documents folders'
  // files change nothing here.
  std::string name(pipe.begin(), pipe.end());
  if (link == Link::Tcp)
    WriteConfig("[SimBus]\r\nProtocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" +
                std::to_string(server.Port(simstandin::Transport::IPv4)) + "\r\nDisableNagle=0\r\n");
  else
    WriteConfig("[SimBus]\r\nProtocol=Pipe\r\nAddress=.\r\nPort=" + name + "\r\nDisableNagle=0\r\n");
  std::unique_ptr<HostThread> host;
  if (link == Link::InProcess) {
    host = std::make_unique<HostThread>(server.World());
    if (!host->Created()) {
      std::printf("  the SIMHOSTMAIN window could not be made\n");
      return false;
    }
  }

  Failures failures;
  std::vector<Reading> readings;
  const auto started = Clock::now();
  {
    Phases phases(options.threads, [&] { Cycle(link, server, failures); });
    std::printf("  %8s  %14s %8s  %7s  %7s  %9s %9s %6s\n", "cycles", "heap bytes", "blocks", "handles", "threads",
                "heap +/-", "less pool", "hdl +/-");
    const auto forgetLinks = [&] {
      if (host) host->ForgetClosed();
    };
    readings.push_back(Census(0, server, forgetLinks, 0));
    Print(readings.back(), nullptr);
    long done = 0;
    while (done < options.cycles) {
      const long n = std::min(options.checkpoint, options.cycles - done);
      phases.Run(n);
      done += n;
      const int resting = readings.size() > 1 ? readings[1].threads : 0;
      readings.push_back(Census(done, server, forgetLinks, resting));
      Print(readings.back(), readings.size() > 2 ? &readings[1] : nullptr);
      // Whose the handles are that came since the last reading, once past
      // the first checkpoint.
      const Reading& before = readings[readings.size() - 2];
      if (readings.size() > 2 && readings.back().handles > before.handles)
        std::printf("%s", census::DescribeNewHandles(before.values).c_str());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("  %s cycles in %.0f s (%.1f per second)\n", Grouped(options.cycles).c_str(), seconds,
              options.cycles / seconds);
  if (host) {
    const simstandin::LinkStats s = host->Stats();
    std::printf("  in-process link: %u registrations, %u accepted, %llu requests through HostSend, %llu bad calls\n",
                s.registrations, s.accepted, static_cast<unsigned long long>(s.sends),
                static_cast<unsigned long long>(s.bad_calls));
    if (s.bad_calls) failures.Add("bad calls into the in-process link");
  }
  host.reset();
  server.Stop();
  DeleteFileW(L"SimBus.cfg");

  bool ok = true;
  {
    std::lock_guard lock(failures.mutex);
    for (const auto& [what, count] : failures.counts)
      std::printf("  FAILED %s cycles: %s\n", Grouped(count).c_str(), what.c_str());
    ok = failures.counts.empty();
  }
  if (readings.size() < 3) {
    std::printf("  too few checkpoints for a verdict (at least two after the first)\n");
    return ok;
  }
  const Verdict v = Judge(readings);
  std::printf("  verdict %s: %s\n", LinkName(link), ok && v.heapFlat && v.handlesFlat ? "PASS" : "FAIL");
  return ok && v.heapFlat && v.handlesFlat;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--cycles" && hasValue && ParseCount(argv[i + 1], 1, &options.cycles)) {
      ++i;
    } else if (a == "--checkpoint" && hasValue && ParseCount(argv[i + 1], 1, &options.checkpoint)) {
      ++i;
    } else if (a == "--threads" && hasValue) {
      long t = 0;
      if (!ParseCount(argv[++i], 1, &t) || t > 256) {
        Usage(stderr);
        return 2;
      }
      options.threads = static_cast<int>(t);
    } else if (a == "--transport" && hasValue) {
      const std::string t = argv[++i];
      if (t == "pipe")
        options.links = {Link::Pipe};
      else if (t == "tcp")
        options.links = {Link::Tcp};
      else if (t == "inprocess")
        options.links = {Link::InProcess};
      else if (t == "all")
        options.links = {Link::Pipe, Link::Tcp, Link::InProcess};
      else {
        Usage(stderr);
        return 2;
      }
    } else {
      Usage(stderr);
      return 2;
    }
  }
  SimBusClientAttach();
  const std::string broken = census::SelfCheck();
  if (!broken.empty()) {
    std::printf("soak: %s; no figure would mean anything\n", broken.c_str());
    return 1;
  }
  std::printf(
      "soak: heap = busy bytes of the process heap (HeapWalk); less pool = the same less what the system's\n"
      "pool keeps for good of each closed binding of the client's (%lld bytes of one that had a\n"
      "completion, %lld of one that had none; the verdict's figure); handles = this process's own,\n"
      "probed by value; readings with every thread parked and the stand-in's connections let go.\n"
      "+/- against the first checkpoint.\n",
      static_cast<long long>(census::PoolBindingRetention().completed),
      static_cast<long long>(census::PoolBindingRetention().idle));
  bool all = true;
  for (Link link : options.links) all = Soak(link, options) && all;
  std::printf("\nsoak: %s\n", all ? "PASS" : "FAIL");
  SimBusClientDetach();
  return all ? 0 : 1;
}
