// A gauge running in a second process: simhost started again with
// --gauge-process, which hosts the gauge with no link and no window of its
// own and reports each variable write on its standard output. Ends when its
// standard input closes (ModuleStop, then exit).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_session.h"

namespace simstandin {

// The line a gauge process prints for a variable as registered or written
// (with how many writes it has had), and its reading; a line without the
// count reads as none.
std::string VariableLine(const std::string& name, double value, std::uint64_t writes);
bool ParseVariableLine(const std::string& line, std::string* name, double* value, std::uint64_t* writes);

class GaugeProcess {
 public:
  GaugeProcess() = default;
  ~GaugeProcess();  // Stop()

  GaugeProcess(const GaugeProcess&) = delete;
  GaugeProcess& operator=(const GaugeProcess&) = delete;

  // Runs `simhost` (a path) with --gauge-process `dll`; `echo`, when given,
  // gets every line the process prints.
  bool Start(const std::wstring& simhost, const std::string& dll, LogFn echo = {});
  // Closes its input and waits for it to end; its exit code, or -1.
  int Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  bool Running() const { return process_ != nullptr; }

  std::optional<double> Variable(const std::string& name) const;
  // How many times the gauge wrote the variable, as far as its lines have
  // been read (0 for an unknown name).
  std::uint64_t Writes(const std::string& name) const;
  bool WaitForVariable(const std::string& name, double value, std::chrono::milliseconds timeout);
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> Lines() const;

 private:
  void Read();

  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  LogFn echo_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<std::string, double> variables_;
  std::map<std::string, std::uint64_t> writes_;
};

}  // namespace simstandin
