// "install" and the watch process it starts: the watch process answers the handshake for as long as the
// client process lives.
#include <thread>

#include "actions.h"
#include "lasting_session.h"
#include "platform/process.h"
#include "policy/install.h"

namespace guard {

native::Result<void> install(Context& c) {
  if (auto installed = policy::Install(c.session, c.set); !installed) return installed;
  if (c.parent == 0) return {};
  if (policy::Check(c.configPath, c.configBytes, c.options.timing.check)) return {};
  auto started = startCopy(c.options, {"--action", "watch", "--config", c.configPath, "--parent",
                                       std::to_string(c.parent)});
  if (!started) return started;
  return policy::Check(c.configPath, c.configBytes, c.options.timing.check);
}

native::Result<void> watch(Context& c) {
  if (c.parent == 0) return native::fail("client process required");
  auto client = platform::ProcessHandle::open(c.parent);
  if (!client) return std::unexpected(client.error());
  LastingSession engine(c.session);
  for (;;) {
    auto running = client->running();
    if (!running || !*running) {
      deleteHandshakeFiles(c);
      if (!running) return std::unexpected(running.error());
      return {};
    }
    policy::Answer(c.configPath, c.configBytes,
                   [&] { return engine([&](filtering::Session& s) { return policy::Verify(s, c.set); }); });
    std::this_thread::sleep_for(c.options.timing.watchPoll);
  }
}

}  // namespace guard
