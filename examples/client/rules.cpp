#include "rules.h"

#include <algorithm>
#include <array>
#include <optional>

namespace client {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts(std::string_view text, std::string_view part) { return text.starts_with(part); }

}  // namespace

GuardAdvice adviseGuard(std::uint32_t exitStatus, std::string_view d) {
  if (exitStatus == 2) return GuardAdvice::Bug;
  if (d == "network guard verifier unavailable; enable protection") return GuardAdvice::InstallWithParent;
  if (d == "network guard verification failed") return GuardAdvice::StopAndInstall;
  if (d == "existing rule mismatch; refusing unsafe replacement") return GuardAdvice::RemoveThenInstall;
  if (starts(d, "network guard provider unavailable") || starts(d, "network guard sublayer") ||
      starts(d, "network guard rule ")) {
    return GuardAdvice::Install;
  }
  if (d == "executable missing") return GuardAdvice::RepairInstallation;
  if (starts(d, "open process ")) return GuardAdvice::Bug;
  for (std::string_view text : {"one to ten matching broker slots required", "invalid local proxy port range",
                                 "absolute executable path required", "distinct executable paths required",
                                 "invalid management IPv4 endpoint", "invalid upstream IPv4 endpoint"}) {
    if (has(d, text)) return GuardAdvice::FixConfiguration;
  }
  if (starts(d, "open ") || starts(d, "read ") || starts(d, "json: ")) return GuardAdvice::FixConfiguration;
  if (has(d, "access denied")) return GuardAdvice::NotElevated;
  if (has(d, "engine service not running") || has(d, "RPC server unavailable")) return GuardAdvice::EngineStopped;
  if (has(d, "timed out waiting for the engine") || starts(d, "start ")) return GuardAdvice::RetrySoon;
  if (d == "unknown action" || d == "client process required" || starts(d, "wait for process")) {
    return GuardAdvice::Bug;
  }
  return GuardAdvice::Support;  // another "FUNCTION failed: ...", no free sublayer weight
}

std::string_view name(GuardAdvice a) {
  static constexpr std::array names{"bug", "fix-configuration", "repair-installation", "not-elevated",
                                    "engine-stopped", "retry-soon", "support", "install",
                                    "remove-then-install", "install-with-parent", "stop-and-install"};
  return names[static_cast<std::size_t>(a)];
}

BrokerAdvice adviseBroker(const BrokerExit& e) {
  if (e.inputClosedByUs && e.status == 0) return BrokerAdvice::Done;
  switch (e.status) {
    case 0: return BrokerAdvice::Restart;
    case 2: return BrokerAdvice::GiveUp;
    case 3:
      if (!e.sawStartupError) return BrokerAdvice::Crashed;
      if (e.reason == "timeout" || e.reason == "closed" || e.reason == "network") return BrokerAdvice::RetryUpstream;
      return BrokerAdvice::GiveUp;
    case 4: return BrokerAdvice::PortTaken;
    default: return BrokerAdvice::Crashed;
  }
}

std::string_view name(BrokerAdvice a) {
  static constexpr std::array names{"done", "restart", "retry-upstream", "port-taken", "crashed", "give-up"};
  return names[static_cast<std::size_t>(a)];
}

std::optional<std::chrono::milliseconds> brokerDelay(BrokerAdvice advice, int attempt, const Backoff& b) {
  auto doubling = [&](int first, int n) {
    auto wait = b.unit * first;
    for (int i = 1; i < n && wait < b.cap; ++i) wait *= 2;
    return std::min(wait, b.cap);
  };
  switch (advice) {
    case BrokerAdvice::Restart:
      if (attempt == 1) return std::chrono::milliseconds(0);
      return doubling(1, attempt - 1);
    case BrokerAdvice::RetryUpstream: return doubling(2, attempt);
    case BrokerAdvice::Crashed:
      if (attempt > 5) return std::nullopt;  // five crashes in a row: report instead
      return doubling(1, attempt);
    case BrokerAdvice::PortTaken:
      if (attempt > 3) return std::nullopt;
      return b.unit;
    default: return std::nullopt;
  }
}

bool onlyReads(std::string_view op) {
  return op == "session" || op == "translation-status" || op == "business-read" || op == "reply-status" ||
         op == "login";
}

ControlAdvice adviseControl(std::string_view operation, std::uint32_t exitStatus, int httpStatus) {
  if (exitStatus == 0 && httpStatus >= 200 && httpStatus <= 299) return ControlAdvice::Use;
  if (exitStatus == 0 && httpStatus == 401) {
    return operation == "login" ? ControlAdvice::Rejected : ControlAdvice::LogInAgain;
  }
  if (exitStatus == 0 && httpStatus != 0) return ControlAdvice::Answered;
  if (exitStatus == 2) return ControlAdvice::Bug;
  // The failure line, or any other status (a crash): nothing is known about the exchange.
  return onlyReads(operation) ? ControlAdvice::RetryRead : ControlAdvice::ReadFirst;
}

std::string_view name(ControlAdvice a) {
  static constexpr std::array names{"use", "log-in-again", "rejected", "answered", "retry-read", "read-first", "bug"};
  return names[static_cast<std::size_t>(a)];
}

}  // namespace client
