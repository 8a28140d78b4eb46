// Throughput of the client's hot paths: cutting records out of the receive
// buffer (beside memcpy of the same bytes, the floor a copying framer can
// reach), encoding and flushing one request, and one BlockQueue push and pop
// uncontended and with four threads. At the end it prints each CutRecord
// time as a ratio to its memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "simbus/allocation.h"
#include "simbus/block_queue.h"
#include "simbus/client_connection.h"
#include "simbus/client_module.h"
#include "simbus/receive_framing.h"
#include "simbus/session_close.h"
#include "tests/fakes/fake_os.h"

namespace {

using namespace simbus;

constexpr std::size_t kStreamBytes = 64 * 1024;

// A buffer full of records of one size, as one large receive leaves it.
struct FullBuffer {
  explicit FullBuffer(std::uint32_t size) {
    framing.AllocateBuffer();
    // Grow to hold the stream, as a long run of receives would.
    Free(framing.RecvBuffer);
    framing.RecvBuffer = static_cast<std::uint8_t*>(Allocate(kStreamBytes));
    framing.RecvCapacity = static_cast<std::int32_t>(kStreamBytes);
    framing.MaxReceiveSize = 1 << 20;
    count = kStreamBytes / size;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* at = framing.RecvBuffer + i * size;
      std::memset(at, static_cast<int>(i), size);
      std::memcpy(at, &size, 4);
    }
    end = framing.RecvBuffer + count * size;
    Rewind();
  }
  ~FullBuffer() { framing.FreeBuffer(); }
  void Rewind() {
    framing.RecvRead = framing.RecvBuffer;
    framing.RecvWrite = end;
  }
  ReceiveFraming framing;
  std::size_t count;
  std::uint8_t* end;
};

void BM_CutRecord(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  FullBuffer buffer(size);
  RecordHolder holder;
  std::size_t left = buffer.count;
  for (auto _ : state) {
    if (left == 0) {
      buffer.Rewind();
      left = buffer.count;
    }
    benchmark::DoNotOptimize(buffer.framing.CutRecord(holder));
    // As OnRecord: the array becomes a block's and the holder starts afresh.
    benchmark::DoNotOptimize(holder.Data);
    Free(holder.Data);
    holder = RecordHolder{};
    --left;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(kStreamBytes, 7);
  std::vector<std::uint8_t> to(size);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + size > kStreamBytes) at = 0;
    std::memcpy(to.data(), from.data() + at, size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    at += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_CutRecord)->Arg(24)->Arg(276)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(24)->Arg(276)->Arg(4096);

// One request: reserve, encode in place, flush (one array, one copy, one
// block, one write started), and the write's completion. The fake's own
// bookkeeping of each write (it keeps a copy) is included.
void BM_RequestEncodeAndFlush(benchmark::State& state) {
  fake::Reset();
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Pipe);
  const os::OsHandle handle = fake::OpenHandle();
  os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0);
  connection->Attach(handle, 41088, false);
  connection->Reset();
  std::uint32_t priority = 0;
  for (auto _ : state) {
    SimBus_SetNotificationGroupPriority(connection, 0, ++priority);
    auto write = fake::Oldest(fake::IoOp::WriteFile);
    fake::Complete(*write, 0, write->Length);
    if (priority % 4096 == 0) fake::ClearLogs();  // the fake keeps every write's bytes
  }
  CloseConnection(connection);
}
BENCHMARK(BM_RequestEncodeAndFlush);

BlockQueue* g_queue = nullptr;

void BM_BlockQueuePushPop(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_queue = new BlockQueue;
    g_queue->CreateLock();
  }
  BlockSlot block;
  MakeBlock(block, nullptr, 0, 0);
  BlockSlot out;
  for (auto _ : state) {
    g_queue->PushLocked(block);
    g_queue->PopLocked(out);
  }
  ReleaseBlock(out);
  ReleaseBlock(block);
  if (state.thread_index() == 0) {
    // Every thread has left the loop here (the framework waits for them).
    g_queue->ClearLocked();
    g_queue->DeleteLock();
    delete g_queue;
  }
}
BENCHMARK(BM_BlockQueuePushPop)->Threads(1)->Threads(4)->UseRealTime();

// Prints the runs as usual and remembers their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nCutRecord / memcpy of the same bytes:\n");
    for (const char* size : {"24", "276", "4096"}) {
      auto cut = times_.find(std::string("BM_CutRecord/") + size);
      auto copy = times_.find(std::string("BM_Memcpy/") + size);
      if (cut != times_.end() && copy != times_.end() && copy->second > 0)
        std::printf("  %5s bytes: %6.1f\n", size, cut->second / copy->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SimBusClientAttach();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  SimBusClientDetach();
  benchmark::Shutdown();
  return 0;
}
