// guard's configuration, decoded as guard decodes it, then built into the policy set against a model
// system: a path holding "missing" names nothing, one holding "noid" has no application identifier,
// and every other path's identifier is its own lower-case text. Whatever builds is one provider, one
// sublayer and the filter table's rows for each executable, with distinct keys that do not depend on
// the letter case of the paths; whatever fails, fails with one of Build's own messages.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "jsonconv/json.h"
#include "policy/config.h"
#include "policy/set.h"
#include "support/check.h"

namespace {

std::string lowerAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upperAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

const policy::BuildSystem modelSystem{
    [](const std::string& path) { return path.find("missing") == std::string::npos; },
    [](const std::string& path) -> native::Result<std::string> {
      if (lowerAscii(path).find("noid") != std::string::npos) return native::fail("no application identifier");
      return lowerAscii(path);
    }};

const std::set<std::string> buildMessages{
    "one to ten matching broker slots required", "invalid local proxy port range",
    "absolute executable path required",         "executable missing",
    "distinct executable paths required",        "invalid management IPv4 endpoint",
    "invalid upstream IPv4 endpoint",            "no application identifier"};

// The same configuration with every executable path in upper case.
policy::Config shouted(policy::Config config) {
  config.client = upperAscii(config.client);
  if (config.brokers) {
    for (auto& broker : *config.brokers) broker = upperAscii(broker);
  }
  if (config.control) config.control->executable = upperAscii(config.control->executable);
  return config;
}

void checkSet(const policy::Config& config, const policy::Set& set) {
  const std::size_t slots = config.brokers->size();
  std::size_t rows = 5 + (config.control ? 4 : 0);
  for (const auto& endpoint : *config.endpoints) rows += endpoint ? 4 : 2;
  FUZZ_CHECK(slots >= 1 && slots <= 10 && config.endpoints->size() == slots);
  FUZZ_CHECK(set.Rules.size() == rows);

  std::set<std::string> keys{set.Provider.ID.text(), set.Sublayer.ID.text(), set.LegacyProvider.text()};
  keys.insert(set.LegacySublayer.text());
  FUZZ_CHECK(keys.size() == 4);
  FUZZ_CHECK(set.Sublayer.Provider == set.Provider.ID);
  for (const auto& rule : set.Rules) {
    FUZZ_CHECK(keys.insert(rule.ID.text()).second);
    FUZZ_CHECK(rule.Provider == set.Provider.ID && rule.Sublayer == set.Sublayer.ID);
    FUZZ_CHECK(rule.Action == filtering::actionBlock && rule.HardAction && rule.Persistent && rule.Weight == 100);
    FUZZ_CHECK(!rule.Conditions.empty() && rule.Conditions.size() <= 2);
    FUZZ_CHECK(rule.Conditions[0].Field == filtering::conditionAleAppId);
  }
  // The client's rows come first and name the client; its port window is the local proxy range.
  const std::int64_t base = config.localPortBase == 0 ? policy::defaultLocalPortBase : config.localPortBase;
  FUZZ_CHECK(base >= 1024 && base + static_cast<std::int64_t>(slots) - 1 <= 65535);
  FUZZ_CHECK(set.Rules[0].Conditions[0].Value.text == lowerAscii(config.client));
  FUZZ_CHECK(set.Rules[1].Conditions[1].Value.number == static_cast<std::uint32_t>(base));
  FUZZ_CHECK(set.Rules[2].Conditions[1].Value.number == static_cast<std::uint32_t>(base) + slots - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  policy::Config config;
  if (!jsonconv::decode(document, config)) return 0;
  auto set = policy::Build(config, modelSystem);
  if (!set) {
    FUZZ_CHECK(buildMessages.contains(set.error().text()));
    return 0;
  }
  checkSet(config, *set);

  auto again = policy::Build(config, modelSystem);
  FUZZ_CHECK(again && again->Rules == set->Rules && again->Provider == set->Provider);

  // Letter case names the same files on Windows: the keys stay, only the paths' spelling changes.
  auto loud = policy::Build(shouted(config), modelSystem);
  FUZZ_CHECK(loud.has_value());
  FUZZ_CHECK(loud->Provider.ID == set->Provider.ID && loud->Sublayer.ID == set->Sublayer.ID);
  FUZZ_CHECK(loud->Rules.size() == set->Rules.size());
  for (std::size_t i = 0; i < set->Rules.size(); ++i) FUZZ_CHECK(loud->Rules[i].ID == set->Rules[i].ID);
  return 0;
}
