// Build: the configuration checked in a fixed order, then the provider, the sublayer and the filters in
// the order of the filter table.
#include <charconv>
#include <optional>

#include "filtering/session.h"
#include "platform/files.h"
#include "platform/winpath.h"
#include "policy/keys.h"
#include "policy/set.h"
#include "unicode/unicode.h"

namespace policy {

namespace {

using filtering::Condition;
using filtering::ConditionValue;
using filtering::Filter;
using filtering::Match;

constexpr std::uint8_t protocolTcp = 6;
constexpr std::uint32_t loopback = 0x7F000001;

// A row of the filter table: rule name, layer and the rule's own condition, if any.
struct Rule {
  std::string_view name;
  const Guid& layer;
  std::optional<Condition> own;
};

Condition addressNot(std::uint32_t a) {
  return {filtering::conditionIpRemoteAddress, Match::NotEqual, ConditionValue::address(a)};
}
Condition port(Match op, std::int64_t p) {
  return {filtering::conditionIpRemotePort, op, ConditionValue::uint16(static_cast<std::uint16_t>(p))};
}
Condition protocolNotTcp() {
  return {filtering::conditionIpProtocol, Match::NotEqual, ConditionValue::uint8(protocolTcp)};
}

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots, and nothing else.
std::optional<std::uint32_t> parseDottedIPv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<std::uint32_t> validEndpoint(std::string_view ip, std::int64_t p) {
  auto address = parseDottedIPv4(ip);
  if (!address || p < 1 || p > 65535) return std::nullopt;
  return address;
}

bool isExeExtension(std::string_view ext) {
  if (ext.size() != 4) return false;
  constexpr std::string_view exe = ".exe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != exe[i]) return false;
  }
  return true;
}

native::Result<void> checkExecutables(const std::vector<std::string>& paths, const BuildSystem& system) {
  std::vector<std::string> seen;
  for (const auto& path : paths) {
    if (!winpath::isAbsolute(path) || !isExeExtension(winpath::extension(path))) {
      return native::fail("absolute executable path required");
    }
    if (!system.isNonDirectory(path)) return native::fail("executable missing");
    auto cleaned = unicode::toLower(winpath::clean(path));
    for (const auto& earlier : seen) {
      if (earlier == cleaned) return native::fail("distinct executable paths required");
    }
    seen.push_back(std::move(cleaned));
  }
  return {};
}

class Builder {
 public:
  Builder(const std::string& client, const BuildSystem& system, Set& set)
      : client_(client), system_(system), set_(set) {}

  native::Result<void> add(const std::string& executable, const Rule& rule) {
    auto appId = system_.appId(executable);
    if (!appId) return std::unexpected(appId.error());
    Filter f;
    f.Conditions.push_back({filtering::conditionAleAppId, Match::Equal, ConditionValue::appId(*appId)});
    if (rule.own) f.Conditions.push_back(*rule.own);
    f.ID = guid(filterKeyText(client_, executable, rule.name, f.Conditions));
    f.Name = std::string(rule.name);
    f.Layer = rule.layer;
    f.Sublayer = set_.Sublayer.ID;
    f.Provider = set_.Provider.ID;
    f.Weight = 100;
    f.Action = filtering::actionBlock;
    f.HardAction = true;
    f.Persistent = true;
    set_.Rules.push_back(std::move(f));
    return {};
  }

  native::Result<void> addAll(const std::string& executable, std::initializer_list<Rule> rules) {
    for (const auto& rule : rules) {
      if (auto added = add(executable, rule); !added) return added;
    }
    return {};
  }

 private:
  const std::string& client_;
  const BuildSystem& system_;
  Set& set_;
};

}  // namespace

BuildSystem BuildSystem::host() { return {platform::isNonDirectory, filtering::appIdFromFileName}; }

native::Result<Set> Build(const Config& config, const BuildSystem& system) {
  using filtering::layerAleAuthConnectV4;
  using filtering::layerAleAuthConnectV6;

  const auto brokers = config.brokers.value_or(std::vector<std::string>{});
  const auto endpoints = config.endpoints.value_or(std::vector<std::optional<Endpoint>>{});
  const std::int64_t n = static_cast<std::int64_t>(brokers.size());
  if (n < 1 || n > 10 || endpoints.size() != brokers.size()) {
    return native::fail("one to ten matching broker slots required");
  }
  const std::int64_t base = config.localPortBase == 0 ? defaultLocalPortBase : config.localPortBase;
  if (base < 1024 || base > 65535 - (n - 1)) return native::fail("invalid local proxy port range");

  std::vector<std::string> executables{config.client};
  executables.insert(executables.end(), brokers.begin(), brokers.end());
  if (config.control) executables.push_back(config.control->executable);
  if (auto checked = checkExecutables(executables, system); !checked) return std::unexpected(checked.error());

  Set set;
  const std::string& client = config.client;
  set.Provider.ID = guid(keyText::provider(client));
  set.Provider.Name = "Velmora network guard";
  set.Provider.Persistent = true;
  set.Provider.ServiceName = "BFE";
  set.Sublayer.ID = guid(keyText::sublayer(client));
  set.Sublayer.Name = "Velmora deny bypass";
  set.Sublayer.Persistent = true;
  set.Sublayer.Provider = set.Provider.ID;
  set.Sublayer.Weight = minimumSublayerWeight;
  set.LegacyProvider = guid(keyText::legacyProvider(client));
  set.LegacySublayer = guid(keyText::legacySublayer(client));

  Builder builder(client, system, set);
  auto clientRules = builder.addAll(client, {
      {"client block non-loopback", layerAleAuthConnectV4, addressNot(loopback)},
      {"client block low ports", layerAleAuthConnectV4, port(Match::Less, base)},
      {"client block high ports", layerAleAuthConnectV4, port(Match::Greater, base + n - 1)},
      {"client block UDP", layerAleAuthConnectV4, protocolNotTcp()},
      {"client block IPv6", layerAleAuthConnectV6, std::nullopt},
  });
  if (!clientRules) return std::unexpected(clientRules.error());

  if (const auto& control = config.control) {
    auto address = validEndpoint(control->ip, control->port);
    if (!address) return native::fail("invalid management IPv4 endpoint");
    auto added = builder.addAll(control->executable, {
        {"management block other IPs", layerAleAuthConnectV4, addressNot(*address)},
        {"management block other ports", layerAleAuthConnectV4, port(Match::NotEqual, control->port)},
        {"management block UDP", layerAleAuthConnectV4, protocolNotTcp()},
        {"management block IPv6", layerAleAuthConnectV6, std::nullopt},
    });
    if (!added) return std::unexpected(added.error());
  }

  for (std::size_t slot = 0; slot < brokers.size(); ++slot) {
    const auto& executable = brokers[slot];
    native::Result<void> added;
    if (const auto& endpoint = endpoints[slot]) {
      auto address = validEndpoint(endpoint->ip, endpoint->port);
      if (!address) return native::fail("invalid upstream IPv4 endpoint");
      added = builder.addAll(executable, {
          {"broker block other IPs", layerAleAuthConnectV4, addressNot(*address)},
          {"broker block other ports", layerAleAuthConnectV4, port(Match::NotEqual, endpoint->port)},
          {"broker block UDP", layerAleAuthConnectV4, protocolNotTcp()},
      });
    } else {
      added = builder.add(executable, {"inactive broker block IPv4", layerAleAuthConnectV4, std::nullopt});
    }
    if (added) added = builder.add(executable, {"broker block IPv6", layerAleAuthConnectV6, std::nullopt});
    if (!added) return std::unexpected(added.error());
  }
  return set;
}

}  // namespace policy
