// guard: installs, verifies and removes the network protection, answers the verification handshake,
// and prints one result line.
#include <unistd.h>

#include "../windows/arguments.h"
#include "cli/flags.h"
#include "jsonconv/json.h"
#include "outcome.h"
#include "run.h"
#include "platform/files.h"
#include "platform/streams.h"

int main(int narrowCount, char** narrowValues) {
  platform::openMissingStandardStreams();
  const auto [argc, argv] = startup::utf8Arguments(narrowCount, narrowValues);
  cli::FlagSet flags(argc > 0 ? argv[0] : "guard");
  flags.addString("action", "verify", "verify, install or remove");
  flags.addString("config", "", "policy configuration");
  flags.addString("finish", "", "isolated test completion marker");
  flags.addUint64("parent", 0, "ordinary client process to monitor");
  flags.addString("result", "", "optional result file");
  if (auto exitCode = cli::parseCommandLine(flags, argc, argv)) return *exitCode;

  const auto parent = static_cast<std::uint32_t>(flags.number("parent") & 0xFFFFFFFFu);
  auto outcome = guard::run(flags.text("config"), flags.text("action"), flags.text("finish"), parent);
  std::string line = guard::encodeOutcome(outcome);
  if (const auto& resultPath = flags.text("result"); !resultPath.empty()) {
    // Replaced, never written through: the path is the caller's, and a link there may lead anywhere.
    (void)platform::replaceWithPrivateFile(resultPath, line, resultPath + ".tmp");
  }
  line.push_back('\n');
  (void)jsonconv::detail::writeAll(STDOUT_FILENO, line);
  return outcome ? 0 : 1;
}
