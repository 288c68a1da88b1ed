#pragma once
// The broker program: configuration line, start-up authentication, the local relay server, event
// lines, the command reader and the health supervisor.
#include <functional>

#include "timing.h"

namespace broker {

// Runs the broker over the given input and output descriptors and returns its exit status. When
// `exitNow` is given, the shutdown after the end of the input calls it with status 0 instead of
// returning, so that tasks still blocked in network operations are abandoned at once.
int run(int in, int out, const Timing& timing = {}, std::function<void(int)> exitNow = {});

}  // namespace broker
