// The Linux client's receive path against a plain recv loop, and what an
// idle connection costs it, on the loopback test server:
// - receive: the server writes packed 64 KiB writes of 24, 276 or 2400-byte
//   records; "ours" is one connection of the client in poll mode (the
//   application calls SimBus_CallDispatch in a spin and counts the bytes
//   handed to it), "raw" a socket of the same server read by recv of 64 KiB
//   until as many bytes are in. Rounds alternate ours and raw for each size;
//   the table gives the medians and their ratio (the aim: at least 0.8).
// - heap: malloc'd bytes (mallinfo2, all arenas) held per idle connection,
//   over many held open at once; the server runs in a process of its own so
//   that only the client's allocations are counted (the aim: at most 8 KiB).
// - cycles: open and close, one after the other, many times; the heap and
//   the descriptors before and after must be the same (flat).
// Options besides Google Benchmark's: --rounds N (default 5), --sizes
// A,B,... (default 24,276,2400), --parts LIST (receive,heap,cycles; default
// all), --connections M (default 64), --cycles N (default 1000), --lib PATH
// (the receive rounds' "ours" through this libsimbus.so instead of the client
// linked in) and --compare-lib PATH (another libsimbus.so, "ours-b", in the
// same alternating rounds, with its ratio to "ours": two builds compared
// under the same load).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "simbus/client_module.h"
#include "simbus/simbus_api.h"

namespace {

using loopback::Family;
using loopback::LoopbackServer;

constexpr std::size_t kWrite = 64 * 1024;
constexpr std::size_t kWritesPerIteration = 64;  // 4 MiB per benchmark iteration

// One packed write: as many whole records of `size` bytes as 64 KiB holds.
std::vector<std::uint8_t> PackedWrite(std::uint32_t size) {
  std::vector<std::uint8_t> bytes((kWrite / size) * size);
  for (std::size_t at = 0, i = 0; at < bytes.size(); at += size, ++i) {
    std::memset(bytes.data() + at, static_cast<int>(i), size);
    const std::uint32_t words[3] = {size, 4, 4};
    std::memcpy(bytes.data() + at, words, sizeof words);
  }
  return bytes;
}

int Descriptors() {
  DIR* d = opendir("/proc/self/fd");
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void KVO_CALL CountBytes(void*, std::uint32_t length, void* context) {
  *static_cast<std::size_t*>(context) += length;
}

// The client's calls that the bench makes: the one linked in, or those of a
// libsimbus.so loaded apart, with globals and a reactor of its own.
struct Client {
  decltype(&SimBus_Open) open = &SimBus_Open;
  decltype(&SimBus_CallDispatch) dispatch = &SimBus_CallDispatch;
  decltype(&SimBus_Close) close = &SimBus_Close;
};

bool LoadClient(const char* path, Client& client) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!library) {
    std::fprintf(stderr, "linux_receive_bench: %s\n", dlerror());
    return false;
  }
  client.open = reinterpret_cast<decltype(&SimBus_Open)>(dlsym(library, "SimBus_Open"));
  client.dispatch = reinterpret_cast<decltype(&SimBus_CallDispatch)>(dlsym(library, "SimBus_CallDispatch"));
  client.close = reinterpret_cast<decltype(&SimBus_Close)>(dlsym(library, "SimBus_Close"));
  if (client.open && client.dispatch && client.close) return true;
  std::fprintf(stderr, "linux_receive_bench: %s lacks the client's calls\n", path);
  return false;
}

// Opens a connection of the client to `port` and takes the Open reply.
SimBusHandle OpenTo(std::uint16_t port, const Client& client = {}) {
  if (!loopback::WriteClientConfig(".", Family::IPv4, port)) return nullptr;
  SimBusHandle h = nullptr;
  if (client.open(&h, "KVOBench", nullptr, 0, nullptr, 0) != kSimBusOk) return nullptr;
  std::size_t bytes = 0;
  for (int spins = 0; bytes == 0 && spins < 100000; ++spins) {
    if (client.dispatch(h, &CountBytes, &bytes) != kSimBusOk) break;
    if (bytes == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (bytes != 308) {
    client.close(h);
    return nullptr;
  }
  return h;
}

int ConnectRaw(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// ---- receive: the server in this process, a sender thread writing on demand ----

class Sender {
 public:
  explicit Sender(LoopbackServer& server) : server_(server), thread_([this] { Run(); }) {}
  ~Sender() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Has `count` writes of `bytes` sent on connection `id`, from the sender's thread.
  void Send(std::uint32_t id, const std::vector<std::uint8_t>* bytes, std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      id_ = id;
      bytes_ = bytes;
      count_ = count;
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || count_ > 0; });
      if (stop_) return;
      const std::uint32_t id = id_;
      const auto* bytes = bytes_;
      const std::size_t count = count_;
      count_ = 0;
      lock.unlock();
      for (std::size_t i = 0; i < count; ++i) server_.SendBytes(id, *bytes);
      lock.lock();
    }
  }

  LoopbackServer& server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint32_t id_ = 0;
  const std::vector<std::uint8_t>* bytes_ = nullptr;
  std::size_t count_ = 0;
  std::thread thread_;
};

