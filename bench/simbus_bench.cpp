// Throughput of the client's hot paths on the fake OS, each beside a
// baseline measured in the same run:
// - the receive framing: one read's 64 KiB of records of 24, 276 or 4096
//   bytes consumed into the real RecordWriter, the blocks published to the
//   receive queue and taken back, walked and recycled as dispatch does them;
//   beside a malloc, memcpy and free per record (what a framing that gives
//   every record its own allocation, from its cut to its dispatch, costs at
//   least) and one memcpy of the same bytes (the floor of any framing that
//   copies);
// - one request encoded and flushed on a socket, its write completing later
//   or done at once; beside the same write made and completed on the fake
//   directly;
// - the receive queue's Publish and Exchange of one block, on one thread and
//   on four; beside two lock and unlock pairs of the same kind of lock.
// Every benchmark runs in repetitions, interleaved at random, and the ratios
// printed at the end are of medians.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "simbus/block_queue.h"
#include "simbus/client_connection.h"
#include "simbus/client_module.h"
#include "simbus/receive_framing.h"
#include "simbus/received_records.h"
#include "simbus/session_close.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_os.h"

namespace {

using namespace simbus;

constexpr std::uint32_t kReadBytes = 64 * 1024;
// What the simulator link is configured to accept by default; the framing's
// buffer then grows to 64 KiB on a busy link.
constexpr std::uint32_t kMaxReceiveSize = 41088;

// One read's worth of whole records of one size, each with its length and
// a byte pattern.
std::vector<std::uint8_t> RecordStream(std::uint32_t size) {
  std::vector<std::uint8_t> stream((kReadBytes / size) * size);
  for (std::size_t at = 0, i = 0; at < stream.size(); at += size, ++i) {
    std::memset(stream.data() + at, static_cast<int>(i), size);
    std::memcpy(stream.data() + at, &size, 4);
  }
  return stream;
}

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(fake::AllocationCount() - before),
                                                      benchmark::Counter::kAvgIterations);
}

// ---- receive framing -------------------------------------------------------------

// The framing's buffer grown to 64 KiB as a busy link grows it (reads that
// fill it), then one read's records put in it. Consume leaves nothing
// buffered when the read holds whole records only, so the same bytes are
// there for the next iteration's Consume, as if the same read came again.
struct BusyReceiver {
  explicit BusyReceiver(const std::vector<std::uint8_t>& stream) {
    if (!framing.AllocateBuffer(kMaxReceiveSize)) std::abort();
    while (framing.Capacity() < kReadBytes) {
      // Records of four bytes fill any free length exactly.
      const std::uint32_t free = framing.FreeLength();
      for (std::uint32_t at = 0; at < free; at += 4) std::memcpy(framing.WriteAt() + at, &kFour, 4);
      if (framing.Consume(free, writer) != FramingResult::NeedMore) std::abort();
      Dispatch();
    }
    if (framing.Capacity() != kReadBytes || framing.Buffered() != 0) std::abort();
    std::memcpy(framing.WriteAt(), stream.data(), stream.size());
  }
  ~BusyReceiver() {
    BlockList queued = queue.TakeQueued();
    queued.FreeAll();
    BlockList none = queue.Exchange(consumed);
    none.FreeAll();
  }

  // What the channel does after a read, and dispatch after it.
  void Read(std::uint32_t bytes) {
    if (framing.Consume(bytes, writer) != FramingResult::NeedMore) std::abort();
    Dispatch();
  }
  void Publish() {
    BlockList filled = writer.TakeFilled();
    queue.Publish(filled, &writer.Spares());
  }
  void Dispatch() {
    Publish();
    for (BlockList batch = queue.Exchange(consumed); !batch.Empty(); batch = queue.Exchange(consumed)) {
      while (MessageBlock* block = batch.PopFront()) {
        ReceivedRecord record;
        while (NextRecord(*block, record)) benchmark::DoNotOptimize(record.Length);
        consumed.PushBack(block);
      }
    }
  }

  static constexpr std::uint32_t kFour = 4;
  ReceiveFraming framing;
  RecordWriter writer;
  BlockQueue queue;
  BlockList consumed;
};

