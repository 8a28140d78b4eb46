/*
 * Serves a named pipe on a thread of its own and hands clients that connect to a callback, wrapped
 * as a ByteLink. Run keeps one instance waiting, passes it on when a client connects and then
 * makes the next. Start creates the first instance before the thread begins; Stop, SetEnabled and
 * HoldBusy change shared state and then signal one control event, which Run answers by reading
 * that state again. PipeLink does overlapped reads and writes on its instance, so that a blocked
 * call can be woken or cancelled.
 */
#include "pipe_transport.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace simstandin {
namespace {

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c < 128 ? static_cast<char>(c) : '?');
  return s;
}

// Receive and End share the pending read without a lock, so they must not run at the same time;
// another thread calls Interrupt to bring Receive back first. Write may run on a different thread,
// and the write mutex keeps End from closing the pipe under it.
class PipeLink final : public ByteLink {
 public:
  explicit PipeLink(HANDLE pipe) : pipe_(pipe) {
    read_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Resets itself, so one Interrupt ends one wait; a signal given before Receive waits is kept
    // until it does.
    wake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~PipeLink() override {
    if (!ended_) End(LinkEnd::Close);
    CloseHandle(read_event_);
    CloseHandle(write_event_);
    CloseHandle(wake_event_);
  }

  ReceiveResult Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    if (ended_) return ReceiveResult::Failed;
    DWORD n = 0;
    if (!read_pending_) {
      std::memset(&read_ov_, 0, sizeof read_ov_);
      read_ov_.hEvent = read_event_;
      // Reads into the link's own buffer, because a pending read outlasts the call and the
      // caller's buffer may not.
      if (ReadFile(pipe_, read_buffer_, sizeof read_buffer_, &n, &read_ov_)) return Deliver(n, buffer, capacity, got);
      const DWORD error = GetLastError();
      // Part of a longer message (message mode): good bytes, the rest next.
      if (error == ERROR_MORE_DATA) return DeliverPart(buffer, capacity, got);
      if (error != ERROR_IO_PENDING) return Classify(error);
      read_pending_ = true;
    }
    HANDLE waits[2] = {read_event_, wake_event_};
    // If both events are set, the read wins as the lower index and the wake stays for a later
    // wait.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      return ReceiveResult::Interrupted;  // the read stays pending for the next call
    }
    read_pending_ = false;
    if (!GetOverlappedResult(pipe_, &read_ov_, &n, FALSE)) {
      const DWORD error = GetLastError();
      return error == ERROR_MORE_DATA ? Deliver(n, buffer, capacity, got) : Classify(error);
    }
    return Deliver(n, buffer, capacity, got);
  }

  void Interrupt() override { SetEvent(wake_event_); }

  bool Write(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(write_mutex_);
    if (ended_ || closing_) return false;
    // On the stack, so Write may not return while the system still uses it; hence the wait after
    // the cancel.
    OVERLAPPED ov{};
    ov.hEvent = write_event_;
    DWORD n = 0;
    if (!WriteFile(pipe_, data, static_cast<DWORD>(size), &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      // A client that does not read must not keep the link from ending.
      while (WaitForSingleObject(write_event_, 50) == WAIT_TIMEOUT) {
        if (closing_) {
          CancelIoEx(pipe_, &ov);
          GetOverlappedResult(pipe_, &ov, &n, TRUE);
          return false;
        }
      }
      if (!GetOverlappedResult(pipe_, &ov, &n, FALSE)) return false;
    }
    return n == size;
  }

  void End(LinkEnd how) override {
    // Set before taking the lock: a Write stuck on a client that does not read holds the mutex and
    // lets go only when it sees this, within about 50 ms.
    closing_ = true;
    std::lock_guard lock(write_mutex_);
    if (ended_) return;
    if (read_pending_) {
      DWORD n = 0;
      // The system may still write to read_ov_ and read_buffer_; waiting for the cancelled read
      // keeps them valid until it is done.
      CancelIoEx(pipe_, &read_ov_);
      GetOverlappedResult(pipe_, &read_ov_, &n, TRUE);
      read_pending_ = false;
    }
    // Disconnecting drops the client's end at once (it sees "not connected");
    // closing alone leaves it a broken pipe.
    if (how == LinkEnd::Reset) DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
    ended_ = true;
  }

  const char* Kind() const override { return "pipe"; }

 private:
  ReceiveResult Deliver(DWORD n, std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    const std::size_t take = n < capacity ? n : capacity;
    std::memcpy(buffer, read_buffer_, take);
    *got = take;
    return ReceiveResult::Data;
  }
  ReceiveResult DeliverPart(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    DWORD n = 0;
    // ReadFile answered with an error, so the count has to be fetched here; this call reports
    // ERROR_MORE_DATA too but fills in n.
    GetOverlappedResult(pipe_, &read_ov_, &n, FALSE);
    return Deliver(n, buffer, capacity, got);
  }
  static ReceiveResult Classify(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? ReceiveResult::PeerClosed
                                                                           : ReceiveResult::Failed;
  }

  HANDLE pipe_;
  HANDLE read_event_, write_event_, wake_event_;
  OVERLAPPED read_ov_{};
  bool read_pending_ = false;
  std::uint8_t read_buffer_[4096];
  std::mutex write_mutex_;
  std::atomic<bool> closing_{false};
  bool ended_ = false;
};

}  // namespace

