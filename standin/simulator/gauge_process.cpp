/*
 * Runs a second host process over two pipes and turns the lines it prints into variables that
 * callers can look up or wait for. Start makes the pipes, launches the child and starts a reader
 * thread; that thread cuts the output into lines, stores them under the mutex and wakes the
 * waiters. Stop closes the child's input, waits for its exit and then joins the reader. The stored
 * lines and variables outlast Stop, so they can still be read afterwards.
 */
#include "gauge_process.h"

#include <cstdlib>

#include "panel_services.h"
#include "wide_text.h"

namespace simstandin {

std::string VariableLine(const std::string& name, double value, std::uint64_t writes) {
  return "variable " + name + " " + kvo::host::ValueText(value) + " " + std::to_string(writes);
}

// The name ends at the first space after the prefix: "variable N1 12.5 3" gives N1, 12.5 and 3,
// and "variable N1 12.5" gives a count of 0. The outputs are written only once the whole line has
// been accepted, so a refused line leaves them as they were.
bool ParseVariableLine(const std::string& line, std::string* name, double* value, std::uint64_t* writes) {
  static const std::string prefix = "variable ";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  const auto space = line.find(' ', prefix.size());
  if (space == std::string::npos || space == prefix.size()) return false;
  const std::string text = line.substr(space + 1);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str()) return false;
  std::uint64_t count = 0;
  if (*end == ' ') {
    const char* digits = end + 1;
    char* last = nullptr;
    count = std::strtoull(digits, &last, 10);
    if (last == digits || *last != '\0') return false;
  } else if (*end != '\0') {
    return false;
  }
  *name = line.substr(prefix.size(), space - prefix.size());
  *value = v;
  *writes = count;
  return true;
}

GaugeProcess::~GaugeProcess() { Stop(); }

bool GaugeProcess::Start(const std::wstring& simhost, const std::string& dll, LogFn echo) {
  if (process_) return false;
  // Both paths quoted as single arguments; a quote cannot be part of a
  // Windows path, so none can end the argument early.
  if (simhost.find(L'"') != std::wstring::npos || dll.find('"') != std::string::npos) return false;
  echo_ = std::move(echo);
  // Both ends of each pipe start out inheritable, and ours are taken back below. If the child
  // inherited the write end of its own input, closing ours in Stop would not give it an end of
  // input.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &input_, &inherit, 0)) return false;
  if (!CreatePipe(&output_, &child_out, &inherit, 0)) {
    CloseHandle(child_in);
    CloseHandle(input_);
    input_ = nullptr;
    return false;
  }
  // Our ends stay ours.
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_in;
  si.hStdOutput = child_out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may write into the command line, so it gets a writable buffer of its own.
  std::wstring command = L"\"" + simhost + L"\" --gauge-process \"" + Widen(dll) + L"\"";
  PROCESS_INFORMATION pi{};
  const BOOL made = CreateProcessW(simhost.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &si, &pi);
  // Our copies of the child's ends have to go: while child_out stayed open here, the reader would
  // see no end of output and Stop would hang in its join.
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!made) {
    CloseHandle(input_);
    CloseHandle(output_);
    input_ = output_ = nullptr;
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  reader_ = std::thread([this] { Read(); });
  return true;
}

void GaugeProcess::Read() {
  std::string pending;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    // A read can end in the middle of a line, so the rest waits here for the next one. Text after
    // the last newline is not recorded.
    pending.append(buffer, got);
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      // Called on the reader thread before the line is stored, and without the lock, so the echo
      // may itself query this object.
      if (echo_) echo_(line);
      std::string name;
      double value;
      std::uint64_t writes;
      {
        std::lock_guard lock(mutex_);
        if (ParseVariableLine(line, &name, &value, &writes)) {
          variables_[name] = value;
          writes_[name] = writes;
        }
        // Moved only after parsing, which still needs the text; variable lines are kept here too.
        lines_.push_back(std::move(line));
      }
      changed_.notify_all();
    }
  }
}

// Answers -1 both when nothing is running and when the process had to be terminated, so the 99
// given below is not reported.
int GaugeProcess::Stop(std::chrono::milliseconds timeout) {
  if (!process_) return -1;
  CloseHandle(input_);  // the gauge process stops at the end of its input
  input_ = nullptr;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    code = static_cast<DWORD>(-1);
  } else {
    GetExitCodeProcess(process_, &code);
  }
  if (reader_.joinable()) reader_.join();  // the pipe ends with the process
  // Closed only after the join, since Read uses this handle until it returns.
  CloseHandle(output_);
  CloseHandle(process_);
  output_ = process_ = nullptr;
  return static_cast<int>(code);
}

std::optional<double> GaugeProcess::Variable(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t GaugeProcess::Writes(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(name);
  return it == writes_.end() ? 0 : it->second;
}

bool GaugeProcess::WaitForVariable(const std::string& name, double value, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so a value already present answers at once. The
  // comparison is exact and sees only the latest value: one overwritten before this thread wakes
  // is missed.
  return changed_.wait_for(lock, timeout, [&] {
    auto it = variables_.find(name);
    return it != variables_.end() && it->second == value;
  });
}

bool GaugeProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches the lines from the beginning, so one printed before the call also counts.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> GaugeProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace simstandin
