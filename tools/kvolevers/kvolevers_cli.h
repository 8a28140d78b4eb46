// The command line of kvolevers: check, table, plot and convert over one
// lever profile. A function of its arguments, so that the tests run it
// without a process; main() only hands it argv and prints.
#pragma once

#include <string>
#include <vector>

namespace kvolevers {

// Exit statuses: 0 done (check: no issue), 1 check found issues (the
// profile still applies), 2 the profile cannot be read or the command line
// is wrong.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusIssues = 1;
inline constexpr int kStatusFailed = 2;

// `args` without the program's name; what it prints goes to `out` and `err`.
int RunKvolevers(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace kvolevers
