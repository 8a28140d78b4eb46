// simbus_flood_server: the far end of scripts/bench --wine. It serves the
// default SimBus pipe and a loopback TCP port, answers each Open request and
// then does what the Open's application name asks for (see flood_wire.h):
// stream records, count requests, or hold the connection. Local clients only.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/wine/flood_wire.h"
#include "simbus/protocol_names.h"

namespace {

using namespace floodbench;

const char kUsage[] =
    "usage: simbus_flood_server [options]\n"
    "  --port N            TCP port on 127.0.0.1 (default 0: a free one)\n"
    "  --ready-file NAME   once serving, write \"port=N\" into NAME\n"
    "  --pipe-type byte|message\n"
    "                      type of the pipe's instances (default message, as the\n"
    "                      simulator serves its pipe)\n"
    "  --verbose           one line per connection served\n"
    "Serves \\\\.\\pipe\\" SIMBUS_DEFAULT_PIPE_NAME " and the port until a\n"
    "client opens with the round \"quit\".\n";

const wchar_t kPipeName[] = L"\\\\.\\pipe\\" SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);

// Both flags are plain bools because main sets them while parsing options, before it starts a
// thread; the serving threads only read them.
bool g_verbose = false;
bool g_message_pipe = true;
// Manual-reset event that ties the quit round to main: Serve sets it and main waits on it before
// returning.
HANDLE g_quit = nullptr;
// Atomic because each connection is served on its own thread and main reads the totals at the end.
std::atomic<unsigned> g_served{0};
std::atomic<unsigned> g_refused{0};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  // Text beyond 511 characters is cut by vsnprintf, which still terminates the line.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "flood-server: %s\n", line);
  std::fflush(stderr);
}

// One accepted connection, whichever the transport.
class Link {
 public:
  // Serve holds its connection through this base, so ending a round runs the transport's own close
  // sequence by way of this destructor.
  virtual ~Link() = default;
  // Bytes read, or 0 once the peer is gone (or the read failed).
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t capacity) = 0;
  // True only when all `size` bytes were accepted; both implementations block until then or until
  // the write fails.
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
  virtual Transport Over() const = 0;
};

// Owns a connected pipe instance. The instance is opened for overlapped I/O, so each call passes
// an OVERLAPPED with an event and then waits for its completion, which makes Read and Write
// blocking for the caller.
class PipeLink final : public Link {
 public:
  explicit PipeLink(HANDLE pipe) : pipe_(pipe) {
    read_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeLink() override {
    // The client may still be reading what was written last.
    FlushFileBuffers(pipe_);
    // Has to follow the flush: disconnecting discards whatever the client has not read yet.
    DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
    CloseHandle(read_event_);
    CloseHandle(write_event_);
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override {
    OVERLAPPED ov{};
    ov.hEvent = read_event_;
    DWORD n = 0;
    // Three outcomes: the read finishes at once, it goes pending and is waited for below, or it
    // fails. A failure such as a closed client end becomes 0, which callers take as the end of the
    // connection.
    if (!ReadFile(pipe_, buffer, static_cast<DWORD>(capacity), &n, &ov)) {
      DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!GetOverlappedResult(pipe_, &ov, &n, TRUE)) error = GetLastError();
        else error = 0;
      }
      // Part of a longer message is good bytes; the rest comes with the next read.
      if (error != 0 && error != ERROR_MORE_DATA) return 0;
    }
    return n;
  }
  bool Write(const std::uint8_t* data, std::size_t size) override {
    OVERLAPPED ov{};
    ov.hEvent = write_event_;
    DWORD n = 0;
    if (!WriteFile(pipe_, data, static_cast<DWORD>(size), &n, &ov)) {
      // Pending is the normal case when the client reads more slowly than the server writes; the
      // wait below then paces the server to the client.
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (!GetOverlappedResult(pipe_, &ov, &n, TRUE)) return false;
    }
    return n == size;
  }
  Transport Over() const override { return Transport::Pipe; }

 private:
  HANDLE pipe_;
  HANDLE read_event_;
  HANDLE write_event_;
};

