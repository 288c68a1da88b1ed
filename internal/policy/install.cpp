#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "policy/install.h"

namespace policy {

using filtering::Filter;

native::Result<std::uint16_t> availableSublayerWeight(filtering::Session& session, std::uint16_t minimum) {
  std::vector<bool> used(65536, false);
  auto walked = session.forEachSublayer([&](const filtering::Sublayer& s) -> native::Result<void> {
    used[s.Weight] = true;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (std::uint32_t weight = minimum; weight <= 65535; ++weight) {
    if (!used[weight]) return static_cast<std::uint16_t>(weight);
  }
  return native::fail("no free network guard sublayer priority at or above minimum");
}

namespace {

native::Result<bool> hasProvider(filtering::Session& session, const Guid& key) {
  auto providers = session.providers();
  if (!providers) return std::unexpected(providers.error());
  return std::any_of(providers->begin(), providers->end(), [&](const auto& p) { return p.ID == key; });
}

native::Result<void> ensureProvider(filtering::Session& session, const Set& set) {
  auto present = hasProvider(session, set.Provider.ID);
  if (!present) return std::unexpected(present.error());
  return *present ? native::Result<void>{} : session.add(set.Provider);
}

native::Result<void> ensureSublayer(filtering::Session& session, const Set& set) {
  auto sublayers = session.sublayersOf(set.Provider.ID);
  if (!sublayers) return std::unexpected(sublayers.error());
  if (std::any_of(sublayers->begin(), sublayers->end(), [&](const auto& s) { return s.ID == set.Sublayer.ID; })) {
    return {};
  }
  auto weight = availableSublayerWeight(session, set.Sublayer.Weight);
  if (!weight) return std::unexpected(weight.error());
  auto sublayer = set.Sublayer;
  sublayer.Weight = *weight;
  return session.add(sublayer);
}

}  // namespace

native::Result<void> Install(filtering::Session& session, const Set& set) {
  if (auto r = ensureProvider(session, set); !r) return r;
  if (auto r = ensureSublayer(session, set); !r) return r;

  // One enumeration serves both the additions and, after the first Verify, the deletions.
  std::vector<Filter> snapshot;
  std::unordered_map<Guid, std::size_t, platform::GuidHash> guardIndex;
  auto walked = session.forEachFilter([&](const Filter& f) -> native::Result<void> {
    if (f.Provider == set.Provider.ID) {
      guardIndex.insert_or_assign(f.ID, snapshot.size());
      snapshot.push_back(f);
    }
    return {};
  });
  if (!walked) return walked;

  std::unordered_set<Guid, platform::GuidHash> desired;
  for (const auto& rule : set.Rules) {
    desired.insert(rule.ID);
    auto found = guardIndex.find(rule.ID);
    if (found == guardIndex.end()) {
      if (auto added = session.add(rule); !added) return added;
    } else if (!equivalent(snapshot[found->second], rule)) {
      return native::fail("existing rule mismatch; refusing unsafe replacement");
    }
  }

  if (auto verified = Verify(session, set); !verified) return verified;
  for (const auto& f : snapshot) {
    if (desired.contains(f.ID)) continue;
    if (auto deleted = session.deleteFilter(f.ID); !deleted) return deleted;
  }
  if (auto removed = removeProvider(session, set.LegacyProvider, set.LegacySublayer); !removed) return removed;
  return Verify(session, set);
}

native::Result<void> removeProvider(filtering::Session& session, const Guid& provider, const Guid& sublayer) {
  auto present = hasProvider(session, provider);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};

  auto filters = session.filters();
  if (!filters) return std::unexpected(filters.error());
  for (const auto& f : *filters) {
    if (f.Provider != provider) continue;
    if (auto deleted = session.deleteFilter(f.ID); !deleted) return deleted;
  }
  auto sublayers = session.sublayersOf(provider);
  if (!sublayers) return std::unexpected(sublayers.error());
  for (const auto& s : *sublayers) {
    if (s.ID != sublayer) continue;
    if (auto deleted = session.deleteSublayer(s.ID); !deleted) return deleted;
  }
  return session.deleteProvider(provider);
}

native::Result<void> Remove(filtering::Session& session, const Set& set) {
  if (auto removed = removeProvider(session, set.Provider.ID, set.Sublayer.ID); !removed) return removed;
  return removeProvider(session, set.LegacyProvider, set.LegacySublayer);
}

}  // namespace policy
