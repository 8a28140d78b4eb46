// simbus_wine_bench: the SimBus client's throughput and heap use under
// 64-bit Wine, through the stand-alone SimBus.dll beside this program, against
// a plain overlapped read or write loop on the same server, transport and
// bytes, and for receiving also against the client's reads alone, through the
// thread pool's completions as the client makes them: what its framing,
// queue and dispatch cost shows apart from what the system's completion path
// costs. Rounds alternate between the sides; the figures are medians of
// rounds and the ratio is the median of the per-round ratios. Run by
// scripts/bench --wine, with simbus_flood_server serving.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/wine/flood_wire.h"
#include "process_census.h"
#include "simbus/protocol_names.h"
#include "simbus/simbus_api.h"

namespace {

using namespace floodbench;

const char kUsage[] =
    "usage: simbus_wine_bench --port N [options]\n"
    "  --port N              the flood server's TCP port on 127.0.0.1\n"
    "  --rounds N            measured rounds per side (default 5, 7 with --full)\n"
    "  --target-ms N         aim of the slowest side's round in a row (default 400)\n"
    "  --transport pipe|tcp|both  (default both)\n"
    "  --sizes A,B,...       record sizes of the receive rounds (default 24,276,2400)\n"
    "  --parts LIST          any of receive,send,heap (default all three)\n"
    "  --connections M       connections held open for the heap figure (default 16)\n"
    "  --cycles N            open/close cycles of the heap figure (default 50,\n"
    "                        1000 with --full; each takes about 0.35 s)\n"
    "  --full                --rounds 7 --cycles 1000\n"
    "  --compare             also SimBusB.dll beside this program (poll-b, event-b), in\n"
    "                        the same rounds; b/a = its rates over SimBus.dll's\n"
    "  --raw-iocp            a further receive baseline: the client's reads alone, through\n"
    "                        the thread pool's completions, counted on the I/O thread\n"
    "  --raw-pool            another: raw-iocp without the skip mode, every read\n"
    "                        completing through the thread pool\n"
    "  --quit-server         end the flood server when done\n"
    "Writes SimBus.cfg into the current folder for the TCP rounds and removes it\n"
    "for the pipe rounds: run it in a folder of its own.\n";

const wchar_t kPipeName[] = L"\\\\.\\pipe\\" SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);
const wchar_t kConfigFile[] = SIMBUS_WIDE(SIMBUS_CONFIG_FILE);
const char kConfigSection[] = SIMBUS_CONFIG_SECTION;

// A round that makes no progress for this long has failed.
constexpr double kStallSeconds = 15.0;
// What one round may stream: the client queues whatever it has read and not
// yet dispatched, so a round is kept well inside memory.
constexpr std::uint64_t kRoundByteCap = 1ull << 30;
constexpr std::uint32_t kRoundRecordCap = 40'000'000;
constexpr std::uint32_t kSendCap = 4'000'000;

struct Options {
  unsigned port = 0;
  int rounds = 0;  // 0: by --full
  int cycles = -1;  // -1: by --full
  int connections = 16;
  double target_seconds = 0.4;
  std::vector<std::uint32_t> sizes{24, 276, 2400};
  bool pipe = true, tcp = true;
  bool receive = true, send = true, heap = true;
  bool full = false;
  bool quit_server = false;
  bool compare = false;  // SimBusB.dll beside this program, in the same rounds
  bool raw_iocp = false;  // a further receive side: the client's reads alone
  bool raw_pool = false;  // and another: raw-iocp without the skip mode
};

Options g_options;

// The six exported operations, with the signatures of simbus_api.h.
struct Api {
  decltype(&SimBus_Open) Open = nullptr;
  decltype(&SimBus_MapClientEventToSimEvent) Map = nullptr;
  decltype(&SimBus_AddClientEventToNotificationGroup) AddToGroup = nullptr;
  decltype(&SimBus_SetNotificationGroupPriority) SetPriority = nullptr;
  decltype(&SimBus_CallDispatch) CallDispatch = nullptr;
  decltype(&SimBus_Close) Close = nullptr;
};
Api g_api;
// A second client (SimBusB.dll, by --compare) measured in the same rounds,
// so that two builds are compared under the same load; null without it.
Api g_api_b;
const Api* g_client = &g_api;

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "wine-bench: %s\n", what.c_str());
  std::fflush(stdout);
  ExitProcess(1);
}

// Starts the overlapped write of a round's Open request on a pipe or a
// socket; answers whether it finished at once, else the call's error.
template <class Operation>
bool StartOpenWrite(Operation& write, HANDLE handle, bool pipe, HANDLE event, simstandin::OpenRequest& open,
                    DWORD& error) {
  std::memset(&write.Overlapped, 0, sizeof write.Overlapped);
  write.Overlapped.hEvent = pipe ? event : nullptr;
  write.Buffer = {static_cast<ULONG>(sizeof open), reinterpret_cast<char*>(&open)};
  bool at_once;
  if (pipe) {
    at_once = WriteFile(handle, &open, sizeof open, nullptr, &write.Overlapped) != FALSE;
    if (!at_once) error = GetLastError();
  } else {
    at_once = WSASend(reinterpret_cast<SOCKET>(handle), &write.Buffer, 1, nullptr, 0, &write.Overlapped, nullptr) == 0;
    if (!at_once) error = static_cast<DWORD>(WSAGetLastError());
  }
  return at_once;
}

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency;
}

std::string Hex(std::int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

std::string Grouped(double value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.0f", value);
  std::string out;
  const std::size_t n = std::strlen(digits);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0 && digits[i - 1] != '-') out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string Short(std::uint64_t n) {
  char text[32];
  if (n >= 10'000'000) std::snprintf(text, sizeof text, "%.0fM", n / 1e6);
  else if (n >= 1'000'000) std::snprintf(text, sizeof text, "%.1fM", n / 1e6);
  else if (n >= 10'000) std::snprintf(text, sizeof text, "%.0fk", n / 1e3);
  else std::snprintf(text, sizeof text, "%" PRIu64, n);
  return text;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------- transport choice

// The client reads SimBus.cfg from the current folder last, so it decides.
void UseTransport(Transport t) {
  static int current = -1;
  if (current == static_cast<int>(t)) return;
  current = static_cast<int>(t);
  if (t == Transport::Pipe) {
    if (!DeleteFileW(kConfigFile) && GetLastError() != ERROR_FILE_NOT_FOUND)
      Fatal("cannot remove SimBus.cfg, error " + std::to_string(GetLastError()));
    return;
  }
  FILE* f = _wfopen(kConfigFile, L"w");
  if (!f) Fatal("cannot write SimBus.cfg in the current folder");
  std::fprintf(f, "[%s]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=%u\n", kConfigSection, g_options.port);
  std::fclose(f);
}

// A file in a documents folder would apply to every round as well.
void WarnAboutOtherConfigFiles() {
  for (const KNOWNFOLDERID* id : {&FOLDERID_PublicDocuments, &FOLDERID_Documents}) {
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &folder))) {
      std::wstring path = std::wstring(folder) + L"\\" + kConfigFile;
      if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        std::fprintf(stderr, "wine-bench: warning: %ls exists and applies to every round\n", path.c_str());
    }
    CoTaskMemFree(folder);
  }
}

// ---------------------------------------------------------------- the client's side

// What the dispatch procedure saw. The Open reply comes through it too.
struct Tally {
  std::uint32_t Size = 0;
  std::uint64_t Records = 0;
  std::uint64_t Bytes = 0;
  std::uint32_t NextSequence = 0;
  std::uint32_t LastData = 0;
  std::uint64_t Wrong = 0;  // out of sequence, or not of the round's size
  bool OpenSeen = false;
  double OpenSeenAt = 0;  // when the dispatch procedure got the Open reply
  std::uint32_t Refused = 0;  // the server's reason, from an exception record
};

void KVO_CALL CountRecord(void* record, std::uint32_t length, void* context) {
  Tally& t = *static_cast<Tally*>(context);
  if (length < sizeof(simstandin::ReplyHeader)) {
    ++t.Wrong;
    return;
  }
  const std::uint32_t kind = ReadU32(record, offsetof(simstandin::ReplyHeader, Kind));
  if (kind == simstandin::kRecordKindOpenReply) {
    t.OpenSeen = true;
    t.OpenSeenAt = Now();
    return;
  }
  if (kind == simstandin::kRecordKindException) {
    t.Refused = length >= 16 ? ReadU32(record, 12) : 0xFFFFFFFFu;
    return;
  }
  const std::uint32_t data = length >= kSmallestRecord ? ReadU32(record, offsetof(simstandin::EventRecord, Data)) : 0;
  if (kind != simstandin::kRecordKindEvent || length != t.Size || data != t.NextSequence) ++t.Wrong;
  ++t.NextSequence;
  t.LastData = data;
  ++t.Records;
  t.Bytes += length;
}

