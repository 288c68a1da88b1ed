#pragma once
// The guard's run: read and decode the configuration, build the policy set, open the engine session and
// perform one action.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "policy/check.h"

namespace guard {

// The waits of the long-running actions; tests shorten them.
struct Timing {
  policy::CheckTiming check;                        // each Check of "check" and "install"
  std::chrono::milliseconds watchPoll{150};         // between two answers of the watch process
  std::chrono::milliseconds cleanupPoll{200};       // between two answers of the scoped cleanup process
  std::chrono::milliseconds cleanupDeadline{600000};  // how long the scoped cleanup process waits at most
};

// The display name of the guard's engine sessions.
inline constexpr const char* sessionName = "Velmora guard";

// The most a configuration file may hold: far more than twelve executable paths of the longest form
// Windows allows, written with escapes, need.
inline constexpr std::size_t configurationLimit = std::size_t{4} << 20;

struct Options {
  Timing timing;
  // The program started as the watch and the scoped cleanup process; empty means this executable.
  std::string program;
};

native::Result<void> run(const std::string& configPath, const std::string& action, const std::string& finishPath,
                         std::uint32_t parent, const Options& options = {});

}  // namespace guard
