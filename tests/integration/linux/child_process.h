// A program the cross-platform test starts (a Windows program through
// scripts/wine-run): its standard input and output on pipes, its lines read
// with a bound, its end awaited with a bound, and killed if the test leaves
// it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cross {

class ChildProcess {
 public:
  // Starts `argv` in `folder`; false (and why, in Error()) when it cannot.
  bool Start(const std::vector<std::string>& argv, const std::string& folder);
  ~ChildProcess();  // kills the program if it still runs

  // Writes to its standard input; Close it to end the input.
  bool Write(const std::string& text);
  void CloseInput();

  // The next line of its standard output (without the newline); nothing
  // when the output ended or `bound` passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound);
  // Every line until the output ends (or `bound` passes).
  std::vector<std::string> ReadAll(std::chrono::milliseconds bound);

  // Its exit status; nothing when it has not ended within `bound` (or was
  // ended by a signal).
  std::optional<int> Wait(std::chrono::milliseconds bound);

  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool output_ended_ = false;
  std::string pending_;
  std::string error_;
};

}  // namespace cross