std::string RefusalText(std::uint32_t reason) {
  if (reason == kRefusedWrongTransport) return "the server saw the round arrive over the other transport";
  if (reason == kRefusedBadRound) return "the server did not understand the round";
  return "the server refused the round (" + std::to_string(reason) + ")";
}

// raw-iocp and raw-pool read as the client does, through the thread pool's
// completions, with and without the skip mode.
enum class Side { ClientPoll, ClientEvent, Raw, RawHandoff, RawIocp, RawPool, ComparedPoll, ComparedEvent };

const char* SideName(Side s) {
  switch (s) {
    case Side::ClientPoll: return "poll";
    case Side::ClientEvent: return "event";
    case Side::Raw: return "raw";
    case Side::RawHandoff: return "raw-handoff";
    case Side::RawIocp: return "raw-iocp";
    case Side::RawPool: return "raw-pool";
    case Side::ComparedPoll: return "poll-b";
    case Side::ComparedEvent: return "event-b";
  }
  return "?";
}

// What a baseline's read calls cost, summed over a round. The time inside
// the calls is what separates the cost of the system's read from the rest of
// a loop.
struct ReadStats {
  std::uint64_t Reads = 0;
  std::uint64_t AtOnce = 0;  // calls that had their bytes before returning
  double AtOnceCallSeconds = 0;
  double PendingCallSeconds = 0;
  std::uint64_t Handoffs = 0;  // runs of reads at once continued by QueueUserWorkItem
  bool Split = true;           // false: blocking calls, which are neither
  // The skip mode: 1 set, 0 not asked for, else the error + 2 it failed with.
  std::uint32_t Skip = 0;

  void Add(const ReadStats& o) {
    Reads += o.Reads;
    AtOnce += o.AtOnce;
    AtOnceCallSeconds += o.AtOnceCallSeconds;
    PendingCallSeconds += o.PendingCallSeconds;
    Handoffs += o.Handoffs;
    Split = o.Split;
    Skip = o.Skip;
  }
};

struct RoundResult {
  double Seconds = 0;
  std::uint64_t Records = 0;
  std::uint64_t Bytes = 0;
  ReadStats Io;  // the baselines' receive rounds only
};

// Dispatches until `done` holds: spinning (poll), or after each wake of the
// event the client sets per record.
void DispatchUntil(void* handle, Tally& tally, HANDLE event, const std::function<bool()>& done,
                   const char* what) {
  double last_progress = Now();
  std::uint64_t last_records = tally.Records;
  unsigned spins = 0;
  while (!done()) {
    if (event) WaitForSingleObject(event, 100);
    const SimBusResult rc = g_client->CallDispatch(handle, &CountRecord, &tally);
    if (tally.Refused) Fatal(std::string(what) + ": " + RefusalText(tally.Refused));
    if (rc != kSimBusOk)
      Fatal(std::string(what) + ": SimBus_CallDispatch answered " + Hex(rc) + " after " +
            std::to_string(tally.Records) + " records");
    if (event || (++spins & 1023) == 0) {
      const double now = Now();
      if (tally.Records != last_records) {
        last_progress = now;
        last_records = tally.Records;
      }
      if (now - last_progress > kStallSeconds)
        Fatal(std::string(what) + ": no record for " + std::to_string(static_cast<int>(kStallSeconds)) +
              " s after " + std::to_string(tally.Records));
    }
  }
}

void* OpenClient(const Round& round, HANDLE event, const char* what) {
  char name[simstandin::kNameFieldSize];
  FormatRound(round, name);
  void* handle = nullptr;
  const SimBusResult rc = g_client->Open(&handle, name, nullptr, 0, event, 0);
  if (rc != kSimBusOk || !handle) Fatal(std::string(what) + ": SimBus_Open answered " + Hex(rc));
  return handle;
}

void CloseClient(void* handle, const char* what) {
  const SimBusResult rc = g_client->Close(handle);
  if (rc != kSimBusOk) Fatal(std::string(what) + ": SimBus_Close answered " + Hex(rc));
}

// From the Open reply dispatched to the last record: neither SimBus_Open
// (6 to 10 ms under Wine) nor connecting is in a round's time, so a short
// round measures the same thing as a long one.
RoundResult ClientReceive(const Round& round, Side side) {
  const bool by_event = side == Side::ClientEvent || side == Side::ComparedEvent;
  const bool compared = side == Side::ComparedPoll || side == Side::ComparedEvent;
  g_client = compared ? &g_api_b : &g_api;
  HANDLE event = by_event ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
  Tally tally;
  tally.Size = round.Size;
  void* handle = OpenClient(round, event, "client round");
  DispatchUntil(handle, tally, event, [&] { return tally.Records >= round.Count; }, "client round");
  const double seconds = Now() - tally.OpenSeenAt;
  CloseClient(handle, "client round");
  if (event) CloseHandle(event);
  if (tally.Wrong)
    Fatal("client round: " + std::to_string(tally.Wrong) + " records out of sequence or of the wrong size");
  if (!tally.OpenSeen) Fatal("client round: the Open reply never came through the dispatch procedure");
  g_client = &g_api;
  return {seconds, tally.Records, tally.Bytes, {}};
}

// K requests written through the client, until the server answers that it
// has them all; from the first request on (the Open is done before).
RoundResult ClientSend(const Round& round) {
  Tally tally;
  tally.Size = kSmallestRecord;
  tally.NextSequence = round.Count;
  void* handle = OpenClient(round, nullptr, "client send round");
  DispatchUntil(handle, tally, nullptr, [&] { return tally.OpenSeen; }, "client send round");
  const double start = Now();
  for (std::uint32_t i = 0; i < round.Count; ++i) {
    const SimBusResult rc = g_client->SetPriority(handle, 1, i);
    if (rc != kSimBusOk) Fatal("client send round: SimBus_SetNotificationGroupPriority answered " + Hex(rc));
  }
  DispatchUntil(handle, tally, nullptr, [&] { return tally.Records >= 1; }, "client send round");
  const double seconds = Now() - start;
  CloseClient(handle, "client send round");
  if (tally.Wrong || tally.LastData != round.Count)
    Fatal("client send round: the server's answer says " + std::to_string(tally.LastData) + " requests");
  return {seconds, round.Count, std::uint64_t{round.Count} * kSmallestRecord, {}};
}

// ---------------------------------------------------------------- the baseline

// One connection of the baseline: no framing, no queue, no thread of its own.
class RawLink {
 public:
  virtual ~RawLink() = default;
  // Bytes read, or 0 once the link is gone.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t capacity) = 0;
  // Returns once the write has completed.
  virtual bool Write(const void* data, std::size_t size) = 0;
  ReadStats Io;
};

