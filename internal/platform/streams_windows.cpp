#include "platform/streams.h"

namespace platform {

// The C runtime sets up descriptors 0, 1 and 2 at start-up whether or not the process has standard
// handles (without one, its descriptor stays reserved and writes to it fail), so no later opening lands
// on them and there is nothing to do.
void openMissingStandardStreams() {}

}  // namespace platform
