/*
 * Keeps one module-wide array of lever states; neither accessor checks its index, so callers must
 * stay below kMaxLevers.
 */
#include "gauge/lever_state.h"

#include "gauge/lever_layout.h"

namespace kvo {

namespace {
LeverState gLevers[kMaxLevers];
}

LeverState& Lever(Engine engine) noexcept { return gLevers[static_cast<int>(engine)]; }
LeverState& LeverAt(int slot) noexcept { return gLevers[slot]; }

}  // namespace kvo