class RawPipe final : public RawLink {
 public:
  explicit RawPipe(HANDLE pipe) : pipe_(pipe) {
    read_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~RawPipe() override {
    CloseHandle(pipe_);
    CloseHandle(read_event_);
    CloseHandle(write_event_);
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override {
    OVERLAPPED ov{};
    ov.hEvent = read_event_;
    DWORD n = 0;
    const double called = Now();
    const bool at_once = ReadFile(pipe_, buffer, static_cast<DWORD>(capacity), &n, &ov) != FALSE;
    const DWORD error_at_once = at_once ? 0 : GetLastError();
    const double call = Now() - called;
    ++Io.Reads;
    if (at_once) {
      ++Io.AtOnce;
      Io.AtOnceCallSeconds += call;
    } else {
      Io.PendingCallSeconds += call;
    }
    if (!at_once) {
      DWORD error = error_at_once;
      if (error == ERROR_IO_PENDING) {
        // Bounded, so that a server that stops sending ends the run with a
        // reason instead of holding it.
        if (WaitForSingleObject(read_event_, static_cast<DWORD>(kStallSeconds * 1000)) != WAIT_OBJECT_0)
          Fatal("raw round: no bytes for " + std::to_string(static_cast<int>(kStallSeconds)) + " s after " +
                std::to_string(Io.Reads) + " reads");
        error = GetOverlappedResult(pipe_, &ov, &n, FALSE) ? 0 : GetLastError();
      }
      // Part of a longer message is good bytes, as for the client.
      if (error != 0 && error != ERROR_MORE_DATA) return 0;
    }
    return n;
  }
  bool Write(const void* data, std::size_t size) override {
    OVERLAPPED ov{};
    ov.hEvent = write_event_;
    DWORD n = 0;
    if (!WriteFile(pipe_, data, static_cast<DWORD>(size), &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (!GetOverlappedResult(pipe_, &ov, &n, TRUE)) return false;
    }
    return n == size;
  }

 private:
  HANDLE pipe_;
  HANDLE read_event_;
  HANDLE write_event_;
};

class RawSocket final : public RawLink {
 public:
  explicit RawSocket(SOCKET s) : socket_(s) { Io.Split = false; }
  ~RawSocket() override { closesocket(socket_); }
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override {
    ++Io.Reads;
    const int n = recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool Write(const void* data, std::size_t size) override {
    const char* at = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
      const int n = send(socket_, at + sent, static_cast<int>(size - sent), 0);
      if (n == SOCKET_ERROR) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  SOCKET socket_;
};

HANDLE ConnectPipe() {
  for (;;) {
    const HANDLE h = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY || !WaitNamedPipeW(kPipeName, 5000))
      Fatal("raw round: cannot open the pipe, error " + std::to_string(error));
  }
}

SOCKET ConnectSocket() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(g_options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR)
    Fatal("raw round: cannot connect to 127.0.0.1:" + std::to_string(g_options.port) + ", error " +
          std::to_string(WSAGetLastError()));
  return s;
}

std::unique_ptr<RawLink> RawConnect(Transport t) {
  if (t == Transport::Pipe) return std::make_unique<RawPipe>(ConnectPipe());
  return std::make_unique<RawSocket>(ConnectSocket());
}

// Reads and counts until `records` whole records (the Open reply included)
// have arrived.
void RawReadUntil(RawLink& link, StreamCounter& counter, std::uint64_t records, std::vector<std::uint8_t>& buffer,
                  const char* what, double* first_at = nullptr) {
  while (counter.Records() < records) {
    const std::size_t n = link.Read(buffer.data(), buffer.size());
    if (n == 0)
      Fatal(std::string(what) + ": the link ended after " + std::to_string(counter.Records()) +
            " records (the server says why)");
    if (!counter.Feed(buffer.data(), n)) Fatal(std::string(what) + ": a record length below 4");
    if (first_at && *first_at == 0 && counter.Records() > 0) *first_at = Now();
  }
}

RoundResult RawReceive(const Round& round) {
  std::vector<std::uint8_t> buffer(kChunkBytes);
  const simstandin::OpenRequest open = MakeOpenRequest(round);
  StreamCounter counter;
  std::unique_ptr<RawLink> link = RawConnect(round.Over);
  if (!link->Write(&open, sizeof open)) Fatal("raw round: the Open request could not be written");
  double first_at = 0;
  RawReadUntil(*link, counter, std::uint64_t{round.Count} + 1, buffer, "raw round", &first_at);
  const double seconds = Now() - first_at;
  const ReadStats io = link->Io;
  link.reset();
  const std::uint64_t bytes = counter.Bytes() - sizeof(simstandin::OpenReply);
  if (counter.FirstLength() != sizeof(simstandin::OpenReply)) Fatal("raw round: the first record is no Open reply");
  if (bytes != std::uint64_t{round.Count} * round.Size) Fatal("raw round: records of the wrong size");
  return {seconds, round.Count, bytes, io};
}

RoundResult RawSend(const Round& round) {
  std::vector<std::uint8_t> buffer(kChunkBytes);
  const simstandin::OpenRequest open = MakeOpenRequest(round);
  StreamCounter counter;
  std::unique_ptr<RawLink> link = RawConnect(round.Over);
  if (!link->Write(&open, sizeof open)) Fatal("raw send round: the Open request could not be written");
  RawReadUntil(*link, counter, 1, buffer, "raw send round");
  if (counter.FirstLength() != sizeof(simstandin::OpenReply)) Fatal("raw send round: no Open reply");
  const double start = Now();
  for (std::uint32_t i = 0; i < round.Count; ++i) {
    // The same bytes the client writes: its send numbers continue after the Open's 1.
    const simstandin::SetGroupPriorityRequest q = MakePriorityRequest(i + 2, 1, i);
    if (!link->Write(&q, sizeof q)) Fatal("raw send round: a write failed");
  }
  RawReadUntil(*link, counter, 2, buffer, "raw send round");
  const double seconds = Now() - start;
  if (counter.Bytes() != sizeof(simstandin::OpenReply) + kSmallestRecord) Fatal("raw send round: odd answer");
  return {seconds, round.Count, std::uint64_t{round.Count} * kSmallestRecord, {}};
}

// ---------------------------------------------------------------- the baseline on the pool's completions

constexpr std::uint32_t kStatusBufferOverflow = 0x80000005u;

// The client's reads without its framing, queue or dispatch: the handle bound
// with BindIoCompletionCallback, the skip mode asked for, overlapped 64 KiB
// reads given no byte-count output, their counts taken from the OVERLAPPED.
// A read that finished at once is counted on the thread that started it and
// the next one started there, 16 in a row at most before QueueUserWorkItem
// goes on with it, as the client does; a pending one is counted and followed
// from the completion routine. The pipe's operations carry an event, as the
// client's do. The Open request is written on the same handle once the first
// read is out, as the client writes it.
class IocpReader {
 public:
  IocpReader() {
    for (HANDLE* e : {&read_event_, &write_event_, &done_, &written_}) {
      *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!*e) Fatal("raw-iocp round: CreateEventW failed, error " + std::to_string(GetLastError()));
    }
    read_.Owner = write_.Owner = this;
    read_.IsRead = true;
    read_.Buffer = {static_cast<ULONG>(kChunkBytes), reinterpret_cast<char*>(buffer_.data())};
  }
  ~IocpReader() {
    for (HANDLE e : {read_event_, write_event_, done_, written_}) CloseHandle(e);
  }
  IocpReader(const IocpReader&) = delete;
  IocpReader& operator=(const IocpReader&) = delete;

  RoundResult Run(const Round& round, bool ask_skip) {
    pipe_ = round.Over == Transport::Pipe;
    target_ = std::uint64_t{round.Count} + 1;  // the Open reply is counted too
    open_ = MakeOpenRequest(round);
    handle_ = pipe_ ? ConnectPipe() : reinterpret_cast<HANDLE>(ConnectSocket());
    if (!BindIoCompletionCallback(handle_, &OnComplete, 0))
      Fatal("raw-iocp round: BindIoCompletionCallback failed, error " + std::to_string(GetLastError()));
    if (ask_skip) {
      skip_ = SetFileCompletionNotificationModes(handle_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
      skip_result_ = skip_ ? 1 : GetLastError() + 2;
    }
    PostReceive();
    WriteOpen();
    WaitUntilDone();
    const double seconds = end_ - first_at_;
    if (pipe_) CloseHandle(handle_);
    else closesocket(reinterpret_cast<SOCKET>(handle_));
    const std::uint64_t bytes = counter_.Bytes() - sizeof(simstandin::OpenReply);
    if (counter_.FirstLength() != sizeof(simstandin::OpenReply))
      Fatal("raw-iocp round: the first record is no Open reply");
    if (bytes != std::uint64_t{round.Count} * round.Size) Fatal("raw-iocp round: records of the wrong size");
    ReadStats io;
    io.Reads = reads_.load();
    io.AtOnce = at_once_.load();
    io.AtOnceCallSeconds = at_once_ticks_.load() / TickFrequency();
    io.PendingCallSeconds = pending_ticks_.load() / TickFrequency();
    io.Handoffs = handoffs_.load();
    io.Skip = skip_result_;
    return {seconds, round.Count, bytes, io};
  }

 private:
  static constexpr int kReadsInARow = 16;

  struct Operation {
    OVERLAPPED Overlapped;  // first, so that the routine finds the rest from its address
    WSABUF Buffer;          // kept beside it: the system may use both until completion
    DWORD Flags;
    IocpReader* Owner;
    bool IsRead;
  };

  static std::int64_t Ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }
  static double TickFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }

  // True when the read finished at once and its completion skips the pool,
  // with its bytes in *bytes; false when the completion routine has it.
  bool StartRead(DWORD* bytes) {
    std::memset(&read_.Overlapped, 0, sizeof read_.Overlapped);
    read_.Overlapped.hEvent = pipe_ ? read_event_ : nullptr;
    reads_.fetch_add(1, std::memory_order_relaxed);
    DWORD error = 0;
    const std::int64_t called = Ticks();
    bool at_once;
    if (pipe_) {
      at_once = ReadFile(handle_, buffer_.data(), static_cast<DWORD>(kChunkBytes), nullptr, &read_.Overlapped) != FALSE;
      if (!at_once) error = GetLastError();
    } else {
      read_.Flags = 0;
      at_once = WSARecv(reinterpret_cast<SOCKET>(handle_), &read_.Buffer, 1, nullptr, &read_.Flags,
                        &read_.Overlapped, nullptr) == 0;
      if (!at_once) error = static_cast<DWORD>(WSAGetLastError());
    }
    const std::int64_t call = Ticks() - called;
    // Unless the call finished at once with the skip mode, its completion may
    // already run on another thread: from here on only atomics are touched.
    if (at_once) {
      at_once_.fetch_add(1, std::memory_order_relaxed);
      at_once_ticks_.fetch_add(call, std::memory_order_relaxed);
      if (!skip_) return false;
      *bytes = static_cast<DWORD>(read_.Overlapped.InternalHigh);
      return true;
    }
    pending_ticks_.fetch_add(call, std::memory_order_relaxed);
    // Part of a longer message completes like any other read, as for the client.
    if (error == ERROR_IO_PENDING || (pipe_ && error == ERROR_MORE_DATA)) return false;
    Fatal("raw-iocp round: a read failed at once, error " + std::to_string(error) + " after " +
          std::to_string(counter_.Records()) + " records");
  }

  void PostReceive() {
    DWORD bytes = 0;
    if (StartRead(&bytes)) ReceiveLoop(bytes, kReadsInARow);
  }

  // False once every record is in; nothing of the reader is touched after
  // done_ is set, since the round may end at once.
  bool Count(DWORD bytes) {
    if (bytes == 0)
      Fatal("raw-iocp round: the link ended after " + std::to_string(counter_.Records()) +
            " records (the server says why)");
    if (!counter_.Feed(buffer_.data(), bytes)) Fatal("raw-iocp round: a record length below 4");
    if (first_at_ == 0 && counter_.Records() > 0) first_at_ = Now();
    progress_.store(counter_.Records(), std::memory_order_relaxed);
    if (counter_.Records() < target_) return true;
    end_ = Now();
    SetEvent(done_);
    return false;
  }

  void ReceiveLoop(DWORD bytes, int budget) {
    for (;;) {
      if (!Count(bytes)) return;
      if (!StartRead(&bytes)) return;
      if (--budget > 0) continue;
      deferred_ = bytes;
      handoffs_.fetch_add(1, std::memory_order_relaxed);
      if (!QueueUserWorkItem(&Resume, this, WT_EXECUTEDEFAULT))
        Fatal("raw-iocp round: QueueUserWorkItem failed, error " + std::to_string(GetLastError()));
      return;
    }
  }

  static DWORD WINAPI Resume(void* context) {
    auto* reader = static_cast<IocpReader*>(context);
    reader->ReceiveLoop(reader->deferred_, kReadsInARow);
    return 0;
  }

  void WriteOpen() {
    DWORD error = 0;
    const bool at_once = StartOpenWrite(write_, handle_, pipe_, write_event_, open_, error);
    if (at_once && skip_) {
      Written(static_cast<std::uint32_t>(write_.Overlapped.Internal),
              static_cast<DWORD>(write_.Overlapped.InternalHigh));
    } else if (!at_once && error != ERROR_IO_PENDING) {
      Fatal("raw-iocp round: the Open request could not be written, error " + std::to_string(error));
    }
  }

  void Written(std::uint32_t status, DWORD bytes) {
    if (status != 0 || bytes != sizeof open_)
      Fatal("raw-iocp round: the Open request could not be written, status " + Hex(static_cast<std::int32_t>(status)));
    SetEvent(written_);
  }

  // The routine gets the NTSTATUS from the OVERLAPPED: the error argument is
  // not the same on every system.
  static VOID CALLBACK OnComplete(DWORD, DWORD bytes, LPOVERLAPPED overlapped) {
    Operation& op = *reinterpret_cast<Operation*>(overlapped);
    const auto status = static_cast<std::uint32_t>(overlapped->Internal);
    IocpReader& reader = *op.Owner;
    if (!op.IsRead) {
      reader.Written(status, bytes);
      return;
    }
    if (status != 0 && !(reader.pipe_ && status == kStatusBufferOverflow))
      Fatal("raw-iocp round: a read completed with status " + Hex(static_cast<std::int32_t>(status)) +
            " after " + std::to_string(reader.counter_.Records()) + " records");
    reader.ReceiveLoop(bytes, kReadsInARow);
  }

  void WaitUntilDone() {
    const HANDLE both[2] = {done_, written_};
    double last_progress = Now();
    std::uint64_t last_records = 0;
    while (WaitForMultipleObjects(2, both, TRUE, 100) == WAIT_TIMEOUT) {
      const std::uint64_t records = progress_.load(std::memory_order_relaxed);
      const double now = Now();
      if (records != last_records) {
        last_records = records;
        last_progress = now;
      }
      if (now - last_progress > kStallSeconds)
        Fatal("raw-iocp round: no record for " + std::to_string(static_cast<int>(kStallSeconds)) + " s after " +
              std::to_string(records));
    }
  }

  HANDLE handle_ = nullptr;
  bool pipe_ = true;
  bool skip_ = false;
  std::uint32_t skip_result_ = 0;
  std::uint64_t target_ = 0;
  simstandin::OpenRequest open_{};
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kChunkBytes);
  Operation read_{};
  Operation write_{};
  HANDLE read_event_ = nullptr, write_event_ = nullptr;
  HANDLE done_ = nullptr, written_ = nullptr;
  // Touched by one thread at a time: the read's owner.
  StreamCounter counter_;
  DWORD deferred_ = 0;
  double first_at_ = 0;  // the Open reply counted
  double end_ = 0;
  // Touched while a read may be completing elsewhere.
  std::atomic<std::uint64_t> progress_{0};
  std::atomic<std::uint64_t> reads_{0}, at_once_{0}, handoffs_{0};
  std::atomic<std::int64_t> at_once_ticks_{0}, pending_ticks_{0};
};

