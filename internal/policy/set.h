#pragma once
// The guard policy set: one provider, one sublayer and the ordered block filters that confine the
// client, the brokers and the management executable; and the keys of the legacy objects to remove.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "filtering/records.h"
#include "policy/config.h"

namespace policy {

using filtering::Guid;

struct Set {
  filtering::Provider Provider;
  filtering::Sublayer Sublayer;
  std::vector<filtering::Filter> Rules;
  Guid LegacyProvider;
  Guid LegacySublayer;
};

inline constexpr std::uint16_t minimumSublayerWeight = 60000;
inline constexpr std::int64_t defaultLocalPortBase = 16991;

// The key derived from a text: SHA-256 of its Unicode lower-case form, first 16 bytes, no version bits.
Guid guid(std::string_view text);

// What Build asks of the system: whether a path names something that is not a directory, and the
// engine's application identifier of an executable. The default asks the file system and the engine.
struct BuildSystem {
  std::function<bool(const std::string& path)> isNonDirectory;
  std::function<native::Result<std::string>(const std::string& path)> appId;
  static BuildSystem host();
};

// Validates the configuration and builds the set; reads the file system and asks the engine for
// application identifiers, but adds nothing to the engine.
native::Result<Set> Build(const Config& config, const BuildSystem& system = BuildSystem::host());

}  // namespace policy