void BM_Framing(benchmark::State& state) {
  const auto stream = RecordStream(static_cast<std::uint32_t>(state.range(0)));
  BusyReceiver receiver(stream);
  const auto bytes = static_cast<std::uint32_t>(stream.size());
  receiver.Read(bytes);  // the steady state: blocks from the last read are spares
  const std::uint64_t allocations = fake::AllocationCount();
  for (auto _ : state) receiver.Read(bytes);
  CountAllocations(state, allocations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// Each record in an allocation of its own from its cut to its dispatch, as
// a framing without blocks keeps them: all of one read's are alive together.
void BM_MallocCopyFree(benchmark::State& state) {
  const auto stream = RecordStream(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t*> records(stream.size());
  for (auto _ : state) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < stream.size();) {
      std::uint32_t n;
      std::memcpy(&n, stream.data() + at, 4);
      auto* copy = static_cast<std::uint8_t*>(std::malloc(n));
      std::memcpy(copy, stream.data() + at, n);
      records[count++] = copy;
      at += n;
    }
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(*records[i]);
      std::free(records[i]);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto stream = RecordStream(static_cast<std::uint32_t>(state.range(0)));
  // Half a page apart: a destination just past the source modulo 4096
  // makes the string-move copy crawl, which would flatter the ratio.
  std::vector<std::uint8_t> space(stream.size() + 8192);
  const auto gap = (reinterpret_cast<std::uintptr_t>(space.data()) - reinterpret_cast<std::uintptr_t>(stream.data())) % 4096;
  std::uint8_t* const to = space.data() + (2048 + 4096 - gap) % 4096;
  for (auto _ : state) {
    std::memcpy(to, stream.data(), stream.size());
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Framing)->Arg(24)->Arg(276)->Arg(4096);
BENCHMARK(BM_MallocCopyFree)->Arg(24)->Arg(276)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(24)->Arg(276)->Arg(4096);

// ---- one request -----------------------------------------------------------------

// On a socket, as only there the client has the system skip the completion
// of a call that finished at once (a pipe's write done at once still
// completes later, so on a pipe both arguments would be the first). Arg 0:
// the write completes later, through the completion routine. Arg 1: it is
// done at once and handled where it was started.
constexpr fake::IoOp kWrite = fake::IoOp::WSASend;

void CompleteOrScript(benchmark::State& state) {
  if (state.range(0) == 1) fake::ScriptNextIo(kWrite, 0);
}
void CompleteWrite(benchmark::State& state) {
  if (state.range(0) == 1) return;
  auto write = fake::Oldest(kWrite);
  if (!write) std::abort();
  fake::Complete(*write, 0, write->Length);
}

// A write left pending would wait for ever: the client would be measured
// against a server that reads nothing, until its backlog bound refused.
void ExpectNoWritePending(benchmark::State& state) {
  if (fake::PendingCount(kWrite) != 0) state.SkipWithError("a write was left pending");
}

void BM_Request(benchmark::State& state) {
  fake::Reset();
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Socket);
  const os::OsHandle handle = fake::OpenHandle();
  if (!connection || !os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0) ||
      !connection->Attach(handle, kMaxReceiveSize, false))
    std::abort();
  if ((fake::CompletionNotificationModes(handle) & os::kFileSkipCompletionPortOnSuccess) == 0) {
    state.SkipWithError("the socket is not in skip mode: a write done at once would still complete later");
    CloseConnection(connection);
    return;
  }
  connection->Reset();
  std::uint32_t priority = 0;
  const std::uint64_t allocations = fake::AllocationCount();
  for (auto _ : state) {
    CompleteOrScript(state);
    if (SimBus_SetNotificationGroupPriority(connection, 0, ++priority) != kSimBusOk) std::abort();
    CompleteWrite(state);
    if (priority % 4096 == 0) fake::ClearLogs();  // the fake keeps every write's bytes
  }
  CountAllocations(state, allocations);
  ExpectNoWritePending(state);
  CloseConnection(connection);
}

void KVO_CALL IgnoreCompletion(std::uint32_t, std::uint32_t, os::Overlapped*) {}

// The same bytes written and completed on the fake with nothing of the
// client's around it: what the fake itself costs per request.
void BM_FakeWrite(benchmark::State& state) {
  fake::Reset();
  const os::OsHandle handle = fake::OpenHandle();
  os::BindIoCompletionCallback(handle, &IgnoreCompletion, 0);
  os::SetFileCompletionNotificationModes(handle, os::kFileSkipCompletionPortOnSuccess);
  std::uint8_t record[24] = {24};
  os::WsaBuf buffer{sizeof record, reinterpret_cast<char*>(record)};
  os::Overlapped overlapped{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    CompleteOrScript(state);
    std::memcpy(record + 20, &++n, 4);
    benchmark::DoNotOptimize(os::WSASend(handle, &buffer, 1, nullptr, 0, &overlapped));
    CompleteWrite(state);
    if (n % 4096 == 0) fake::ClearLogs();
  }
  ExpectNoWritePending(state);
  os::closesocket(handle);
}

BENCHMARK(BM_Request)->Arg(0)->Arg(1);
BENCHMARK(BM_FakeWrite)->Arg(0)->Arg(1);

// ---- the receive queue -----------------------------------------------------------

BlockQueue* g_queue = nullptr;
os::CriticalSection g_lock{};

// One block goes round: the producer publishes it, dispatch takes it and
// hands it back as a spare, the producer gets it again with its next
// publish. With several threads each is producer and consumer at once.
void BM_QueuePublishExchange(benchmark::State& state) {
  if (state.thread_index() == 0) g_queue = new BlockQueue;
  // Two blocks, so that one is at hand while the other waits to come back.
  BlockList spares, filled, consumed;
  for (int i = 0; i < 2; ++i) spares.PushBack(NewBlock(kMinRecordBlock));
  for (auto _ : state) {
    if (MessageBlock* block = spares.PopFront()) filled.PushBack(block);
    g_queue->Publish(filled, &spares);
    for (BlockList batch = g_queue->Exchange(consumed); !batch.Empty(); batch = g_queue->Exchange(consumed))
      consumed.Append(batch);
  }
  spares.FreeAll();
  filled.FreeAll();
  consumed.FreeAll();
  if (state.thread_index() == 0) {
    // Every thread has left the loop (the framework waits for them), and
    // none touches the queue afterwards.
    BlockList queued = g_queue->TakeQueued();
    queued.FreeAll();
    delete g_queue;
  }
}

// The floor: Publish and Exchange each take the queue's lock once.
void BM_LockPairs(benchmark::State& state) {
  if (state.thread_index() == 0) os::InitializeCriticalSectionAndSpinCount(&g_lock, 100);
  for (auto _ : state) {
    os::EnterCriticalSection(&g_lock);
    benchmark::ClobberMemory();
    os::LeaveCriticalSection(&g_lock);
    os::EnterCriticalSection(&g_lock);
    benchmark::ClobberMemory();
    os::LeaveCriticalSection(&g_lock);
  }
  if (state.thread_index() == 0) os::DeleteCriticalSection(&g_lock);
}

BENCHMARK(BM_QueuePublishExchange)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LockPairs)->Threads(1)->Threads(4)->UseRealTime();