RoundResult IocpReceive(const Round& round, bool ask_skip) {
  IocpReader reader;
  return reader.Run(round, ask_skip);
}

// ---------------------------------------------------------------- the baseline of the client's design

// raw-handoff: what a client built as this one must be built can reach at
// best. One read outstanding on a handle bound with BindIoCompletionCallback
// and the skip mode set; a read done at once is followed by the next on the
// same thread without bound; each filled 64 KiB buffer is handed to the
// measuring thread, which spins as a polling application does, walks the
// records by their lengths and gives the buffer back. No framing into
// blocks, no queue lock, no notification: the cost of the thread hop and of
// the reads alone.
class HandoffReader {
 public:
  HandoffReader() {
    for (HANDLE* e : {&write_event_, &written_, &reads_done_}) {
      *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!*e) Fatal("raw-handoff round: CreateEventW failed, error " + std::to_string(GetLastError()));
    }
    read_.Owner = write_.Owner = this;
    read_.IsRead = true;
    for (auto& b : storage_) b.resize(kChunkBytes);
  }
  ~HandoffReader() {
    for (HANDLE e : {write_event_, written_, reads_done_}) CloseHandle(e);
  }
  HandoffReader(const HandoffReader&) = delete;
  HandoffReader& operator=(const HandoffReader&) = delete;

  RoundResult Run(const Round& round) {
    pipe_ = round.Over == Transport::Pipe;
    const std::uint64_t target = std::uint64_t{round.Count} + 1;  // the Open reply is counted too
    expected_bytes_ = sizeof(simstandin::OpenReply) + std::uint64_t{round.Count} * round.Size;
    open_ = MakeOpenRequest(round);
    // Every buffer but the first, which the first read fills, starts free.
    for (int i = 1; i < kBuffers; ++i) free_[i - 1] = storage_[i].data();
    free_head_.store(kBuffers - 1, std::memory_order_relaxed);
    current_ = storage_[0].data();
    handle_ = pipe_ ? ConnectPipe() : reinterpret_cast<HANDLE>(ConnectSocket());
    if (!BindIoCompletionCallback(handle_, &OnComplete, 0))
      Fatal("raw-handoff round: BindIoCompletionCallback failed, error " + std::to_string(GetLastError()));
    skip_ = SetFileCompletionNotificationModes(handle_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
    skip_result_ = skip_ ? 1 : GetLastError() + 2;
    // The reads run on the pool from the start: a read done at once on this
    // thread would keep it from ever taking the buffers it fills.
    if (!QueueUserWorkItem(&Begin, this, WT_EXECUTEDEFAULT))
      Fatal("raw-handoff round: QueueUserWorkItem failed, error " + std::to_string(GetLastError()));
    WriteOpen();
    StreamCounter counter;
    double first_at = 0;  // the Open reply counted
    double last_progress = Now();
    std::uint64_t last_records = 0;
    std::uint32_t spins = 0;
    while (counter.Records() < target) {
      const std::uint32_t tail = filled_tail_.load(std::memory_order_relaxed);
      if (filled_head_.load(std::memory_order_acquire) == tail) {
        if ((++spins & 1023) == 0) {
          const double now = Now();
          if (counter.Records() != last_records) {
            last_records = counter.Records();
            last_progress = now;
          }
          if (now - last_progress > kStallSeconds)
            Fatal("raw-handoff round: no record for " + std::to_string(static_cast<int>(kStallSeconds)) +
                  " s after " + std::to_string(counter.Records()));
        }
        YieldProcessor();
        continue;
      }
      const Filled f = filled_[tail % kBuffers];
      if (!counter.Feed(f.Data, f.Bytes)) Fatal("raw-handoff round: a record length below 4");
      if (first_at == 0 && counter.Records() > 0) first_at = Now();
      filled_tail_.store(tail + 1, std::memory_order_release);
      // Given back: the reading side may fill it again.
      const std::uint32_t head = free_head_.load(std::memory_order_relaxed);
      free_[head % kBuffers] = f.Data;
      free_head_.store(head + 1, std::memory_order_release);
    }
    const double seconds = Now() - first_at;
    const HANDLE both[2] = {reads_done_, written_};
    if (WaitForMultipleObjects(2, both, TRUE, static_cast<DWORD>(kStallSeconds * 1000)) != WAIT_OBJECT_0)
      Fatal("raw-handoff round: the reads did not end with the last record");
    if (pipe_) CloseHandle(handle_);
    else closesocket(reinterpret_cast<SOCKET>(handle_));
    const std::uint64_t bytes = counter.Bytes() - sizeof(simstandin::OpenReply);
    if (counter.FirstLength() != sizeof(simstandin::OpenReply))
      Fatal("raw-handoff round: the first record is no Open reply");
    if (bytes != std::uint64_t{round.Count} * round.Size) Fatal("raw-handoff round: records of the wrong size");
    ReadStats io;
    io.Reads = reads_.load();
    io.AtOnce = at_once_.load();
    io.AtOnceCallSeconds = at_once_ticks_.load() / TickFrequency();
    io.PendingCallSeconds = pending_ticks_.load() / TickFrequency();
    io.Handoffs = stalls_;
    io.Skip = skip_result_;
    return {seconds, round.Count, bytes, io};
  }

 private:
  // Buffers that go round between the reads and the measuring thread.
  static constexpr int kBuffers = 8;

  struct Operation {
    OVERLAPPED Overlapped;
    WSABUF Buffer;
    DWORD Flags;
    HandoffReader* Owner;
    bool IsRead;
  };
  struct Filled {
    std::uint8_t* Data;
    DWORD Bytes;
  };

  static std::int64_t Ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }
  static double TickFrequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }

  // True when the read finished at once (its completion skips the pool),
  // with its bytes in *bytes; false when the completion routine has it.
  // Only the side that has the read touches the counters.
  bool StartRead(DWORD* bytes) {
    std::memset(&read_.Overlapped, 0, sizeof read_.Overlapped);
    read_.Buffer = {static_cast<ULONG>(kChunkBytes), reinterpret_cast<char*>(current_)};
    reads_.fetch_add(1, std::memory_order_relaxed);
    DWORD error = 0;
    const std::int64_t called = Ticks();
    bool at_once;
    if (pipe_) {
      at_once = ReadFile(handle_, current_, static_cast<DWORD>(kChunkBytes), nullptr, &read_.Overlapped) != FALSE;
      if (!at_once) error = GetLastError();
    } else {
      read_.Flags = 0;
      at_once = WSARecv(reinterpret_cast<SOCKET>(handle_), &read_.Buffer, 1, nullptr, &read_.Flags,
                        &read_.Overlapped, nullptr) == 0;
      if (!at_once) error = static_cast<DWORD>(WSAGetLastError());
    }
    const std::int64_t call = Ticks() - called;
    if (at_once) {
      at_once_.fetch_add(1, std::memory_order_relaxed);
      at_once_ticks_.fetch_add(call, std::memory_order_relaxed);
      if (!skip_) return false;
      *bytes = static_cast<DWORD>(read_.Overlapped.InternalHigh);
      return true;
    }
    pending_ticks_.fetch_add(call, std::memory_order_relaxed);
    if (error == ERROR_IO_PENDING || (pipe_ && error == ERROR_MORE_DATA)) return false;
    Fatal("raw-handoff round: a read failed at once, error " + std::to_string(error));
  }

  // Hands the filled buffer over and takes a free one; false once every
  // byte of the round is in (no read is started then).
  bool HandOver(DWORD bytes) {
    if (bytes == 0) Fatal("raw-handoff round: the link ended early (the server says why)");
    const std::uint32_t head = filled_head_.load(std::memory_order_relaxed);
    filled_[head % kBuffers] = {current_, bytes};
    filled_head_.store(head + 1, std::memory_order_release);
    received_ += bytes;
    if (received_ >= expected_bytes_) {
      SetEvent(reads_done_);
      return false;
    }
    const std::uint32_t tail = free_tail_;
    if (free_head_.load(std::memory_order_acquire) == tail) {
      ++stalls_;
      while (free_head_.load(std::memory_order_acquire) == tail) YieldProcessor();
    }
    current_ = free_[tail % kBuffers];
    free_tail_ = tail + 1;
    return true;
  }

  void ReceiveLoop(DWORD bytes) {
    while (HandOver(bytes) && StartRead(&bytes)) {
    }
  }

  static DWORD WINAPI Begin(void* context) {
    auto* reader = static_cast<HandoffReader*>(context);
    DWORD bytes = 0;
    if (reader->StartRead(&bytes)) reader->ReceiveLoop(bytes);
    return 0;
  }

  void WriteOpen() {
    DWORD error = 0;
    const bool at_once = StartOpenWrite(write_, handle_, pipe_, write_event_, open_, error);
    if (at_once && skip_) {
      Written(static_cast<std::uint32_t>(write_.Overlapped.Internal),
              static_cast<DWORD>(write_.Overlapped.InternalHigh));
    } else if (!at_once && error != ERROR_IO_PENDING) {
      Fatal("raw-handoff round: the Open request could not be written, error " + std::to_string(error));
    }
  }

  void Written(std::uint32_t status, DWORD bytes) {
    if (status != 0 || bytes != sizeof open_)
      Fatal("raw-handoff round: the Open request could not be written, status " +
            Hex(static_cast<std::int32_t>(status)));
    SetEvent(written_);
  }

  static VOID CALLBACK OnComplete(DWORD, DWORD bytes, LPOVERLAPPED overlapped) {
    Operation& op = *reinterpret_cast<Operation*>(overlapped);
    const auto status = static_cast<std::uint32_t>(overlapped->Internal);
    HandoffReader& reader = *op.Owner;
    if (!op.IsRead) {
      reader.Written(status, bytes);
      return;
    }
    if (status != 0 && !(reader.pipe_ && status == kStatusBufferOverflow))
      Fatal("raw-handoff round: a read completed with status " + Hex(static_cast<std::int32_t>(status)));
    reader.ReceiveLoop(bytes);
  }

  HANDLE handle_ = nullptr;
  bool pipe_ = true;
  bool skip_ = false;
  std::uint32_t skip_result_ = 0;
  std::uint64_t expected_bytes_ = 0;
  simstandin::OpenRequest open_{};
  std::vector<std::uint8_t> storage_[kBuffers];
  Operation read_{};
  Operation write_{};
  HANDLE write_event_ = nullptr, written_ = nullptr, reads_done_ = nullptr;
  // The reading side's (one thread at a time: the one with the read).
  std::uint8_t* current_ = nullptr;
  std::uint64_t received_ = 0;
  std::uint32_t free_tail_ = 0;
  std::uint64_t stalls_ = 0;
  // Also touched just after a read went pending, while its completion may
  // already run elsewhere.
  std::atomic<std::uint64_t> reads_{0}, at_once_{0};
  std::atomic<std::int64_t> at_once_ticks_{0}, pending_ticks_{0};
  // Two rings of one writer and one reader each: filled buffers to the
  // measuring thread, free ones back.
  Filled filled_[kBuffers] = {};
  std::atomic<std::uint32_t> filled_head_{0};
  std::atomic<std::uint32_t> filled_tail_{0};
  std::uint8_t* free_[kBuffers] = {};
  std::atomic<std::uint32_t> free_head_{0};
};