struct ReceiveSide {
  std::uint32_t id = 0;           // the server's number of the connection
  SimBusHandle client = nullptr;  // ours, ours-b
  const Client* calls = nullptr;  // ours, ours-b
  int raw = -1;                   // raw
};

struct ReceiveRig {
  LoopbackServer server{{}};
  std::unique_ptr<Sender> sender;
  std::map<std::uint32_t, std::vector<std::uint8_t>> writes;  // by record size
  std::map<std::uint32_t, ReceiveSide> ours, oursB, raw;      // by record size
  bool failed = false;
};
ReceiveRig* rig = nullptr;

void ReceiveClient(benchmark::State& state, const ReceiveSide& side) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const auto& bytes = rig->writes.at(size);
  const std::size_t want = bytes.size() * kWritesPerIteration;
  for (auto _ : state) {
    std::size_t got = 0;
    rig->sender->Send(side.id, &bytes, kWritesPerIteration);
    while (got < want) {
      if (side.calls->dispatch(side.client, &CountBytes, &got) != kSimBusOk) {
        state.SkipWithError("the link broke");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * want));
}

void ReceiveOurs(benchmark::State& state) {
  ReceiveClient(state, rig->ours.at(static_cast<std::uint32_t>(state.range(0))));
}

void ReceiveOursB(benchmark::State& state) {
  ReceiveClient(state, rig->oursB.at(static_cast<std::uint32_t>(state.range(0))));
}

