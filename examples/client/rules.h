#pragma once
// The integration page's outcome tables as functions: what the client does after each outcome of
// guard, broker and control. docs/integration.md names each rule; the names below match it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// ---- guard: the result line's detail (exit status 1) ----
enum class GuardAdvice {
  Bug,                 // exit status 2, a wrong action or -parent: do not retry
  FixConfiguration,    // the configuration file is missing or wrong
  RepairInstallation,  // "executable missing"
  NotElevated,         // "access denied": install, verify and remove must run elevated
  EngineStopped,       // the BFE service does not run: tell the user, retry when it does
  RetrySoon,           // another program holds the engine, or the watch process did not start: once more
  Support,             // the engine refused a call, or no sublayer weight is free
  Install,             // verify found the policy broken: install (elevated)
  RemoveThenInstall,   // install refused to replace a changed filter
  InstallWithParent,   // check: no watch process answers
  StopAndInstall,      // check: the watch process found the protection broken
};
GuardAdvice adviseGuard(std::uint32_t exitStatus, std::string_view detail);
std::string_view name(GuardAdvice advice);

// ---- broker: the exit status and the last error event before it ----
struct BrokerExit {
  std::uint32_t status = 0;
  bool inputClosedByUs = false;  // the client closed the broker's standard input itself
  bool sawStartupError = false;  // an "error" event with stage "startup-authenticate" came before it
  std::string reason;            // that event's failure reason
};
enum class BrokerAdvice {
  Done,            // the client ended the broker
  Restart,         // exit 0 on its own: again at once, then 1, 2, 4 ... s, at most 60 s apart
  RetryUpstream,   // exit 3 with a passing reason: again after 2, 4, 8 ... s, at most 60 s apart
  PortTaken,       // exit 4: again after 1 s, three times, then give up and report
  Crashed,         // any other status (3 without an error event is an uncaught exception): 1, 2, 4 ... s, five times
  GiveUp,          // exit 2, or exit 3 with rejected credentials: not until the slot's configuration changes
};
BrokerAdvice adviseBroker(const BrokerExit& exit);
std::string_view name(BrokerAdvice advice);

// The wait before start number `attempt` (1 for the first restart) of a broker after `advice`;
// nullopt: do not start it again.
struct Backoff {
  std::chrono::milliseconds unit{1000};  // shortened by the test flag
  std::chrono::milliseconds cap{60000};
};
std::optional<std::chrono::milliseconds> brokerDelay(BrokerAdvice advice, int attempt, const Backoff& backoff);

// ---- control ----
enum class ControlAdvice {
  Use,          // a status from 200 to 299
  LogInAgain,   // 401 to an operation other than login: log in once, then repeat the operation once
  Rejected,     // 401 to login: the user's credentials; never retried in a loop
  Answered,     // another status: the endpoint's answer, acted on as such
  RetryRead,    // the failure line for an operation that only reads: again, after 1 s, then 2 s, then stop
  ReadFirst,    // the failure line for an operation that may have taken effect: read the state first
  Bug,          // exit status 2
};
ControlAdvice adviseControl(std::string_view operation, std::uint32_t exitStatus, int httpStatus);
std::string_view name(ControlAdvice advice);
bool onlyReads(std::string_view operation);

}  // namespace client