class SocketLink final : public Link {
 public:
  explicit SocketLink(SOCKET s) : socket_(s) {
    // Each write of the one-record-per-write rounds leaves as it is written.
    BOOL on = TRUE;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ~SocketLink() override {
    // Ends the sending direction after the data already queued, so the peer sees an orderly end of
    // stream.
    shutdown(socket_, SD_SEND);
    closesocket(socket_);
  }
  std::size_t Read(std::uint8_t* buffer, std::size_t capacity) override {
    // An orderly close (0) and an error (negative) both become 0, as the Link contract asks.
    const int n = recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool Write(const std::uint8_t* data, std::size_t size) override {
    std::size_t sent = 0;
    // send may take only part of the data, so the loop goes on from the first unsent byte.
    while (sent < size) {
      const int n = send(socket_, reinterpret_cast<const char*>(data + sent),
                         static_cast<int>(size - sent), 0);
      if (n == SOCKET_ERROR) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  Transport Over() const override { return Transport::Tcp; }

 private:
  SOCKET socket_;
};

bool SendOpenReply(Link& link) {
  simstandin::OpenReply r;
  // The whole struct goes out as raw bytes, so the fields not set below must be zero and not stack
  // contents.
  std::memset(&r, 0, sizeof r);
  r.Header.Size = sizeof r;
  r.Header.Version = simstandin::kReplyVersion;
  r.Header.Kind = simstandin::kRecordKindOpenReply;
  std::memcpy(r.ApplicationName, "flood server", sizeof "flood server");
  r.ApplicationVersion[0] = 4;
  r.InterfaceVersion[0] = 4;
  r.LinkId = 0;  // no in-process link: everything goes over the transport
  return link.Write(reinterpret_cast<const std::uint8_t*>(&r), sizeof r);
}

// Sends an exception record of 12 header bytes and a 4-byte reason, 16 in all; the bench reads the
// reason at offset 12. The write's result is not needed, as Serve gives the connection up either
// way.
void SendRefusal(Link& link, std::uint32_t reason) {
  struct {
    simstandin::ReplyHeader Header;
    std::uint32_t Reason;
  } refusal{{16, simstandin::kReplyVersion, simstandin::kRecordKindException}, reason};
  static_assert(sizeof refusal == 16);
  link.Write(reinterpret_cast<const std::uint8_t*>(&refusal), sizeof refusal);
}

// Reads until the peer closes, so that our end never goes away under bytes
// it has not read yet.
void DrainUntilClosed(Link& link) {
  // Closing a TCP socket with unread bytes can reset the connection and cost the peer data still
  // on its way. What is read here is thrown away.
  std::vector<std::uint8_t> sink(kChunkBytes);
  while (link.Read(sink.data(), sink.size()) != 0) {
  }
}

// Streams round.Count records numbered from 0, and returns false as soon as a write fails. A count
// of 0 writes nothing and succeeds.
bool Flood(Link& link, const Round& round) {
  const std::uint32_t size = round.Size;
  // Whole records only: at 276 bytes, 65536 / 276 gives 237 records, or 65412 bytes per write.
  // ParseRound bounds the size to kLargestRecord, so the divisor is not zero and at least one
  // record fits.
  const std::uint32_t per_write = round.Packed ? static_cast<std::uint32_t>(kChunkBytes / size) : 1;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(per_write) * size);
  // Header and pattern are laid down once; the loop below only patches the sequence numbers, which
  // keeps the server's own work per record small.
  for (std::uint32_t i = 0; i < per_write; ++i) FillFloodRecord(chunk.data() + i * size, size, i);
  std::uint32_t sequence = 0;
  while (sequence < round.Count) {
    const std::uint32_t left = round.Count - sequence;
    // The last write may be shorter: 500 records at 237 per write go out as 237, 237 and 26.
    const std::uint32_t n = left < per_write ? left : per_write;
    for (std::uint32_t i = 0; i < n; ++i) SetFloodSequence(chunk.data() + i * size, sequence + i);
    if (!link.Write(chunk.data(), static_cast<std::size_t>(n) * size)) return false;
    sequence += n;
  }
  return true;
}

// Counts requests until round.Count whole ones are in, then answers with one event record. `early`
// holds the bytes that arrived together with the Open request.
bool Sink(Link& link, const Round& round, const std::uint8_t* early, std::size_t early_size) {
  StreamCounter counter;
  // Must come before the first Read: requests already taken in with the Open would otherwise be
  // missing from the count, and the loop would wait for bytes that never come.
  counter.Feed(early, early_size);
  std::vector<std::uint8_t> buffer(kChunkBytes);
  while (counter.Records() < round.Count && !counter.Bad()) {
    const std::size_t n = link.Read(buffer.data(), buffer.size());
    if (n == 0) return false;
    counter.Feed(buffer.data(), n);
  }
  // Bytes() adds a record's full length once its length field is in, so a surplus request shows up
  // too: 100 requests of 24 bytes must give 2400, and the start of another makes it 2424. The
  // product is widened to 64 bits so that large counts do not wrap.
  if (counter.Bad() || counter.Bytes() != std::uint64_t{round.Count} * round.Size) {
    Log("sink: %llu records, %llu bytes; expected %u of %u bytes",
        static_cast<unsigned long long>(counter.Records()),
        static_cast<unsigned long long>(counter.Bytes()), round.Count, round.Size);
    return false;
  }
  std::uint8_t done[sizeof(simstandin::EventRecord)];
  // The answer's Data field carries the request count, which the client's send round compares with
  // what it sent.
  FillFloodRecord(done, sizeof done, round.Count);
  return link.Write(done, sizeof done);
}

// Runs one connection from its Open request to its close, on a thread of its own. It owns the
// link, so each return path closes the connection through the link's destructor.
void Serve(std::unique_ptr<Link> link) {
  // The Open request, and whatever followed it in the same reads.
  std::vector<std::uint8_t> got;
  std::uint8_t buffer[4096];
  // The stream may deliver the Open in pieces or with requests behind it, so bytes are gathered
  // until a whole Open is there; the surplus stays in `got` for Sink.
  while (got.size() < sizeof(simstandin::OpenRequest)) {
    const std::size_t n = link->Read(buffer, sizeof buffer);
    if (n == 0) return;
    got.insert(got.end(), buffer, buffer + n);
  }
  simstandin::OpenRequest open;
  std::memcpy(&open, got.data(), sizeof open);
  if (open.Header.Size != sizeof open || open.Header.RecordId != simstandin::kRecordIdOpen) {
    Log("%s: the first record is no Open request (size %u, id 0x%08X)",
        TransportName(link->Over()), open.Header.Size, open.Header.RecordId);
    ++g_refused;
    return;
  }
  // One byte longer than the field, so the name is terminated even if the client filled all of it.
  char name[simstandin::kNameFieldSize + 1] = {};
  std::memcpy(name, open.ApplicationName, sizeof open.ApplicationName);
  Round round;
  // Sent before the round is checked, so a refused client gets a normal Open reply first and then
  // the exception record.
  if (!SendOpenReply(*link)) return;
  if (!ParseRound(name, &round)) {
    Log("%s: no round in \"%s\"", TransportName(link->Over()), name);
    ++g_refused;
    SendRefusal(*link, kRefusedBadRound);
    return;
  }
  // A client that reached us on the other transport would measure the wrong thing.
  if (round.Over != link->Over()) {
    Log("round \"%s\" arrived over %s", name, TransportName(link->Over()));
    ++g_refused;
    SendRefusal(*link, kRefusedWrongTransport);
    return;
  }
  bool good = true;
  switch (round.Kind) {
    case RoundKind::Flood:
      good = Flood(*link, round);
      break;
    case RoundKind::Sink:
      good = Sink(*link, round, got.data() + sizeof open, got.size() - sizeof open);
      break;
    case RoundKind::Idle:
      // Nothing to send: the drain after the switch is what holds the connection open.
      break;
    case RoundKind::Quit:
      // Wakes main, which ends the process. A quit round is added to neither count.
      SetEvent(g_quit);
      return;
  }
  if (!good) Log("round \"%s\" over %s ended early", name, TransportName(link->Over()));
  // Rounds that ended early are counted here as well; g_refused covers only those turned away
  // before the switch.
  ++g_served;
  if (g_verbose) Log("served \"%s\"", name);
  DrainUntilClosed(*link);
}

HANDLE CreatePipeInstance(bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // With this flag creation fails if the pipe name already exists, so only the first instance may
  // carry it.
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD type = g_message_pipe ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                    : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
  const HANDLE h = CreateNamedPipeW(kPipeName, open_mode, type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, kChunkBytes, kChunkBytes, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Log("pipe: CreateNamedPipeW failed, error %lu", GetLastError());
    // Failure is turned into null, since INVALID_HANDLE_VALUE is not null and would pass the
    // callers' plain tests.
    return nullptr;
  }
  return h;
}

// Accepts pipe clients for the life of the process. An instance serves one client, so each turn
// waits on the current one, creates its successor and only then hands the connected one to a
// thread.
void ListenPipe(HANDLE instance) {
  HANDLE connected_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected_event;
    bool connected = ConnectNamedPipe(instance, &ov) != FALSE;
    if (!connected) {
      const DWORD error = GetLastError();
      DWORD n = 0;
      // On an overlapped instance the call normally reports pending. ERROR_PIPE_CONNECTED means a
      // client arrived between the instance's creation and this call, which is a good connection
      // too.
      if (error == ERROR_IO_PENDING) connected = GetOverlappedResult(instance, &ov, &n, TRUE) != FALSE;
      else connected = error == ERROR_PIPE_CONNECTED;
    }
    // The next client finds an instance waiting as soon as possible.
    HANDLE next = nullptr;
    while (!(next = CreatePipeInstance(false))) Sleep(100);
    if (connected) {
      // Captured by value because `instance` is overwritten at the end of the turn; from here the
      // PipeLink owns the handle.
      std::thread([instance] { Serve(std::make_unique<PipeLink>(instance)); }).detach();
    } else {
      // No link took this instance over, so it is closed here.
      CloseHandle(instance);
    }
    instance = next;
  }
}

void ListenTcp(SOCKET listener) {
  for (;;) {
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      Log("tcp: accept failed, error %d", WSAGetLastError());
      // Keeps a lasting accept failure from spinning and flooding the log.
      Sleep(100);
      continue;
    }
    std::thread([s] { Serve(std::make_unique<SocketLink>(s)); }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value matches none of the value branches: a trailing --port ends up
    // in the unknown-option branch and exits with 2.
    const bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || port < 0 || port > 65535) {
        std::fprintf(stderr, "flood-server: --port takes 0 to 65535\n");
        return 2;
      }
    } else if (a == "--ready-file" && has_value) {
      ready_file = argv[++i];
    } else if (a == "--pipe-type" && has_value) {
      const std::string t = argv[++i];
      if (t != "byte" && t != "message") {
        std::fprintf(stderr, "flood-server: --pipe-type takes byte or message\n");
        return 2;
      }
      g_message_pipe = t == "message";
    } else if (a == "--verbose") {
      g_verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "flood-server: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Created before the listening threads start, since a served connection may set it.
  g_quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    Log("WSAStartup failed");
    return 1;
  }
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Each step runs only if the one before succeeded. getsockname writes the bound address back,
  // which is how the port the system picked for --port 0 becomes known.
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      listen(listener, SOMAXCONN) == SOCKET_ERROR ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    Log("tcp: cannot listen on 127.0.0.1:%ld, error %d", port, WSAGetLastError());
    return 1;
  }
  // Two servers on one pipe name would share its clients between them; the
  // first-instance flag alone is not relied on.
  if (WaitNamedPipeW(kPipeName, 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    Log("pipe: another server already serves it");
    return 1;
  }
  // Created on the main thread so that a failure ends the program with 1, and so that the pipe
  // exists before the ready file says so.
  const HANDLE first = CreatePipeInstance(true);
  if (!first) return 1;
  std::thread([first] { ListenPipe(first); }).detach();
  std::thread([listener] { ListenTcp(listener); }).detach();

  const unsigned actual_port = ntohs(address.sin_port);
  // Written only now that the pipe instance exists and the socket listens, so whoever waits for
  // the file can connect right away.
  if (!ready_file.empty()) {
    // Written whole under another name first, so a reader never sees half of it.
    const std::string partial = ready_file + ".part";
    FILE* f = std::fopen(partial.c_str(), "w");
    if (!f) {
      Log("cannot write %s", partial.c_str());
      return 1;
    }
    std::fprintf(f, "port=%u\n", actual_port);
    std::fclose(f);
    if (!MoveFileExA(partial.c_str(), ready_file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      Log("cannot rename %s", partial.c_str());
      return 1;
    }
  }
  Log("serving %s pipe and 127.0.0.1:%u", g_message_pipe ? "message" : "byte", actual_port);
  // The listening and serving threads are detached and have no stop signal; they end with the
  // process when main returns.
  WaitForSingleObject(g_quit, INFINITE);
  Log("quit after %u rounds served, %u refused", g_served.load(), g_refused.load());
  return 0;
}