RoundResult HandoffReceive(const Round& round) {
  HandoffReader reader;
  return reader.Run(round);
}

// ---------------------------------------------------------------- rounds and medians

using RunFn = std::function<RoundResult(std::uint32_t count)>;

std::uint32_t CountCap(std::uint32_t size, std::uint32_t cap) {
  const std::uint64_t by_bytes = kRoundByteCap / size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, by_bytes));
}

// A count that makes one round last about the target time, from trial
// rounds that grow until one lasts long enough to extrapolate from (they
// also warm up both sides).
std::uint32_t Calibrate(const RunFn& run, std::uint32_t cap) {
  std::uint32_t n = std::min<std::uint32_t>(cap, 2000);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const RoundResult r = run(n);
    const double seconds = std::max(r.Seconds, 1e-6);
    if (seconds >= 0.05 || n == cap) {
      const double wanted = n * (g_options.target_seconds / seconds);
      return static_cast<std::uint32_t>(std::clamp(wanted, 1000.0, static_cast<double>(cap)));
    }
    const double grown = n * std::clamp(0.1 / seconds, 2.0, 64.0);
    n = static_cast<std::uint32_t>(std::min(grown, static_cast<double>(cap)));
  }
  return n;
}

struct SideFigures {
  Side Which;
  std::uint32_t Count = 0;
  std::vector<double> RecordRates;  // per round
  std::vector<double> ByteRates;
  double Seconds = 0;  // of the measured rounds, with their reads
  ReadStats Io;
};

