// The model client: the integration page's advice as a program.
//
//   client -settings FILE [-test-timing]      lives until standard input ends; each input line is a
//                                            management operation, e.g. {"operation":"session"}
//   client -settings FILE -uninstall         removes the policy and makes sure nothing is left
//   client -settings FILE -first-run REPORT  the first-run check of a machine: one report line per check
//                                            (docs/windows.md); -first-run-elevated PART is its elevated part
//
// -test-timing shortens the waits that only set a pace (the periodic check, the backoff), for tests.
#include <cstdio>
#include <string>
#include <string_view>

#include "client.h"

int main(int argc, char** argv) {
  std::string settingsPath, firstRun, firstRunElevated;
  bool uninstall = false, testTiming = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-settings" && i + 1 < argc) {
      settingsPath = argv[++i];
    } else if (a == "-first-run" && i + 1 < argc) {
      firstRun = argv[++i];
    } else if (a == "-first-run-elevated" && i + 1 < argc) {
      firstRunElevated = argv[++i];
    } else if (a == "-uninstall") {
      uninstall = true;
    } else if (a == "-test-timing") {
      testTiming = true;
    } else {
      std::fprintf(stderr, "usage: client -settings FILE [-uninstall | -first-run REPORT] [-test-timing]\n");
      return 2;
    }
  }
  auto settings = client::readSettings(settingsPath);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().text().c_str());
    return 2;
  }
  client::prepareChildren();
  client::Log log;
  if (!log.open(settings->log)) std::fprintf(stderr, "cannot open the log %s\n", settings->log.c_str());
  client::Client c(std::move(*settings), testTiming ? client::Timing::forTests() : client::Timing{}, log);
  if (!firstRun.empty()) return c.firstRun(settingsPath, firstRun);
  if (!firstRunElevated.empty()) return c.firstRunElevated(firstRunElevated);
  return uninstall ? c.uninstall() : c.live();
}
