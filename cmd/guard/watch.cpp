// "install" and the watch process it starts: the watch process answers the handshake for as long as the
// client process lives, and for as long as each client that a later install asked it to watch lives.
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions.h"
#include "filtering/session.h"
#include "lasting_session.h"
#include "platform/process.h"
#include "policy/check.h"
#include "policy/install.h"

namespace guard {

native::Result<void> install(Context& c) {
  if (auto installed = policy::Install(c.session, c.set); !installed) return installed;
  if (c.parent == 0) return {};
  // Done when a watch process that watches this client answers with a good verdict. A good answer from
  // one that does not (it watches an earlier client only, and ends with it) is not enough.
  if (auto first = policy::CheckFor(c.configPath, c.configBytes, c.parent, false, c.options.timing.check);
      first && *first) {
    return {};
  }
  auto started = startCopy(c.options, {"--action", "watch", "--config", c.configPath, "--parent",
                                       std::to_string(c.parent)});
  if (!started) return started;
  auto second = policy::CheckFor(c.configPath, c.configBytes, c.parent, true, c.options.timing.check);
  if (!second) return std::unexpected(second.error());
  if (!*second) return native::fail("network guard verifier unavailable; enable protection");
  return {};
}

namespace {

// The client processes a watch process serves: the one it was started for, and those it took on.
class Clients {
 public:
  // `clientAppId`: the engine's application identifier of the configuration's client executable, or
  // none when it cannot be had (then no client is taken on).
  Clients(std::uint32_t first, platform::ProcessHandle handle, std::optional<std::string> clientAppId)
      : clientAppId_(std::move(clientAppId)) {
    held_.emplace_back(first, std::move(handle));
  }

  // Drops the clients that have ended. False when none is left; the error of a failed wait is kept.
  bool anyRunning() {
    std::erase_if(held_, [&](const auto& client) {
      auto running = client.second.running();
      if (!running && !failure_) failure_ = running.error();
      return !running || !*running;
    });
    return !held_.empty();
  }

  // Watches `pid` from now on, unless it is already watched. Anyone who can write the request names
  // the process, so it is taken on only when it runs the configuration's client executable, compared by
  // the engine's application identifier as the filters compare it: a process of another program (or
  // one that reused the identifier of an ended client) would keep the watch, and good answers, alive
  // after the client has ended. False when it is not taken on.
  bool take(std::uint32_t pid) {
    for (const auto& client : held_) {
      if (client.first == pid) return true;
    }
    if (!clientAppId_) return false;
    auto handle = platform::ProcessHandle::open(pid, platform::ProcessHandle::Access::waitAndImage);
    if (!handle) return false;
    auto image = handle->imagePath();  // fails once the process has ended
    if (!image) return false;
    auto appId = filtering::appIdFromFileName(*image);
    if (!appId || *appId != *clientAppId_) return false;
    held_.emplace_back(pid, std::move(*handle));
    return true;
  }

  // Takes on the client that the current request names, if there is one to take on.
  bool takeRequested(const std::string& configPath, std::string_view configBytes) {
    auto pid = policy::RequestedClient(configPath, configBytes);
    return pid && take(*pid);
  }

  native::Result<void> outcome() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::optional<std::string> clientAppId_;
  std::vector<std::pair<std::uint32_t, platform::ProcessHandle>> held_;
  std::optional<native::Error> failure_;
};

}  // namespace

native::Result<void> watch(Context& c) {
  if (c.parent == 0) return native::fail("client process required");
  auto client = platform::ProcessHandle::open(c.parent);
  if (!client) return std::unexpected(client.error());
  auto clientAppId = filtering::appIdFromFileName(c.config.client);
  Clients clients(c.parent, std::move(*client),
                  clientAppId ? std::optional<std::string>(*clientAppId) : std::nullopt);
  LastingSession engine(c.session);
  // It answers for as long as one of its clients runs; the installs of restarted clients hand theirs over.
  // When the last one has ended, the request is read once more: a restarted client may have asked just
  // before its earlier process ended, and its install waits for this watch to take it on.
  while (clients.anyRunning() || clients.takeRequested(c.configPath, c.configBytes)) {
    policy::Answer(
        c.configPath, c.configBytes,
        [&] { return engine([&](filtering::Session& s) { return policy::Verify(s, c.set); }); },
        [&](std::uint32_t pid) { return clients.take(pid); });
    std::this_thread::sleep_for(c.options.timing.watchPoll);
  }
  deleteHandshakeFiles(c);
  return clients.outcome();
}

}  // namespace guard