// Every side once per round, in an order drawn afresh each round (from a
// fixed seed, so that a run can be repeated). What a client leaves going
// after its close (pool threads ending, the server's instance going) slows
// the side after it: with the order only turned by one each round, poll-b
// always followed raw-handoff and poll a client, which gave a copy of one
// DLL 1.3 to 1.7 times the rate of the same DLL on pipe rows. Drawn orders
// give every side every kind of predecessor over the rounds. Every side
// of a row runs rounds of one size: the count that makes the slowest side's
// round last about the target time, so that a load that moves while one
// side calibrates cannot give the sides rounds of different lengths (the
// others' rounds are shorter, which their timing from the Open reply on
// allows).
std::vector<SideFigures> Measure(const std::vector<Side>& sides, const std::function<RunFn(Side)>& runner,
                                 std::uint32_t cap) {
  std::vector<SideFigures> figures;
  std::vector<RunFn> runs;
  for (Side s : sides) {
    runs.push_back(runner(s));
    SideFigures f;
    f.Which = s;
    figures.push_back(f);
  }
  std::uint32_t count = cap;
  for (std::size_t i = 0; i < sides.size(); ++i) count = std::min(count, Calibrate(runs[i], cap));
  for (SideFigures& f : figures) f.Count = count;
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 draw(20261219u + static_cast<std::uint32_t>(sides.size()));
  for (int round = 0; round < g_options.rounds; ++round) {
    std::shuffle(order.begin(), order.end(), draw);
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = order[k];
      const RoundResult r = runs[i](figures[i].Count);
      figures[i].RecordRates.push_back(r.Records / r.Seconds);
      figures[i].ByteRates.push_back(r.Bytes / r.Seconds / 1e6);
      figures[i].Seconds += r.Seconds;
      figures[i].Io.Add(r.Io);
    }
  }
  return figures;
}

double MedianRatio(const SideFigures& ours, const SideFigures& raw) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < ours.RecordRates.size(); ++r) ratios.push_back(ours.RecordRates[r] / raw.RecordRates[r]);
  return Median(ratios);
}

void PrintRow(const char* transport, std::uint32_t size, const char* write, const SideFigures& ours,
              const SideFigures& raw) {
  std::printf("%-5s %5u  %-6s  %-5s  %13s %9.1f  %13s %9.1f  %7.3f  %6s/%-6s\n", transport, size, write,
              SideName(ours.Which), Grouped(Median(ours.RecordRates)).c_str(), Median(ours.ByteRates),
              Grouped(Median(raw.RecordRates)).c_str(), Median(raw.ByteRates), MedianRatio(ours, raw),
              Short(ours.Count).c_str(), Short(raw.Count).c_str());
  std::fflush(stdout);
}

// `poll` is given for the event row: its ratio to the poll row of the same rounds.
void PrintReceiveRow(const char* transport, std::uint32_t size, const char* write, const SideFigures& ours,
                     const SideFigures& raw, const SideFigures& handoff, const SideFigures* poll) {
  const std::string n = Short(ours.Count);
  char versus_poll[16] = "-";
  if (poll) std::snprintf(versus_poll, sizeof versus_poll, "%.3f", MedianRatio(ours, *poll));
  std::printf("%-5s %5u  %-6s  %-5s  %13s %9.1f  %13s %9.1f  %6.3f  %13s  %6.3f  %6s  %s\n", transport, size,
              write, SideName(ours.Which), Grouped(Median(ours.RecordRates)).c_str(), Median(ours.ByteRates),
              Grouped(Median(raw.RecordRates)).c_str(), Median(raw.ByteRates), MedianRatio(ours, raw),
              Grouped(Median(handoff.RecordRates)).c_str(), MedianRatio(ours, handoff), versus_poll, n.c_str());
  std::fflush(stdout);
}

std::string SkipText(std::uint32_t skip) {
  if (skip == 0) return "not asked";
  if (skip == 1) return "set";
  return "failed, error " + std::to_string(skip - 2);
}

// How the baselines' rounds spent their reads, from the rounds of the table.
struct BaselineRow {
  Transport Over;
  std::uint32_t Size;
  bool Packed;
  std::vector<SideFigures> Sides;  // raw first
};

void PrintBaselineReads(const std::vector<BaselineRow>& rows) {
  const int rounds = g_options.rounds;
  std::printf("\nReceive baselines' reads, over the same rounds. reads = read calls per round;\n"
              "us/read = round time / reads; at once = calls that returned with their bytes;\n"
              "once us, pend us = mean time inside a read call that returned at once, or that went\n"
              "pending (the raw TCP loop's recv blocks: its calls are neither); handoffs = per round,\n"
              "raw-handoff: reads that waited for a free buffer; raw-iocp, raw-pool: runs of 16\n"
              "reads at once continued by QueueUserWorkItem; vs raw = median of the\n"
              "per-round rate ratios; skip = SetFileCompletionNotificationModes with\n"
              "FILE_SKIP_COMPLETION_PORT_ON_SUCCESS on the handle.\n\n");
  std::printf("%-5s %5s  %-6s  %-11s  %13s  %6s  %8s  %8s  %7s  %9s %9s  %8s  %s\n", "link", "size", "write", "side",
              "rec/s", "vs raw", "reads", "us/read", "at once", "once us", "pend us", "handoffs", "skip");
  for (const BaselineRow& row : rows) {
    for (const SideFigures& f : row.Sides) {
      const ReadStats& io = f.Io;
      const double reads = static_cast<double>(std::max<std::uint64_t>(io.Reads, 1));
      const std::uint64_t pending = io.Reads - io.AtOnce;
      char ratio[16] = "-", at_once[16] = "-", call_once[16] = "-", call_pending[16] = "-";
      if (f.Which != Side::Raw) std::snprintf(ratio, sizeof ratio, "%.3f", MedianRatio(f, row.Sides[0]));
      if (io.Split) {
        std::snprintf(at_once, sizeof at_once, "%.1f%%", 100.0 * io.AtOnce / reads);
        if (io.AtOnce) std::snprintf(call_once, sizeof call_once, "%.1f", io.AtOnceCallSeconds * 1e6 / io.AtOnce);
        if (pending) std::snprintf(call_pending, sizeof call_pending, "%.1f", io.PendingCallSeconds * 1e6 / pending);
      }
      std::printf("%-5s %5u  %-6s  %-11s  %13s  %6s  %8s  %8.1f  %7s  %9s %9s  %8.1f  %s\n", TransportName(row.Over),
                  row.Size, row.Packed ? "packed" : "single", SideName(f.Which),
                  Grouped(Median(f.RecordRates)).c_str(), ratio, Short(io.Reads / rounds).c_str(),
                  f.Seconds * 1e6 / reads, at_once, call_once, call_pending,
                  static_cast<double>(io.Handoffs) / rounds, f.Which == Side::Raw ? "-" : SkipText(io.Skip).c_str());
    }
  }
  std::fflush(stdout);
}

void RunReceive() {
  std::printf("\nReceive: the server streams N records of S bytes after the Open reply, packed into\n"
              "writes of up to 64 KiB or one record per write. client = SimBus.dll, counted in the\n"
              "dispatch procedure, from the Open reply to the last record; poll = SimBus_CallDispatch in\n"
              "a loop, event = wait on the event given to SimBus_Open, then dispatch. raw = one\n"
              "overlapped 64 KiB ReadFile (pipe) or recv (TCP) at a time, waited for on a handle\n"
              "with no completion port (a single-threaded loop); raw-handoff = the client's design\n"
              "at its best: the handle bound with BindIoCompletionCallback, the skip mode set, one\n"
              "overlapped 64 KiB ReadFile or WSARecv outstanding, a read done at once followed by\n"
              "the next on its thread, each filled buffer handed to the measuring thread, which\n"
              "spins, walks its records and gives it back. Both count records by their lengths,\n"
              "from the Open reply to the last record. MB = 10^6 bytes; medians of %d rounds;\n"
              "c/raw, c/hand = medians of the per-round client/raw and client/raw-handoff record\n"
              "rates; e/p = the same of event/poll; n = records per round, the same for every side\n"
              "of a row.%s%s%s\n\n",
              g_options.rounds,
              g_options.compare ? "\npoll-b, event-b = SimBusB.dll in the same rounds; their e/p column is b/a: the\n"
                                  "median of their per-round rates over the same mode of SimBus.dll's."
                                : "",
              g_options.raw_iocp ? "\nraw-iocp (below) = the client's reads alone, as raw-handoff but counted on the\n"
                                   "I/O thread, 16 reads at once in a row, then QueueUserWorkItem."
                                 : "",
              g_options.raw_pool ? "\nraw-pool (below) = raw-iocp without the skip mode: every read completes through\n"
                                   "the pool."
                                 : "");
  std::printf("%-5s %5s  %-6s  %-5s  %13s %9s  %13s %9s  %6s  %13s  %6s  %6s  %s\n", "link", "size", "write",
              "mode", "client rec/s", "MB/s", "raw rec/s", "MB/s", "c/raw", "handoff rec/s", "c/hand", "e/p", "n");
  std::vector<Side> sides{Side::ClientPoll, Side::ClientEvent, Side::Raw, Side::RawHandoff};
  if (g_options.raw_iocp) sides.push_back(Side::RawIocp);
  if (g_options.raw_pool) sides.push_back(Side::RawPool);
  const std::size_t compared = sides.size();
  if (g_options.compare) {
    sides.push_back(Side::ComparedPoll);
    sides.push_back(Side::ComparedEvent);
  }
  std::vector<BaselineRow> baselines;
  for (Transport t : {Transport::Pipe, Transport::Tcp}) {
    if ((t == Transport::Pipe && !g_options.pipe) || (t == Transport::Tcp && !g_options.tcp)) continue;
    UseTransport(t);
    for (std::uint32_t size : g_options.sizes) {
      for (bool packed : {true, false}) {
        auto runner = [&](Side side) -> RunFn {
          return [side, t, size, packed](std::uint32_t count) {
            Round round;
            round.Kind = RoundKind::Flood;
            round.Over = t;
            round.Size = size;
            round.Count = count;
            round.Packed = packed;
            switch (side) {
              case Side::Raw: return RawReceive(round);
              case Side::RawHandoff: return HandoffReceive(round);
              case Side::RawIocp: return IocpReceive(round, true);
              case Side::RawPool: return IocpReceive(round, false);
              default: return ClientReceive(round, side);
            }
          };
        };
        const std::vector<SideFigures> f = Measure(sides, runner, CountCap(size, kRoundRecordCap));
        PrintReceiveRow(TransportName(t), size, packed ? "packed" : "single", f[0], f[2], f[3], nullptr);
        PrintReceiveRow(TransportName(t), size, packed ? "packed" : "single", f[1], f[2], f[3], &f[0]);
        if (g_options.compare) {
          PrintReceiveRow(TransportName(t), size, packed ? "packed" : "single", f[compared], f[2], f[3], &f[0]);
          PrintReceiveRow(TransportName(t), size, packed ? "packed" : "single", f[compared + 1], f[2], f[3], &f[1]);
        }
        baselines.push_back({t, size, packed, std::vector<SideFigures>(f.begin() + 2, f.begin() + compared)});
      }
    }
  }
  PrintBaselineReads(baselines);
}