void ReceiveRaw(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const ReceiveSide& side = rig->raw.at(size);
  const auto& bytes = rig->writes.at(size);
  const std::size_t want = bytes.size() * kWritesPerIteration;
  std::vector<std::uint8_t> buffer(kWrite);
  for (auto _ : state) {
    std::size_t got = 0;
    rig->sender->Send(side.id, &bytes, kWritesPerIteration);
    while (got < want) {
      const ssize_t n = recv(side.raw, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        state.SkipWithError("the socket broke");
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * want));
}

// Keeps the bytes per second of every run it is shown.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        errors.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second);
    }
  }
  std::map<std::string, std::vector<double>> rates;
  std::vector<std::string> errors;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool RunReceive(const std::vector<std::uint32_t>& sizes, int rounds, const Client& calls, const Client* callsB) {
  ReceiveRig r;
  rig = &r;
  if (!r.server.Start()) {
    std::fprintf(stderr, "receive: the loopback server does not listen\n");
    return false;
  }
  const std::uint16_t port = r.server.Port(Family::IPv4);
  std::uint32_t id = 0;
  for (std::uint32_t size : sizes) {
    r.writes[size] = PackedWrite(size);
    ReceiveSide ours;
    ours.client = OpenTo(port, calls);
    ours.calls = &calls;
    ours.id = ++id;
    ReceiveSide oursB;
    if (callsB) {
      oursB.client = OpenTo(port, *callsB);
      oursB.calls = callsB;
      oursB.id = ++id;
    }
    ReceiveSide raw;
    raw.raw = ConnectRaw(port);
    raw.id = ++id;
    if (!ours.client || (callsB && !oursB.client) || raw.raw < 0 ||
        !r.server.WaitForConnections(id, std::chrono::seconds(30))) {
      std::fprintf(stderr, "receive: cannot connect for %u-byte records\n", size);
      return false;
    }
    r.ours[size] = ours;
    if (callsB) r.oursB[size] = oursB;
    r.raw[size] = raw;
    const std::string name = std::to_string(size);
    benchmark::RegisterBenchmark(("LinuxReceive/ours/" + name).c_str(), ReceiveOurs)
        ->Arg(size)->UseRealTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
    if (callsB)
      benchmark::RegisterBenchmark(("LinuxReceive/ours-b/" + name).c_str(), ReceiveOursB)
          ->Arg(size)->UseRealTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LinuxReceive/raw/" + name).c_str(), ReceiveRaw)
        ->Arg(size)->UseRealTime()->MinTime(0.2)->Unit(benchmark::kMillisecond);
  }
  r.sender = std::make_unique<Sender>(r.server);
  Collector collected;
  std::vector<std::string> sides = {"ours"};
  if (callsB) sides.push_back("ours-b");
  sides.push_back("raw");
  for (int round = 0; round < rounds; ++round) {
    for (std::uint32_t size : sizes) {
      for (const std::string& side : sides) {
        benchmark::RunSpecifiedBenchmarks(&collected, std::string("^LinuxReceive/") + side + "/" +
                                                          std::to_string(size) + "/");
      }
    }
  }
  r.sender.reset();
  for (auto& [size, side] : r.ours) side.calls->close(side.client);
  for (auto& [size, side] : r.oursB) side.calls->close(side.client);
  for (auto& [size, side] : r.raw) close(side.raw);
  rig = nullptr;
  for (const std::string& e : collected.errors) std::fprintf(stderr, "receive: %s\n", e.c_str());
  std::printf("\nreceive, packed 64 KiB writes on the loopback, medians of %d alternating rounds:\n", rounds);
  std::printf("  %-8s %14s %14s %8s", "record", "ours MB/s", "raw MB/s", "ours/raw");
  if (callsB) std::printf(" %14s %8s %8s", "ours-b MB/s", "b/raw", "b/ours");
  std::printf("\n");
  bool ok = collected.errors.empty();
  for (std::uint32_t size : sizes) {
    const std::string name = std::to_string(size);
    const double ours = Median(collected.rates["LinuxReceive/ours/" + name]);
    const double raw = Median(collected.rates["LinuxReceive/raw/" + name]);
    std::printf("  %-8s %14.1f %14.1f %8.2f", (name + " B").c_str(), ours / 1e6, raw / 1e6,
                raw > 0 ? ours / raw : 0.0);
    if (callsB) {
      const double b = Median(collected.rates["LinuxReceive/ours-b/" + name]);
      std::printf(" %14.1f %8.2f %8.2f", b / 1e6, raw > 0 ? b / raw : 0.0, ours > 0 ? b / ours : 0.0);
    }
    std::printf("%s\n", raw > 0 && ours / raw >= 0.8 ? "" : "  (below 0.8)");
    ok = ok && raw > 0;
  }
  return ok;
}

// ---- heap and cycles: the server in a process of its own -------------------------

struct ServerProcess {
  pid_t pid = -1;
  int control = -1;  // closing it ends the server
  std::uint16_t port = 0;
};

