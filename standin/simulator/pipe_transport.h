// The simulator's named pipe: a listener that keeps one instance waiting for
// the next client, and the server end of each connected instance.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "byte_link.h"
#include "sim_session.h"

namespace simstandin {

// The pipe every client tries first on the local machine.
inline constexpr wchar_t kDefaultPipeName[] = L"\\\\.\\pipe\\SimVendor SimHost v4\\SimBus";

// A pipe name as given on a command line: a full path (\\.\pipe\...) as it
// stands, a bare name as the pipe of that name on this machine.
std::wstring FullPipeName(const std::wstring& name);

class PipeListener {
 public:
  using AcceptFn = std::function<void(std::unique_ptr<ByteLink>)>;

  // message_mode: every instance is a message pipe (each write of either
  // end is one message, and the server's end reads messages); else a byte
  // pipe.
  PipeListener(std::wstring full_name, AcceptFn accept, LogFn log, bool message_mode = false);
  ~PipeListener();

  // Creates the first instance (failing when another server already owns the
  // name) and starts listening, or stays idle until enabled.
  bool Start(bool enabled);
  void Stop();

  // Off: no instance is left waiting, so a new client finds no pipe (or, while
  // connections are open, a busy one). On: one instance waits again. Returns
  // once the listener has done so (false if it did not within 2 s).
  bool SetEnabled(bool enabled);
  bool Enabled() const { return enabled_.load(); }

  // Takes the waiting instance itself, so every instance is taken and a new
  // client is told the pipe is busy; after `duration` it frees one. Returns
  // once the pipe is busy (false if it was not within 2 s).
  bool HoldBusy(std::chrono::milliseconds duration);

  const std::wstring& Name() const { return name_; }

 private:
  void Run();
  void* CreateInstance(bool first);

  std::wstring name_;
  bool message_mode_;
  AcceptFn accept_;
  LogFn log_;
  void* control_event_ = nullptr;  // auto-reset: something above changed
  void* first_instance_ = nullptr;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> applied_enabled_{false};  // what the listening thread has put in place
  std::atomic<unsigned> busy_holds_{0};       // holds begun so far
  std::mutex busy_mutex_;
  std::chrono::milliseconds busy_request_{0};
  std::thread thread_;
};

}  // namespace simstandin