void RunSend() {
  std::printf("\nSend: K set-priority requests of 24 bytes, from the first request until the server\n"
              "answers that it has counted them all. client = SimBus_SetNotificationGroupPriority in a\n"
              "loop; raw = one WriteFile (pipe, overlapped, waited for) or send (TCP) per request of\n"
              "the same bytes. Medians of %d rounds; ratio as above; n = requests per round.\n\n",
              g_options.rounds);
  std::printf("%-5s %5s  %-6s  %-5s  %13s %9s  %13s %9s  %7s  %13s\n", "link", "size", "write", "mode",
              "client req/s", "MB/s", "raw req/s", "MB/s", "ratio", "n client/raw");
  for (Transport t : {Transport::Pipe, Transport::Tcp}) {
    if ((t == Transport::Pipe && !g_options.pipe) || (t == Transport::Tcp && !g_options.tcp)) continue;
    UseTransport(t);
    auto runner = [&](Side side) -> RunFn {
      return [side, t](std::uint32_t count) {
        Round round;
        round.Kind = RoundKind::Sink;
        round.Over = t;
        round.Size = kSmallestRecord;
        round.Count = count;
        return side == Side::Raw ? RawSend(round) : ClientSend(round);
      };
    };
    const std::vector<SideFigures> f = Measure({Side::ClientPoll, Side::Raw}, runner, kSendCap);
    PrintRow(TransportName(t), kSmallestRecord, "single", f[0], f[1]);
  }
}

// ---------------------------------------------------------------- heap

struct HeapTotal {
  std::int64_t Bytes = 0;
  std::int64_t Blocks = 0;
};

// The busy blocks of the process heap, where the client allocates everything.
HeapTotal WalkProcessHeap() {
  const HANDLE heap = GetProcessHeap();
  HeapTotal total;
  if (!HeapLock(heap)) Fatal("HeapLock failed, error " + std::to_string(GetLastError()));
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      total.Bytes += entry.cbData;
      ++total.Blocks;
    }
  }
  const DWORD error = GetLastError();
  HeapUnlock(heap);
  if (error != ERROR_NO_MORE_ITEMS) Fatal("HeapWalk stopped with error " + std::to_string(error));
  return total;
}

// Thread-pool threads and the client's completions settle before a reading.
HeapTotal SettledHeap() {
  Sleep(200);
  return WalkProcessHeap();
}

// The walk must see blocks come and go, or none of its figures mean anything.
void CheckHeapWalk() {
  const HANDLE heap = GetProcessHeap();
  constexpr int kBlocks = 100;
  constexpr std::size_t kBlockSize = 1000;
  void* blocks[kBlocks];
  const HeapTotal before = WalkProcessHeap();
  for (void*& b : blocks) b = HeapAlloc(heap, 0, kBlockSize);
  const HeapTotal with = WalkProcessHeap();
  for (void* b : blocks) HeapFree(heap, 0, b);
  const HeapTotal after = WalkProcessHeap();
  const std::int64_t grew = with.Bytes - before.Bytes;
  std::printf("HeapWalk check: %d HeapAlloc blocks of %zu bytes read as %+lld bytes, %+lld blocks; freed, %+lld bytes\n",
              kBlocks, kBlockSize, static_cast<long long>(grew), static_cast<long long>(with.Blocks - before.Blocks),
              static_cast<long long>(after.Bytes - before.Bytes));
  if (grew < static_cast<std::int64_t>(kBlocks * kBlockSize) || grew > static_cast<std::int64_t>(kBlocks * kBlockSize * 2) ||
      after.Bytes != before.Bytes)
    Fatal("HeapWalk does not follow HeapAlloc here; the heap figures would be meaningless");
}

void* OpenIdleClient(Transport t) {
  Round round;
  round.Kind = RoundKind::Idle;
  round.Over = t;
  void* handle = OpenClient(round, nullptr, "heap");
  Tally tally;
  DispatchUntil(handle, tally, nullptr, [&] { return tally.OpenSeen; }, "heap");
  return handle;
}

std::unique_ptr<RawLink> OpenIdleRaw(Transport t) {
  Round round;
  round.Kind = RoundKind::Idle;
  round.Over = t;
  const simstandin::OpenRequest open = MakeOpenRequest(round);
  std::unique_ptr<RawLink> link = RawConnect(t);
  if (!link->Write(&open, sizeof open)) Fatal("heap: the Open request could not be written");
  std::vector<std::uint8_t> buffer(kChunkBytes);
  StreamCounter counter;
  RawReadUntil(*link, counter, 1, buffer, "heap");
  return link;
}

