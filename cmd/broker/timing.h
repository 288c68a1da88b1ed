#pragma once
// The time bounds of the broker; the real values are the defaults, tests shorten them.
#include <chrono>

#include "tunnel/server.h"

namespace broker {

using namespace std::chrono_literals;

struct Timing {
  std::chrono::steady_clock::duration startup = 15s;      // the start-up authentication
  std::chrono::steady_clock::duration healthSpacing = 2s;  // between the starts of two verifications
  std::chrono::steady_clock::duration healthBound = 15s;   // one health check
  tunnel::ServerTiming server;                             // client deadline and authentication bounds
};

}  // namespace broker
