// The lever script on the x64 Windows client, for the cross-platform test:
// run under Wine in a folder whose SimBus.cfg names the stand-in's port;
// prints the script's outcome and answers 0 when every call succeeded.
#include <cstdio>
#include <cstdlib>

#include "cross_lever_script.h"
#include "simbus/client_module.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cross_lever_client EVENTS\n");
    return 2;
  }
  // Linked in, the client is attached as its hosting module would attach it.
  SimBusClientAttach();
  const cross::ScriptOutcome o = cross::RunLeverScript(std::strtoul(argv[1], nullptr, 10), std::chrono::seconds(60));
  SimBusClientDetach();
  std::fputs(cross::Describe(o).c_str(), stdout);
  std::fflush(stdout);
  return o.open == 0 && o.close == 0 ? 0 : 1;
}