// ---- the report ------------------------------------------------------------------

// Prints the runs as usual and keeps each benchmark's median real time (or
// its one time, without repetitions) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
        medians_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nRatios of medians (time of ours / time of the baseline; below 1 is faster):\n");
    std::printf("  framing of one 64 KiB read         vs malloc+memcpy+free per record   vs one memcpy\n");
    for (const char* size : {"24", "276", "4096"}) {
      const std::string arg = std::string("/") + size;
      std::printf("    records of %4s bytes            %8s                          %8s\n", size,
                  Ratio("BM_Framing" + arg, "BM_MallocCopyFree" + arg).c_str(),
                  Ratio("BM_Framing" + arg, "BM_Memcpy" + arg).c_str());
    }
    std::printf("  one request, encoded and flushed   vs the same write on the fake alone\n");
    std::printf("    write completing later           %8s\n", Ratio("BM_Request/0", "BM_FakeWrite/0").c_str());
    std::printf("    write done at once               %8s\n", Ratio("BM_Request/1", "BM_FakeWrite/1").c_str());
    std::printf("  receive queue Publish+Exchange     vs two lock/unlock pairs\n");
    for (const char* threads : {"1", "4"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads;
      std::printf("    %s thread%s                         %8s\n", threads, threads[0] == '1' ? " " : "s",
                  Ratio("BM_QueuePublishExchange" + suffix, "BM_LockPairs" + suffix).c_str());
    }
  }

 private:
  std::string Ratio(const std::string& ours, const std::string& baseline) const {
    auto a = medians_.find(ours);
    auto b = medians_.find(baseline);
    if (a == medians_.end() || b == medians_.end() || b->second <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a->second / b->second);
    return text;
  }

  std::map<std::string, double> medians_;
};

}  // namespace

// A reporter made here ignores --benchmark_color (the library's own follows
// it), so the choice is made as the flag says: "auto", the default, colours
// only a terminal, and not where NO_COLOR is set or TERM is dumb.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  std::string color = "auto";
  constexpr std::string_view flag = "--benchmark_color=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, flag.size()) == flag) color = std::string(arg.substr(flag.size()));
  }
  for (char& c : color) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool colored = false;
  if (color == "auto") {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    colored = isatty(fileno(stdout)) != 0 && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
  } else {
    for (const char* yes : {"true", "yes", "on", "1", "t", "y"}) colored = colored || color == yes;
  }
  return colored ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

int main(int argc, char** argv) {
  // Repetitions interleaved at random, so that a noisy moment of a shared
  // machine spreads over every benchmark instead of spoiling one; given
  // options come after these and win.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char minTime[] = "--benchmark_min_time=0.2";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, minTime, aggregates});
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SimBusClientAttach();
  RatioReporter reporter(ConsoleOptions(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  SimBusClientDetach();
  benchmark::Shutdown();
  return 0;
}
