#include <unordered_map>

#include "policy/install.h"
#include "policy/json_forms.h"

namespace policy {

using filtering::Filter;

bool equivalent(const Filter& installed, const Filter& desired) {
  return installed.ID == desired.ID && installed.Provider == desired.Provider &&
         installed.Sublayer == desired.Sublayer && installed.Layer == desired.Layer &&
         installed.Weight == desired.Weight && installed.Action == desired.Action &&
         installed.HardAction == desired.HardAction && installed.Persistent == desired.Persistent &&
         !installed.Disabled && installed.Conditions == desired.Conditions;
}

native::Result<void> Verify(filtering::Session& session, const Set& set) {
  bool providerUsable = false;
  auto providers = session.forEachProvider([&](const filtering::Provider& p) -> native::Result<void> {
    if (p.ID == set.Provider.ID && p.Persistent && !p.Disabled && p.ServiceName == set.Provider.ServiceName) {
      providerUsable = true;
    }
    return {};
  });
  if (!providers) return providers;
  if (!providerUsable) return native::fail("network guard provider unavailable");

  auto sublayers = session.sublayersOf(set.Provider.ID);
  if (!sublayers) return std::unexpected(sublayers.error());
  bool sublayerUsable = false;
  for (const auto& s : *sublayers) {
    if (s.ID == set.Sublayer.ID && s.Provider == set.Provider.ID && s.Persistent && s.Weight >= set.Sublayer.Weight) {
      sublayerUsable = true;
    }
  }
  if (!sublayerUsable) {
    return native::fail("network guard sublayer differs: expected=" + jsonForm(set.Sublayer) +
                        "; actual=" + jsonForm(*sublayers));
  }

  std::unordered_map<Guid, Filter, platform::GuidHash> guardFilters;
  auto walked = session.forEachFilter([&](const Filter& f) -> native::Result<void> {
    if (f.Sublayer == set.Sublayer.ID && !(f.Action == filtering::actionBlock && f.HardAction && f.Persistent)) {
      return native::fail("network guard sublayer contains an unexpected action");
    }
    if (f.Provider == set.Provider.ID) guardFilters.insert_or_assign(f.ID, f);
    return {};
  });
  if (!walked) return walked;

  for (const auto& desired : set.Rules) {
    auto found = guardFilters.find(desired.ID);
    if (found == guardFilters.end()) return native::fail("network guard rule missing: " + desired.Name);
    if (!equivalent(found->second, desired)) {
      return native::fail("network guard rule differs: " + desired.Name + "; expected=" + jsonForm(desired) +
                          "; actual=" + jsonForm(found->second));
    }
  }
  return {};
}

}  // namespace policy
