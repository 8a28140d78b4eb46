/*
 * Makes a private folder with SimBus.cfg the current one, wraps an event for bounded waits and
 * turns console control events into a stop request. Windows calls the console handler on a thread
 * of its own, so the flag and the wakeup handle it shares with the monitor are atomic.
 * InstallStopRequest needs a created LinkWakeup and makes a second event, gFinished, before it
 * registers the handler. On a close, logoff or shutdown the handler holds its thread until
 * StopFinished sets gFinished or the wait runs out.
 */
#include "tools/kvolevers/monitor_platform.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace kvolevers {

namespace {
std::atomic<bool> gStop{false};
std::atomic<HANDLE> gWakeEvent{nullptr};
HANDLE gFinished = nullptr;  // manual reset, made before the handler is installed
// Below the five seconds the system gives a handler on closing the window.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD type) {
  const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  // FALSE passes an event that is not handled here to the next handler in the list.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !ending) return FALSE;
  gStop = true;
  // The flag is set before the event, so a wait ended by this signal already finds StopRequested
  // true.
  if (HANDLE event = gWakeEvent.load()) SetEvent(event);
  // The process ends once this returns: the link is closed first.
  if (ending && gFinished != nullptr) WaitForSingleObject(gFinished, kCloseWaitMs);
  return TRUE;
}

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

// With length -1 the first call returns the UTF-8 size including the terminating zero: "abc" gives
// 4, so out holds 3 characters and the zero of the second call lands on the string's own
// terminator. A failed conversion gives 0 and, like empty text, an empty result.
std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

bool ConfigFolder::Enter(const std::string& configText, std::string& why) {
  Leave();
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // When the buffer is too small the call returns the size it needs, so a result above MAX_PATH
  // means temp was not filled.
  if (n == 0 || n > MAX_PATH) {
    why = "cannot find the temporary folder (" + ErrorText(GetLastError()) + ")";
    return false;
  }
  // A name no one has taken: CreateDirectoryW fails on one that exists, so
  // the folder is always new, under the user's own temporary folder.
  std::wstring folder;
  // Only a name already taken leads to another attempt, and the attempt number keeps names apart
  // within one clock tick. Any other error ends Enter at once.
  for (unsigned attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    const std::wstring name = std::wstring(temp) + L"kvolevers-monitor-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      folder = name;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      why = "cannot make a folder under " + Narrow(temp) + " (" + ErrorText(GetLastError()) + ")";
      return false;
    }
  }
  if (folder.empty()) {
    why = "cannot find a free folder name under " + Narrow(temp);
    return false;
  }
  folder_ = folder;
  const std::wstring file = folder + L"\\SimBus.cfg";
  // Sharing is off while this handle is open, so it must be closed before the client can read the
  // configuration.
  HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  const bool wrote = out != INVALID_HANDLE_VALUE &&
                     WriteFile(out, configText.data(), static_cast<DWORD>(configText.size()), &written, nullptr) &&
                     written == configText.size();
  // Taken before CloseHandle and Narrow, whose own system calls may replace the last error.
  const DWORD error = GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!wrote) {
    why = "cannot write " + Narrow(file) + " (" + ErrorText(error) + ")";
    Leave();
    return false;
  }
  wchar_t here[MAX_PATH + 1];
  const DWORD m = GetCurrentDirectoryW(MAX_PATH + 1, here);
  if (m == 0 || m > MAX_PATH) {
    why = "cannot tell the current folder (" + ErrorText(GetLastError()) + ")";
    Leave();
    return false;
  }
  previous_ = here;
  if (!SetCurrentDirectoryW(folder.c_str())) {
    why = "cannot enter " + Narrow(folder) + " (" + ErrorText(GetLastError()) + ")";
    Leave();
    return false;
  }
  entered_ = true;
  return true;
}

// Going back comes first because Windows does not remove a folder that is a process's current one.
// entered_ and folder_ are reset, so a second call, such as the destructor's, does nothing.
void ConfigFolder::Leave() {
  if (entered_ && !SetCurrentDirectoryW(previous_.c_str()))
    std::fprintf(stderr, "kvolevers: cannot go back to %s (%s)\n", Narrow(previous_.wstring()).c_str(),
                 ErrorText(GetLastError()).c_str());
  entered_ = false;
  if (folder_.empty()) return;
  DeleteFileW((folder_.wstring() + L"\\SimBus.cfg").c_str());
  if (!RemoveDirectoryW(folder_.c_str()))
    std::fprintf(stderr, "kvolevers: cannot remove %s (%s)\n", Narrow(folder_.wstring()).c_str(),
                 ErrorText(GetLastError()).c_str());
  folder_.clear();
}

LinkWakeup::~LinkWakeup() {
  if (object_ == -1) return;
  HANDLE event = reinterpret_cast<HANDLE>(object_);
  HANDLE expected = event;
  gWakeEvent.compare_exchange_strong(expected, nullptr);
  CloseHandle(event);
}

bool LinkWakeup::Create(std::string& why) {
  // Auto-reset: the wait that sees the signal clears it.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    why = "cannot make an event (" + ErrorText(GetLastError()) + ")";
    return false;
  }
  object_ = reinterpret_cast<std::intptr_t>(event);
  return true;
}

void* LinkWakeup::EventArgument() const { return reinterpret_cast<void*>(object_); }

bool LinkWakeup::Wait(unsigned ms) {
  // A timeout and a failed wait both give false. A stop arrives through the same event as records,
  // so StopRequested has to be asked to tell them apart.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(object_), ms) == WAIT_OBJECT_0;
}

void InstallStopRequest(LinkWakeup& wakeup) {
  gWakeEvent.store(static_cast<HANDLE>(wakeup.EventArgument()));
  // Made once and kept for later calls; if this fails it stays null and the handler returns
  // without waiting.
  if (gFinished == nullptr) gFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() { return gStop.load(); }

void StopFinished() {
  // The event stays set, so a handler that begins its wait after this call returns at once.
  if (gFinished != nullptr) SetEvent(gFinished);
}

bool RedrawingTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails when output goes to a file or a pipe, so redirected output counts as not
  // redrawing.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace kvolevers