void RunHeap() {
  const int m = g_options.connections;
  std::printf("\nHeap: busy bytes of GetProcessHeap() by HeapWalk (the client allocates only there).\n");
  CheckHeapWalk();
  std::printf("\n%-5s  %-6s  %14s %8s  %16s  %12s\n", "link", "side", "bytes/conn", "blocks",
              "left after close", "open ms");
  auto print = [m](Transport t, const char* side, const HeapTotal& before, const HeapTotal& held,
                   const HeapTotal& closed, const std::vector<double>& opens) {
    std::printf("%-5s  %-6s  %14s %8.1f  %+16lld  %12.2f\n", TransportName(t), side,
                Grouped(static_cast<double>(held.Bytes - before.Bytes) / m).c_str(),
                static_cast<double>(held.Blocks - before.Blocks) / m,
                static_cast<long long>(closed.Bytes - before.Bytes), Median(opens) * 1000.0);
    std::fflush(stdout);
  };
  for (Transport t : {Transport::Pipe, Transport::Tcp}) {
    if ((t == Transport::Pipe && !g_options.pipe) || (t == Transport::Tcp && !g_options.tcp)) continue;
    UseTransport(t);
    // One connection first, so that what the first one of a process sets up
    // (thread pool, WinSock) is not counted per connection.
    CloseClient(OpenIdleClient(t), "heap");
    OpenIdleRaw(t).reset();
    std::vector<double> opens;
    opens.reserve(m);
    std::vector<void*> handles;
    handles.reserve(m);
    HeapTotal before = SettledHeap();
    for (int i = 0; i < m; ++i) {
      const double start = Now();
      handles.push_back(OpenIdleClient(t));
      opens.push_back(Now() - start);
    }
    HeapTotal held = SettledHeap();
    for (void* h : handles) CloseClient(h, "heap");
    HeapTotal closed = SettledHeap();
    print(t, "client", before, held, closed, opens);

    std::vector<std::unique_ptr<RawLink>> links;
    links.reserve(m);
    opens.clear();
    before = SettledHeap();
    for (int i = 0; i < m; ++i) {
      const double start = Now();
      links.push_back(OpenIdleRaw(t));
      opens.push_back(Now() - start);
    }
    held = SettledHeap();
    links.clear();
    closed = SettledHeap();
    print(t, "raw", before, held, closed, opens);
  }
  std::printf("(%d connections held open at once, each after its Open reply was dispatched or read;\n"
              " per connection = growth / %d; open ms = median time from SimBus_Open or connecting\n"
              " until the Open reply is in.)\n", m, m);

  const int cycles = g_options.cycles;
  if (cycles <= 0) return;
  const Transport t = g_options.pipe ? Transport::Pipe : Transport::Tcp;
  UseTransport(t);
  const int step = std::max(1, cycles / 10);
  // Each cycle binds one handle to the pool, and its read outstanding at the
  // close completes: the pool may keep a block of each such binding for good.
  const std::int64_t kept = census::PoolBindingRetention().completed;
  if (kept < 0) Fatal("what the thread pool keeps of a closed binding does not come out steady");
  std::printf("\nOpen/close cycles over the %s (%d cycles%s): busy heap after cycle n, its change since cycle 1,\n"
              "and that change less the %lld bytes the system's pool keeps of each cycle's binding\n",
              TransportName(t), cycles, g_options.full ? "" : "; --full or --cycles 1000 for the long run",
              static_cast<long long>(kept));
  std::printf("%8s  %14s  %10s  %12s  %12s\n", "cycle", "heap bytes", "blocks", "since 1", "less pool");
  HeapTotal first;
  // Judged, as the soak does, from a quarter of the way in: the early cycles
  // still do things for the first time (a step of a few blocks, once).
  std::int64_t reference = 0, farthest = 0, grewSince = 0, last = 0;
  int referenceCycle = 0;
  const double start = Now();
  for (int i = 1; i <= cycles; ++i) {
    CloseClient(OpenIdleClient(t), "cycles");
    if (i == 1 || i % step == 0 || i == cycles) {
      const HeapTotal now = SettledHeap();
      if (i == 1) first = now;
      const std::int64_t client = now.Bytes - first.Bytes - kept * (i - 1);
      if (i > 1 && i >= cycles / 4 && referenceCycle == 0) {
        referenceCycle = i;
        reference = client;
        grewSince = now.Bytes;
      }
      if (referenceCycle) farthest = std::max(farthest, std::abs(client - reference));
      last = now.Bytes;
      std::printf("%8d  %14s  %10lld  %+12lld  %+12lld\n", i, Grouped(static_cast<double>(now.Bytes)).c_str(),
                  static_cast<long long>(now.Blocks), static_cast<long long>(now.Bytes - first.Bytes),
                  static_cast<long long>(client));
      std::fflush(stdout);
    }
  }
  std::printf("(%.0f ms per cycle, the client's pauses in SimBus_Close included)\n",
              (Now() - start) * 1000.0 / cycles);
  if (referenceCycle && referenceCycle < cycles) {
    const double per = static_cast<double>(last - grewSince) / (cycles - referenceCycle);
    std::printf("heap from cycle %d to %d: %+.1f bytes per cycle, %+.1f less the pool's; less the pool's %s "
                "(at most %lld bytes from cycle %d's)\n",
                referenceCycle, cycles, per, per - static_cast<double>(kept), farthest == 0 ? "flat" : "NOT flat",
                static_cast<long long>(farthest), referenceCycle);
  }
}

// ---------------------------------------------------------------- main

void LoadClient(const wchar_t* file, Api& api) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) Fatal("cannot find this program's folder");
  wchar_t* slash = std::wcsrchr(path, L'\\');
  if (!slash) Fatal("cannot find this program's folder");
  std::wcscpy(slash + 1, file);
  const HMODULE module = LoadLibraryW(path);
  if (!module) Fatal("cannot load the client beside this program, error " + std::to_string(GetLastError()));
  auto take = [&](auto& slot, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) Fatal(std::string("the client exports no ") + name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(p));
  };
  take(api.Open, "SimBus_Open");
  take(api.Map, "SimBus_MapClientEventToSimEvent");
  take(api.AddToGroup, "SimBus_AddClientEventToNotificationGroup");
  take(api.SetPriority, "SimBus_SetNotificationGroupPriority");
  take(api.CallDispatch, "SimBus_CallDispatch");
  take(api.Close, "SimBus_Close");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(path, GetFileExInfoStandard, &data);
  SYSTEMTIME when{};
  FileTimeToSystemTime(&data.ftLastWriteTime, &when);
  std::printf("client: %ls (%lu bytes, written %04u-%02u-%02u %02u:%02u:%02u UTC)\n", path, data.nFileSizeLow,
              when.wYear, when.wMonth, when.wDay, when.wHour, when.wMinute, when.wSecond);
}

void PrintSystem() {
  using WineVersion = const char*(CDECL*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC p = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
  const char* wine = p ? reinterpret_cast<WineVersion>(reinterpret_cast<void*>(p))() : "none (Windows?)";
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  std::printf("Wine %s, %lu processors\n", wine, info.dwNumberOfProcessors);
}

void QuitServer() {
  Round round;
  round.Kind = RoundKind::Quit;
  round.Over = Transport::Pipe;
  if (!g_options.pipe) round.Over = Transport::Tcp;
  const simstandin::OpenRequest open = MakeOpenRequest(round);
  std::unique_ptr<RawLink> link = RawConnect(round.Over);
  link->Write(&open, sizeof open);
  std::uint8_t reply[sizeof(simstandin::OpenReply)];
  link->Read(reply, sizeof reply);
}

bool ParseList(const std::string& text, std::vector<std::string>* items) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.empty()) return false;
    items->push_back(item);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !items->empty();
}

[[noreturn]] void BadOption(const std::string& what) {
  std::fprintf(stderr, "wine-bench: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

long Number(const char* option, const char* text, long low, long high) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == 0 || *end != 0 || v < low || v > high)
    BadOption(std::string(option) + " takes " + std::to_string(low) + " to " + std::to_string(high));
  return v;
}

void ParseOptions(int argc, char** argv) {
  Options& o = g_options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&] {
      if (!value) BadOption(a + " needs a value");
      ++i;
      return value;
    };
    if (a == "--port") {
      o.port = static_cast<unsigned>(Number("--port", need(), 1, 65535));
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(Number("--rounds", need(), 1, 99));
    } else if (a == "--target-ms") {
      o.target_seconds = Number("--target-ms", need(), 10, 10000) / 1000.0;
    } else if (a == "--connections") {
      o.connections = static_cast<int>(Number("--connections", need(), 1, 1000));
    } else if (a == "--cycles") {
      o.cycles = static_cast<int>(Number("--cycles", need(), 0, 1000000));
    } else if (a == "--full") {
      o.full = true;
    } else if (a == "--quit-server") {
      o.quit_server = true;
    } else if (a == "--compare") {
      o.compare = true;
    } else if (a == "--raw-iocp") {
      o.raw_iocp = true;
    } else if (a == "--raw-pool") {
      o.raw_pool = true;
    } else if (a == "--transport") {
      const std::string t = need();
      if (t != "pipe" && t != "tcp" && t != "both") BadOption("--transport takes pipe, tcp or both");
      o.pipe = t != "tcp";
      o.tcp = t != "pipe";
    } else if (a == "--sizes") {
      std::vector<std::string> items;
      if (!ParseList(need(), &items)) BadOption("--sizes takes a list such as 24,276,2400");
      o.sizes.clear();
      for (const std::string& s : items)
        o.sizes.push_back(static_cast<std::uint32_t>(Number("--sizes", s.c_str(), kSmallestRecord, kLargestRecord)));
    } else if (a == "--parts") {
      std::vector<std::string> items;
      if (!ParseList(need(), &items)) BadOption("--parts takes a list of receive, send, heap");
      o.receive = o.send = o.heap = false;
      for (const std::string& s : items) {
        if (s == "receive") o.receive = true;
        else if (s == "send") o.send = true;
        else if (s == "heap") o.heap = true;
        else BadOption("--parts takes a list of receive, send, heap");
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      BadOption("unknown option " + a);
    }
  }
  if (o.rounds == 0) o.rounds = o.full ? 7 : 5;
  if (o.cycles < 0) o.cycles = o.full ? 1000 : 50;
  if (o.tcp && o.port == 0) BadOption("TCP rounds need --port");
}

}  // namespace

int main(int argc, char** argv) {
  ParseOptions(argc, argv);
  WSADATA wsa;
  // Ours, so that the client's own start and stop of WinSock never stops the baseline's.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fatal("WSAStartup failed");
  PrintSystem();
  LoadClient(L"SimBus.dll", g_api);
  if (g_options.compare) LoadClient(L"SimBusB.dll", g_api_b);
  WarnAboutOtherConfigFiles();
  const double start = Now();
  if (g_options.receive) RunReceive();
  if (g_options.send) RunSend();
  if (g_options.heap) RunHeap();
  UseTransport(Transport::Pipe);  // leaves no SimBus.cfg behind
  if (g_options.quit_server) QuitServer();
  std::printf("\n%.0f s in all\n", Now() - start);
  WSACleanup();
  return 0;
}
