#pragma once
// The model client's life: install at start, one supervised broker per slot, the periodic check,
// management operations from standard input, and a clean end when standard input ends.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "child.h"
#include "rules.h"
#include "settings.h"

namespace client {

struct GuardResult {
  std::uint32_t status = 1;
  bool ok = false;
  std::string detail;  // empty when ok
};

class Client {
 public:
  Client(Settings settings, Timing timing, Log& log);
  int live();       // returns the exit status of the model client
  int uninstall();  // remove, then make sure nothing is left
  // firstrun.cpp: the first-run check, with its report; the part that needs administrator rights runs in
  // an elevated copy of this program, which writes its report lines to `partPath`.
  int firstRun(const std::string& settingsPath, const std::string& reportPath);
  int firstRunElevated(const std::string& partPath);

 private:
  friend class FirstRun;
  struct SlotState {
    Child* broker = nullptr;  // the running broker, while there is one
    bool ready = false;
    bool upstreamError = false;
    std::thread thread;
  };

  // guard.cpp
  GuardResult install();  // elevated install -parent, read from the -result file
  GuardResult runGuard(const std::string& action);  // check or verify, its line read from a pipe
  void checkAndAct();     // the periodic check and what follows each outcome
  // slots.cpp
  void supervise(std::size_t slot);
  void runBroker(std::size_t slot, BrokerExit& exit, bool& wasStable);
  void askHealthChecks();
  std::string brokerLine(std::size_t slot) const;
  // operations.cpp
  void operate(const std::string& command);
  struct ControlRun { std::uint32_t status = 0; int http = 0; std::string body; };
  ControlRun runControl(const std::string& operation, const std::string& input, bool withToken);
  // both
  void logPrograms();
  void updateNetworking();  // logs a line when the client's networking goes on or off; holds mutex_
  bool sleepUnlessStopping(std::chrono::milliseconds wait);

  Settings settings_;
  Timing timing_;
  Log& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool guardOk_ = false;
  bool promptArmed_ = true;  // one consent prompt at start, then one more only after a successful check
  std::optional<bool> networking_;
  std::vector<SlotState> slots_;
  // operations.cpp: the bearer token and the user's log-in input, in memory only
  std::string token_;
  std::string loginInput_;
};

std::string sha256File(const std::string& path);  // hex, or empty when unreadable

}  // namespace client
