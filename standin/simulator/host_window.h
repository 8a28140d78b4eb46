// The simulator's main window: a hidden top-level window of class
// "SIMHOSTMAIN" through which a client living in the process registers its
// in-process link (WM_COMMAND carrying a link record's address).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace simstandin {

class HostWindow {
 public:
  // `on_record` gets the address each link command carries, on the thread
  // that created the window.
  explicit HostWindow(std::function<void(void* record)> on_record);
  ~HostWindow();  // Destroy()

  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  // Creates the window on the calling thread, which must then serve its
  // messages (ServeMessages, WaitServing). False when it cannot.
  bool Create();
  void Destroy();
  HWND Handle() const { return window_; }

  // WM_COMMAND messages with the link parameter seen so far.
  std::uint32_t LinkCommands() const { return link_commands_.load(); }

  // Handles every message waiting for the calling thread's windows, sent from
  // other threads ones included.
  static void ServeMessages();
  // Waits `ms`, handling messages as they come, so that a client's
  // SendMessageW from another thread never waits on a sleeping window thread.
  static void WaitServing(std::uint32_t ms);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::function<void(void*)> on_record_;
  HWND window_ = nullptr;
  std::atomic<std::uint32_t> link_commands_{0};
};

}  // namespace simstandin