// A bare name such as demo becomes \\.\pipe\demo; one that starts with two backslashes is taken as
// complete.
std::wstring FullPipeName(const std::wstring& name) {
  if (name.rfind(L"\\\\", 0) == 0) return name;
  return L"\\\\.\\pipe\\" + name;
}

PipeListener::PipeListener(std::wstring full_name, AcceptFn accept, LogFn log, bool message_mode)
    : name_(std::move(full_name)), message_mode_(message_mode), accept_(std::move(accept)), log_(std::move(log)) {
  control_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

PipeListener::~PipeListener() {
  Stop();
  CloseHandle(control_event_);
}

void* PipeListener::CreateInstance(bool first) {
  // Only local clients: the stand-in is a test tool, never a network service.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD type = message_mode_ ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
  HANDLE h = CreateNamedPipeW(name_.c_str(), open_mode, type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (log_) log_("error pipe create " + std::to_string(GetLastError()) + " " + Narrow(name_));
    return nullptr;
  }
  return h;
}

bool PipeListener::Start(bool enabled) {
  // Two servers on one name would share its clients between them. The
  // first-instance flag is not honoured everywhere, so look first.
  if (WaitNamedPipeW(name_.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    // Either a free instance answered, or all were busy until the wait timed out; both mean the
    // name exists.
    if (log_) log_("error pipe in use " + Narrow(name_));
    return false;
  }
  // Made here and not in Run, so that failure reaches the caller and clients can connect once
  // Start returns.
  first_instance_ = CreateInstance(true);
  if (!first_instance_) return false;
  enabled_ = enabled;
  applied_enabled_ = true;  // the first instance already takes clients
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Must not be called from accept_, which runs on the listener thread: the thread would join
// itself. A second call finds nothing to join.
void PipeListener::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  SetEvent(control_event_);
  thread_.join();
}

namespace {

// Polls `done` for up to 2 s; the listener threads act within milliseconds.
template <typename Done>
bool WaitBriefly(Done done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    Sleep(5);
  }
  return done();
}

}  // namespace

// True once Run has carried the change out, false if that takes over 2 s. Disabling closes the
// waiting instance but leaves connections already handed to accept_ open.
bool PipeListener::SetEnabled(bool enabled) {
  enabled_ = enabled;
  SetEvent(control_event_);
  return WaitBriefly([&] { return applied_enabled_.load() == enabled; });
}

bool PipeListener::HoldBusy(std::chrono::milliseconds duration) {
  // Read before the request is made, or a hold that starts at once would be missed. The answer
  // comes when the hold starts, not when it ends.
  const unsigned before = busy_holds_.load();
  {
    std::lock_guard lock(busy_mutex_);
    busy_request_ = duration;
  }
  SetEvent(control_event_);
  return WaitBriefly([&] { return busy_holds_.load() != before; });
}

void PipeListener::Run() {
  HANDLE instance = first_instance_;
  first_instance_ = nullptr;
  bool listening_logged = false;
  // The instance that HoldBusy took, and our own client end of it; freed only
  // once the next instance waits, so the pipe never vanishes meanwhile.
  HANDLE blocker_server = nullptr, blocker_client = INVALID_HANDLE_VALUE;
  auto free_blocker = [&] {
    if (!blocker_server) return;
    CloseHandle(blocker_client);
    DisconnectNamedPipe(blocker_server);
    CloseHandle(blocker_server);
    blocker_server = nullptr;
    blocker_client = INVALID_HANDLE_VALUE;
    if (log_) log_("busy end");
  };
  HANDLE connect_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  while (!stop_) {
    if (!enabled_) {
      if (instance) {
        CloseHandle(instance);
        instance = nullptr;
      }
      free_blocker();
      if (listening_logged && log_) log_("stopped pipe " + Narrow(name_));
      listening_logged = false;
      applied_enabled_ = false;
      WaitForSingleObject(control_event_, INFINITE);
      continue;
    }
    if (!instance) instance = CreateInstance(false);
    if (!instance) {
      WaitForSingleObject(control_event_, 200);
      continue;
    }
    OVERLAPPED ov{};
    ov.hEvent = connect_event;
    ResetEvent(connect_event);
    bool connected = ConnectNamedPipe(instance, &ov) != FALSE;
    const DWORD error = connected ? 0 : GetLastError();
    // A client that came between creation and this call gives ERROR_PIPE_CONNECTED: already
    // connected, with no event to wait for.
    connected = connected || error == ERROR_PIPE_CONNECTED;
    bool pending = error == ERROR_IO_PENDING;
    if (!listening_logged && log_) log_("listening pipe " + Narrow(name_));
    listening_logged = true;
    applied_enabled_ = true;
    free_blocker();
    if (!connected && !pending) {
      if (log_) log_("error pipe connect " + std::to_string(error));
      CloseHandle(instance);
      instance = nullptr;
      WaitForSingleObject(control_event_, 200);
      continue;
    }
    while (pending) {
      HANDLE waits[2] = {connect_event, control_event_};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD n = 0;
      if (w == WAIT_OBJECT_0) {
        pending = false;
        connected = GetOverlappedResult(instance, &ov, &n, FALSE) != FALSE;
        break;
      }
      std::chrono::milliseconds busy{0};
      {
        std::lock_guard lock(busy_mutex_);
        std::swap(busy, busy_request_);
      }
      if (stop_ || !enabled_) {
        CancelIoEx(instance, &ov);
        // ov lives only for this turn of the loop, so the cancelled connect must finish first.
        GetOverlappedResult(instance, &ov, &n, TRUE);
        CloseHandle(instance);
        instance = nullptr;
        pending = false;
        break;
      }
      if (busy.count() <= 0) continue;
      // Connect to our own waiting instance: from now on no instance is free.
      blocker_client = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
      // A real client may have taken the instance first; then the request is dropped and the next
      // wait finds the connect event set.
      if (blocker_client == INVALID_HANDLE_VALUE) {
        if (log_) log_("error busy " + std::to_string(GetLastError()));
        continue;
      }
      GetOverlappedResult(instance, &ov, &n, TRUE);
      blocker_server = instance;
      instance = nullptr;
      pending = false;
      if (log_) log_("busy start ms=" + std::to_string(busy.count()));
      ++busy_holds_;
      const auto until = std::chrono::steady_clock::now() + busy;
      while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Other signals only cut this wait short and the rest is worked out again: one at 100 ms
        // into a 300 ms hold leaves 200.
        WaitForSingleObject(control_event_, static_cast<DWORD>(left.count()));
        std::lock_guard lock(busy_mutex_);
        busy_request_ = std::chrono::milliseconds{0};  // already busy: a second hold changes nothing
      }
    }
    if (instance) {
      HANDLE taken = instance;
      instance = nullptr;
      if (connected) {
        // The link owns the handle from here. No new instance is made until accept_ returns, so it
        // should be quick.
        accept_(std::make_unique<PipeLink>(taken));
      } else {
        CloseHandle(taken);
      }
    }
  }
  // Still set only if stop_ came before the loop's first turn.
  if (instance) CloseHandle(instance);
  free_blocker();
  CloseHandle(connect_event);
}

}  // namespace simstandin
