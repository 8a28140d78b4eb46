#include "simbus/host_link.h"

namespace simbus {

// Registration with the simulator's window is not in place yet: an Open
// reply then changes nothing, as for a module outside the simulator.
void OnOpenReply(ClientConnection&, const std::uint8_t*, std::uint32_t) {}

}  // namespace simbus
