#include "run.h"

#include "actions.h"
#include "platform/files.h"
#include "platform/process.h"
#include "policy/install.h"

namespace guard {

native::Result<void> startCopy(const Options& options, const std::vector<std::string>& args) {
  std::string program = options.program;
  if (program.empty()) {
    auto own = platform::executablePath();
    if (!own) return std::unexpected(own.error());
    program = *own;
  }
  return platform::startDetached(program, args);
}

void deleteHandshakeFiles(const Context& c) {
  auto files = policy::ProbePaths(c.configPath, c.configBytes);
  (void)platform::removeFile(files.request);
  (void)platform::removeFile(files.response);
}

native::Result<void> run(const std::string& configPath, const std::string& action, const std::string& finishPath,
                         std::uint32_t parent, const Options& options) {
  auto bytes = platform::readFile(configPath, configurationLimit);
  if (!bytes) return std::unexpected(bytes.error());
  policy::Config config;
  if (auto decoded = jsonconv::decode(*bytes, config); !decoded) return decoded;
  // The handshake files beside a configuration with too long a name cannot exist: such a configuration
  // can never be checked, so it is refused before anything is installed.
  if (action == "check" || action == "install") {
    if (auto named = policy::CheckProbeNameLength(configPath); !named) return named;
  }
  if (action == "check") return policy::Check(configPath, *bytes, options.timing.check);

  auto set = policy::Build(config);
  if (!set) return std::unexpected(set.error());
  auto session = filtering::Session::open(sessionName);
  if (!session) return std::unexpected(session.error());

  Context c{configPath, *bytes, config, *set, *session, finishPath, parent, options};
  if (action == "verify") return policy::Verify(*session, *set);
  if (action == "remove") return policy::Remove(*session, *set);
  if (action == "install") return install(c);
  if (action == "watch") return watch(c);
  if (action == "scoped-test") return scopedTest(c);
  if (action == "scoped-cleanup") return scopedCleanup(c);
  return native::fail("unknown action");
}

}  // namespace guard
