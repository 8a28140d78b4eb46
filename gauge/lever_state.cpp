#include "gauge/lever_state.h"

namespace kvo {

namespace {
LeverState gLevers[2];
}

LeverState& Lever(Engine engine) noexcept { return gLevers[static_cast<int>(engine)]; }

}  // namespace kvo
