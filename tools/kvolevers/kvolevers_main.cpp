// kvolevers: the lever profile checker. See kvolevers_cli.h.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/kvolevers/kvolevers_cli.h"
#if defined(KVO_WITH_MONITOR)
#include "tools/kvolevers/monitor_command.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#if defined(KVO_WITH_MONITOR)
  // The monitor prints as it goes; the other commands answer once.
  if (!args.empty() && args[0] == "monitor") return kvolevers::RunMonitor({args.begin() + 1, args.end()});
#endif
  std::string out;
  std::string err;
  const int status = kvolevers::RunKvolevers(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