// Forked before this process has any thread, so the child may run the server.
ServerProcess ForkServer() {
  ServerProcess p;
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return p;
  p.pid = fork();
  if (p.pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    LoopbackServer server({});
    std::uint16_t port = server.Start() ? server.Port(Family::IPv4) : 0;
    if (write(from_child[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(to_child[0], &c, 1) > 0) {
    }
    server.Stop();
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  p.control = to_child[1];
  if (read(from_child[0], &p.port, sizeof p.port) != sizeof p.port) p.port = 0;
  close(from_child[0]);
  return p;
}

void EndServer(ServerProcess& p) {
  if (p.control >= 0) close(p.control);
  if (p.pid > 0) waitpid(p.pid, nullptr, 0);
  p.control = -1;
  p.pid = -1;
}

bool RunHeap(const ServerProcess& server, int connections) {
  // One open and close first: what the client keeps for the process (its
  // reactor, its workers) is not a connection's.
  if (SimBusHandle h = OpenTo(server.port)) SimBus_Close(h);
  malloc_trim(0);
  const std::size_t before = HeapInUse();
  std::vector<SimBusHandle> open;
  for (int i = 0; i < connections; ++i) {
    SimBusHandle h = OpenTo(server.port);
    if (!h) break;
    open.push_back(h);
  }
  const std::size_t held = HeapInUse();
  for (SimBusHandle h : open) SimBus_Close(h);
  const double per = open.empty() ? 0 : static_cast<double>(held - before) / static_cast<double>(open.size());
  std::printf("\nheap per idle connection (%zu held open, the Open reply dispatched): %.0f bytes (%.2f KiB)%s\n",
              open.size(), per, per / 1024, per <= 8192 ? "" : "  (above 8 KiB)");
  return static_cast<int>(open.size()) == connections;
}

bool RunCycles(const ServerProcess& server, int cycles) {
  if (SimBusHandle h = OpenTo(server.port)) SimBus_Close(h);
  malloc_trim(0);
  const std::size_t heap = HeapInUse();
  const int fds = Descriptors();
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < cycles; ++done) {
    SimBusHandle h = OpenTo(server.port);
    if (!h) break;
    SimBus_Close(h);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A close may leave its socket to the reactor for a moment.
  for (int i = 0; i < 500 && Descriptors() != fds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t heap_after = HeapInUse();
  const int fds_after = Descriptors();
  std::printf("\n%d open/close cycles in %.1f s: heap %zu -> %zu bytes (%+lld), descriptors %d -> %d%s\n", done,
              seconds, heap, heap_after, static_cast<long long>(heap_after) - static_cast<long long>(heap), fds,
              fds_after, heap_after <= heap + 4096 && fds_after == fds ? " (flat)" : "  (not flat)");
  return done == cycles;
}

// The comma-separated fields of an option's value, empty ones included.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    fields.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return fields;
}

std::vector<std::uint32_t> ParseSizes(const std::string& text) {
  std::vector<std::uint32_t> sizes;
  for (const std::string& field : Fields(text)) {
    const unsigned long v = std::strtoul(field.c_str(), nullptr, 10);
    if (v < 12 || v > 41088) return {};
    sizes.push_back(static_cast<std::uint32_t>(v));
  }
  return sizes;
}

// The parts named, empty fields left out; none when a name is unknown, since
// a mistyped part would otherwise measure nothing and end as a success.
std::vector<std::string> ParseParts(const std::string& text) {
  std::vector<std::string> parts;
  for (const std::string& field : Fields(text)) {
    if (field.empty()) continue;
    if (field != "receive" && field != "heap" && field != "cycles") return {};
    parts.push_back(field);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, connections = 64, cycles = 1000;
  std::vector<std::uint32_t> sizes = {24, 276, 2400};
  std::vector<std::string> parts = {"receive", "heap", "cycles"};
  const char* lib = nullptr;
  const char* compareLib = nullptr;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--connections" && has_value) {
      connections = std::atoi(argv[++i]);
    } else if (a == "--cycles" && has_value) {
      cycles = std::atoi(argv[++i]);
    } else if (a == "--sizes" && has_value) {
      sizes = ParseSizes(argv[++i]);
    } else if (a == "--parts" && has_value) {
      parts = ParseParts(argv[++i]);
    } else if (a == "--lib" && has_value) {
      lib = argv[++i];
    } else if (a == "--compare-lib" && has_value) {
      compareLib = argv[++i];
    } else if (a.rfind("--benchmark_", 0) == 0) {
      rest.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "linux_receive_bench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (rounds < 1 || connections < 1 || cycles < 1 || sizes.empty()) {
    std::fprintf(stderr, "linux_receive_bench: rounds, connections and cycles are positive; sizes 12 to 41088\n");
    return 2;
  }
  const auto wants = [&](const char* part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
  if (parts.empty()) {
    std::fprintf(stderr, "linux_receive_bench: --parts takes one or more of receive,heap,cycles\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Before any thread of this process exists.
  ServerProcess server;
  if (wants("heap") || wants("cycles")) {
    server = ForkServer();
    if (server.port == 0) {
      std::fprintf(stderr, "linux_receive_bench: the server process does not listen\n");
      return 1;
    }
  }
  // Linked in, the client is attached as its hosting module would attach it.
  SimBusClientAttach();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  bool ok = true;
  Client calls, callsB;
  if ((lib && !LoadClient(lib, calls)) || (compareLib && !LoadClient(compareLib, callsB))) return 1;
  if (wants("receive")) ok = RunReceive(sizes, rounds, calls, compareLib ? &callsB : nullptr) && ok;
  if (wants("heap")) ok = RunHeap(server, connections) && ok;
  if (wants("cycles")) ok = RunCycles(server, cycles) && ok;
  EndServer(server);
  SimBusClientDetach();
  std::remove("SimBus.cfg");
  return ok ? 0 : 1;
}
