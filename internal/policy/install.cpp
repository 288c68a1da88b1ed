#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filtering/status.h"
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

// Other processes, other guard processes among them, change the engine at the same time, and no
// transaction shields one from another: an add may meet the object that another process added a moment
// before, and a delete may find its object deleted already. Both are what the call wanted, so long as
// what is there now serves.
bool hasStatus(const native::Error& error, std::uint32_t code) {
  auto status = filtering::statusOf(error);
  return status && *status == code;
}

// A delete whose object is gone already has done its work.
native::Result<void> deleted(native::Result<void> result, std::uint32_t notFound) {
  if (!result && hasStatus(result.error(), notFound)) return {};
  return result;
}

// An add that met an existing key: read again what is there; `serves` (a Result<bool>) tells whether it
// does, and if not the add's own error stands.
template <class Serves>
native::Result<void> added(native::Result<void> result, Serves serves) {
  if (result || !hasStatus(result.error(), filtering::status::alreadyExists)) return result;
  auto there = serves();
  if (!there) return std::unexpected(there.error());
  return *there ? native::Result<void>{} : result;
}

native::Result<bool> hasProvider(filtering::Session& session, const Guid& key) {
  auto providers = session.providers();
  if (!providers) return std::unexpected(providers.error());
  return std::any_of(providers->begin(), providers->end(), [&](const auto& p) { return p.ID == key; });
}

native::Result<bool> hasSublayer(filtering::Session& session, const Set& set) {
  auto sublayers = session.sublayersOf(set.Provider.ID);
  if (!sublayers) return std::unexpected(sublayers.error());
  return std::any_of(sublayers->begin(), sublayers->end(), [&](const auto& s) { return s.ID == set.Sublayer.ID; });
}

// An existing guard provider is left as it is, whatever its flags: Verify judges it.
native::Result<void> ensureProvider(filtering::Session& session, const Set& set) {
  auto present = hasProvider(session, set.Provider.ID);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return added(session.add(set.Provider), [&] { return hasProvider(session, set.Provider.ID); });
}

// Likewise an existing guard sublayer, whatever its weight.
native::Result<void> ensureSublayer(filtering::Session& session, const Set& set) {
  auto present = hasSublayer(session, set);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto weight = availableSublayerWeight(session, set.Sublayer.Weight);
  if (!weight) return std::unexpected(weight.error());
  auto sublayer = set.Sublayer;
  sublayer.Weight = *weight;
  return added(session.add(sublayer), [&] { return hasSublayer(session, set); });
}

// A desired filter that another process added first must be equivalent, as one found in the snapshot must.
native::Result<void> addRule(filtering::Session& session, const Filter& rule) {
  std::optional<Filter> there;
  auto result = added(session.add(rule), [&]() -> native::Result<bool> {
    auto walked = session.forEachFilter([&](const Filter& f) -> native::Result<void> {
      if (f.ID == rule.ID) there = f;
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return there.has_value();
  });
  if (result && there && !equivalent(*there, rule)) {
    return native::fail("existing rule mismatch; refusing unsafe replacement");
  }
  return result;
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
      if (auto r = addRule(session, rule); !r) return r;
    } else if (!equivalent(snapshot[found->second], rule)) {
      return native::fail("existing rule mismatch; refusing unsafe replacement");
    }
  }

  if (auto verified = Verify(session, set); !verified) return verified;
  for (const auto& f : snapshot) {
    if (desired.contains(f.ID)) continue;
    if (auto r = deleted(session.deleteFilter(f.ID), filtering::status::filterNotFound); !r) return r;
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
    if (auto r = deleted(session.deleteFilter(f.ID), filtering::status::filterNotFound); !r) return r;
  }
  auto sublayers = session.sublayersOf(provider);
  if (!sublayers) return std::unexpected(sublayers.error());
  for (const auto& s : *sublayers) {
    if (s.ID != sublayer) continue;
    if (auto r = deleted(session.deleteSublayer(s.ID), filtering::status::sublayerNotFound); !r) return r;
  }
  return deleted(session.deleteProvider(provider), filtering::status::providerNotFound);
}

native::Result<void> Remove(filtering::Session& session, const Set& set) {
  if (auto removed = removeProvider(session, set.Provider.ID, set.Sublayer.ID); !removed) return removed;
  return removeProvider(session, set.LegacyProvider, set.LegacySublayer);
}

}  // namespace policy
