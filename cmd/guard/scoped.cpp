// The scoped self-test for isolated test machines: plant a legacy installation, install over it, and
// leave the removal to a scoped cleanup process that waits for the finish marker.
#include <thread>

#include "actions.h"
#include "lasting_session.h"
#include "jsonconv/json.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/winpath.h"
#include "policy/install.h"

namespace guard {

namespace {

struct CleanupRecord {
  bool ok = false;
  static constexpr auto jsonFields() { return std::tuple{jsonconv::field("ok", &CleanupRecord::ok)}; }
};

void writeCleanupRecord(const Context& c, bool ok) {
  const std::string record = c.finishPath + ".cleanup.json";
  (void)platform::replaceWithPrivateFile(record, jsonconv::encode(CleanupRecord{ok}), record + ".tmp");
}

native::Result<void> fixtureChecks(const Context& c) {
  const auto& brokers = c.config.brokers;
  bool fixture = winpath::base(c.config.client) == "qorvel-qa.exe" && brokers && brokers->size() >= 2 &&
                 winpath::base((*brokers)[0]) == "qa-broker-1.exe" &&
                 winpath::base((*brokers)[1]) == "qa-broker-2.exe" && winpath::isAbsolute(c.finishPath);
  if (!fixture) return native::fail("isolated test fixture required");
  for (const auto& endpoint : c.config.endpoints.value_or(std::vector<std::optional<policy::Endpoint>>{})) {
    if (endpoint && endpoint->ip != "127.0.0.1") return native::fail("loopback test upstream required");
  }
  return {};
}

// The legacy installation that a successful Install has to take away again.
native::Result<void> plantLegacyFixture(const Context& c, const filtering::Guid& filterKey) {
  filtering::Provider provider;
  provider.ID = c.set.LegacyProvider;
  provider.Name = "Velmora QA legacy fixture";
  provider.Persistent = true;
  if (auto added = c.session.add(provider); !added) return added;

  filtering::Sublayer sublayer;
  sublayer.ID = c.set.LegacySublayer;
  sublayer.Provider = c.set.LegacyProvider;
  sublayer.Name = "Velmora QA legacy fixture";
  sublayer.Persistent = true;
  sublayer.Weight = policy::minimumSublayerWeight;
  if (auto added = c.session.add(sublayer); !added) {
    (void)policy::Remove(c.session, c.set);
    return added;
  }

  filtering::Filter filter;
  filter.ID = filterKey;
  filter.Provider = c.set.LegacyProvider;
  filter.Sublayer = c.set.LegacySublayer;
  filter.Layer = filtering::layerAleAuthConnectV4;
  filter.Name = "QA legacy block all IPv4";
  filter.Conditions = {c.set.Rules.front().Conditions.front()};
  filter.Action = filtering::actionBlock;
  filter.HardAction = true;
  filter.Persistent = true;
  if (auto added = c.session.add(filter); !added) {
    (void)policy::Remove(c.session, c.set);
    return added;
  }
  return {};
}

}  // namespace

native::Result<void> scopedTest(Context& c) {
  if (auto checked = fixtureChecks(c); !checked) return checked;
  auto key = platform::newGuid();
  if (!key) return std::unexpected(key.error());
  if (auto planted = plantLegacyFixture(c, *key); !planted) return planted;

  if (auto installed = policy::Install(c.session, c.set); !installed) {
    auto removed = policy::Remove(c.session, c.set);
    writeCleanupRecord(c, removed.has_value());
    if (removed) return installed;
    return native::fail(installed.error().text() + "; test rollback failed: " + removed.error().text());
  }
  auto started = startCopy(c.options, {"--action", "scoped-cleanup", "--config", c.configPath, "--finish",
                                       c.finishPath});
  if (!started) {
    (void)policy::Remove(c.session, c.set);
    return started;
  }
  return {};
}

native::Result<void> scopedCleanup(Context& c) {
  if (auto checked = fixtureChecks(c); !checked) return checked;
  LastingSession engine(c.session);
  const auto deadline = std::chrono::steady_clock::now() + c.options.timing.cleanupDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    policy::Answer(c.configPath, c.configBytes,
                   [&] { return engine([&](filtering::Session& s) { return policy::Verify(s, c.set); }); });
    if (platform::exists(c.finishPath)) break;
    std::this_thread::sleep_for(c.options.timing.cleanupPoll);
  }
  auto removed = engine([&](filtering::Session& s) { return policy::Remove(s, c.set); });
  deleteHandshakeFiles(c);
  writeCleanupRecord(c, removed.has_value());
  return removed;
}

}  // namespace guard
