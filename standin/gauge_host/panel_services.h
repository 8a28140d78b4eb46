// The panel host's side of the gauge interface: the panel-service table a
// gauge reaches through ImportTable, behind it a process-wide store of named
// variables (as in a panel, all gauges of a process share one set), and a log
// of every service call. Portable: no operating-system calls.
//
// Two tables exist, 0 and 1, with the same services; each call is logged with
// the table it came through, so tests can tell which one a gauge used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gauge/host_records.h"

namespace kvo::host {

// What a look-up of a name that was never registered answers.
inline constexpr std::int32_t kUnknownVariable = -1;

struct ServiceCall {
  int table = 0;
  int entry = 0;
  std::uintptr_t element = 0;  // entries 20 to 27
  std::uint64_t argument = 0;  // entries 21 (pointer-sized) and 24 (32-bit)
  std::string name;            // entries 47 and 48
  std::int32_t id = 0;         // entry 51, and what 47 answered
  double value = 0;            // entry 51
};

// The shortest text that reads back as the same double ("49.99999999999999").
std::string ValueText(double value);
// As a person reads a per cent value: one decimal ("100.0").
std::string RoundedText(double value);

class PanelServices {
 public:
  using ChangeListener = std::function<void(const std::string& name, double value)>;

  static PanelServices& Instance();

  kvo::PanelServiceTable* Table(int which = 0);

  // Forgets every variable, the call log and the listener.
  void Reset();

  // The variable store. Ids start at 1 in order of registration; registering
  // a known name again answers its id. A new variable holds 0.
  std::int32_t Register(std::string_view name);
  std::int32_t Lookup(std::string_view name) const;
  bool Set(std::int32_t id, double value);
  std::optional<double> Value(std::string_view name) const;
  // How many times a variable was set (0 for an unknown name).
  std::uint64_t Writes(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Called after every write that changes a variable's value, and after its
  // first write.
  void OnChange(ChangeListener listener) { listener_ = std::move(listener); }
  // Called after every write, changed or not.
  void OnWrite(ChangeListener listener) { write_listener_ = std::move(listener); }

  const std::vector<ServiceCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  void Log(ServiceCall call) { calls_.push_back(std::move(call)); }

 private:
  struct Variable {
    std::string name;
    double value = 0;
    std::uint64_t writes = 0;
  };
  PanelServices();
  const Variable* Find(std::string_view name) const;

  kvo::PanelServiceTable tables_[2];
  std::vector<Variable> variables_;
  std::vector<ServiceCall> calls_;
  ChangeListener listener_;
  ChangeListener write_listener_;
};

}  // namespace kvo::host
