// What the stand-in engines refuse, with the status the engine documents, and how dynamic sessions end.
#include "filtering/simulated/rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "filtering/simulated/engine.h"
#include "filtering/status.h"

namespace filtering::simulated {
namespace {

const std::string providerKey = "{0000000F-000A-0000-0000-000000000000}";
const std::string sublayerKey = "{00000002-0000-0000-0000-000000000000}";
const std::string filterKey = "{00000003-0000-0000-0000-000000000000}";
const std::string connectV4 = "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}";
const std::string connectV6 = "{4A72393B-319F-44BC-84C3-BA54DCB3B6B4}";
const std::string appId = "{D78E1E87-8644-4EA5-9437-D809ECEFC971}";
const std::string remoteAddress = "{B235AE9A-1D64-49B8-A44C-5FF3D9095045}";
const std::string remotePort = "{C35A604D-D22B-4E1A-91B4-68F674EE674B}";
const std::string protocol = "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}";
constexpr std::uint32_t matchEqual = 0, matchGreater = 1, matchRange = 5, matchFlagsAllSet = 6, matchNotEqual = 10,
                        matchPrefix = 11;

StoredProvider provider(std::string id = providerKey) {
  StoredProvider p;
  p.id = std::move(id);
  p.name = "p";
  p.persistent = true;
  return p;
}

StoredSublayer sublayer(std::string id = sublayerKey, std::string owner = providerKey) {
  StoredSublayer s;
  s.id = std::move(id);
  s.name = "s";
  s.persistent = true;
  s.provider = std::move(owner);
  s.weight = 60000;
  return s;
}

// A filter as the guard adds it: persistent hard block of its provider in its sublayer.
StoredFilter filter() {
  StoredFilter f;
  f.id = filterKey;
  f.name = "f";
  f.layer = connectV4;
  f.sublayer = sublayerKey;
  f.provider = providerKey;
  f.weight = 100;
  f.action = action::block;
  f.hardAction = f.persistent = true;
  f.conditions = {{appId, matchEqual, "byteBlob", 0, "\\device\\x\\a.exe"},
                  {remoteAddress, matchNotEqual, "uint32", 0x7F000001, ""},
                  {remotePort, matchGreater, "uint16", 16991, ""},
                  {protocol, matchNotEqual, "uint8", 6, ""}};
  return f;
}

// A store holding the guard's provider and sublayer.
Store guardStore() {
  Store store;
  EXPECT_EQ(add(store, provider(), ""), 0u);
  EXPECT_EQ(add(store, sublayer(), ""), 0u);
  return store;
}

TEST(Rules, FiltersRefusedAsTheEngineDoes) {
  struct Case {
    const char* name;
    std::function<void(StoredFilter&)> change;
    std::uint32_t status;
  } cases[] = {
      {"as the guard adds it", [](StoredFilter&) {}, 0},
      {"no display name", [](StoredFilter& f) { f.name.clear(); }, status::nullDisplayName},
      {"the disabled flag", [](StoredFilter& f) { f.disabled = true; }, status::invalidFlags},
      {"boot-time and persistent", [](StoredFilter& f) { f.bootTime = true; }, status::invalidFlags},
      {"permit if callout unregistered on a block", [](StoredFilter& f) { f.permitIfMissing = true; },
       status::invalidFlags},
      {"permit if callout unregistered on a callout", [](StoredFilter& f) {
         f.permitIfMissing = true, f.action = action::calloutTerminating, f.callout = "{00000009-0000-0000-0000-000000000000}";
       }, status::calloutNotFound},
      {"action type 0x1234", [](StoredFilter& f) { f.action = 0x1234; }, status::invalidActionType},
      {"action type 0", [](StoredFilter& f) { f.action = 0; }, status::invalidActionType},
      {"a permit", [](StoredFilter& f) { f.action = action::permit; }, 0},
      {"an unknown layer", [](StoredFilter& f) { f.layer = "{00000005-0000-0000-0000-000000000000}"; },
       status::layerNotFound},
      {"the receive/accept layer", [](StoredFilter& f) { f.layer = "{e1cd9fe7-f4b5-4273-96c0-592e487b8650}"; }, 0},
      {"a missing provider", [](StoredFilter& f) { f.provider = "{00000009-0000-0000-0000-000000000000}"; },
       status::providerNotFound},
      {"a missing sublayer", [](StoredFilter& f) { f.sublayer = "{00000009-0000-0000-0000-000000000000}"; },
       status::sublayerNotFound},
      {"the default sublayer and no provider", [](StoredFilter& f) { f.sublayer.clear(), f.provider.clear(); }, 0},
      {"persistent in a non-persistent sublayer", [](StoredFilter& f) { f.sublayer = "{0000000A-0000-0000-0000-000000000000}"; },
       status::lifetimeMismatch},
      {"persistent of a non-persistent provider", [](StoredFilter& f) { f.provider = "{0000000B-0000-0000-0000-000000000000}"; },
       status::lifetimeMismatch},
      {"not persistent in a non-persistent sublayer", [](StoredFilter& f) {
         f.persistent = false, f.sublayer = "{0000000A-0000-0000-0000-000000000000}";
       }, 0},
      // "Object management": a persistent object cannot refer to a persistent object owned by another
      // provider; one without a provider, or one that is not persistent, may.
      {"another provider's persistent filter in the sublayer",
       [](StoredFilter& f) { f.provider = "{0000000C-0000-0000-0000-000000000000}"; }, status::lifetimeMismatch},
      {"a persistent filter without a provider in the sublayer", [](StoredFilter& f) { f.provider.clear(); }, 0},
      {"another provider's filter, not persistent, in the sublayer", [](StoredFilter& f) {
         f.persistent = false, f.provider = "{0000000C-0000-0000-0000-000000000000}";
       }, 0},
      {"a field the layer lacks", [](StoredFilter& f) { (*f.conditions)[3].field = "{00000009-0000-0000-0000-000000000000}"; },
       status::conditionNotFound},
      {"a port as FWP_UINT32", [](StoredFilter& f) { (*f.conditions)[2].type = "uint32"; }, status::typeMismatch},
      {"an IPv4 address as FWP_UINT16", [](StoredFilter& f) { (*f.conditions)[1].type = "uint16"; },
       status::typeMismatch},
      {"an IPv6 address as FWP_UINT32", [](StoredFilter& f) {
         f.layer = connectV6, f.conditions->resize(2);
       }, status::typeMismatch},
      {"an IPv6 address as FWP_BYTE_ARRAY16_TYPE", [](StoredFilter& f) {
         f.layer = connectV6, f.conditions->resize(2), (*f.conditions)[1] = {remoteAddress, matchEqual, "opaque", 11, ""};
       }, 0},
      {"an application identifier as FWP_UINT8", [](StoredFilter& f) { (*f.conditions)[0].type = "uint8"; },
       status::typeMismatch},
      {"an IPv4 address and mask", [](StoredFilter& f) { (*f.conditions)[1] = {remoteAddress, matchEqual, "opaque", 256, ""}; },
       0},
      {"a port range", [](StoredFilter& f) { (*f.conditions)[2] = {remotePort, matchRange, "opaque", 258, ""}; }, 0},
      {"a range without FWP_MATCH_RANGE", [](StoredFilter& f) { (*f.conditions)[2] = {remotePort, matchEqual, "opaque", 258, ""}; },
       status::matchTypeMismatch},
      {"FWP_MATCH_RANGE on one port", [](StoredFilter& f) { (*f.conditions)[2].match = matchRange; },
       status::matchTypeMismatch},
      {"greater than an application identifier", [](StoredFilter& f) { (*f.conditions)[0].match = matchGreater; },
       status::matchTypeMismatch},
      {"a prefix of a port", [](StoredFilter& f) { (*f.conditions)[2].match = matchPrefix; }, status::matchTypeMismatch},
      {"flags of an application identifier", [](StoredFilter& f) { (*f.conditions)[0].match = matchFlagsAllSet; },
       status::matchTypeMismatch},
      {"an unknown match type", [](StoredFilter& f) { (*f.conditions)[3].match = 99; }, status::matchTypeMismatch},
      {"an empty value", [](StoredFilter& f) { (*f.conditions)[3] = {protocol, matchEqual, "opaque", 0, ""}; },
       status::typeMismatch},
  };
  for (const auto& c : cases) {
    Store store = guardStore();
    ASSERT_EQ(add(store, provider("{0000000B-0000-0000-0000-000000000000}"), ""), 0u);
    (*store.providers).back().persistent = false;
    ASSERT_EQ(add(store, provider("{0000000C-0000-0000-0000-000000000000}"), ""), 0u);
    StoredSublayer transient = sublayer("{0000000A-0000-0000-0000-000000000000}", "");
    transient.persistent = false;
    ASSERT_EQ(add(store, transient, ""), 0u);
    StoredFilter f = filter();
    c.change(f);
    std::uint64_t id = 0;
    EXPECT_EQ(add(store, f, "", &id), c.status) << c.name;
    EXPECT_EQ(store.filters ? store.filters->size() : 0u, c.status == 0 ? 1u : 0u) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(id, store.filters->back().filterId) << c.name;
    }
  }
}

TEST(Rules, ProvidersAndSublayersRefusedAsTheEngineDoes) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(Store&)> add;
    std::uint32_t status;
  } cases[] = {
      {"provider twice", [](Store& s) { return add(s, provider(), ""); }, status::alreadyExists},
      {"provider in another letter case", [](Store& s) { return add(s, provider("{0000000f-000a-0000-0000-000000000000}"), ""); },
       status::alreadyExists},
      {"provider with the disabled flag", [](Store& s) {
         auto p = provider("{00000007-0000-0000-0000-000000000000}");
         p.disabled = true;
         return add(s, p, "");
       }, status::invalidFlags},
      {"provider without a name", [](Store& s) {
         auto p = provider("{00000007-0000-0000-0000-000000000000}");
         p.name.clear();
         return add(s, p, "");
       }, status::nullDisplayName},
      {"sublayer twice", [](Store& s) { return add(s, sublayer(), ""); }, status::alreadyExists},
      {"sublayer of a missing provider", [](Store& s) {
         return add(s, sublayer("{00000007-0000-0000-0000-000000000000}", "{00000009-0000-0000-0000-000000000000}"), "");
       }, status::providerNotFound},
      {"persistent sublayer of a provider of a dynamic session", [](Store& s) {
         EXPECT_EQ(add(s, provider("{00000008-0000-0000-0000-000000000000}"), "session"), 0u);
         return add(s, sublayer("{00000007-0000-0000-0000-000000000000}", "{00000008-0000-0000-0000-000000000000}"), "");
       }, status::lifetimeMismatch},
      {"sublayer without a name", [](Store& s) {
         auto l = sublayer("{00000007-0000-0000-0000-000000000000}");
         l.name.clear();
         return add(s, l, "");
       }, status::nullDisplayName},
  };
  for (const auto& c : cases) {
    Store store = guardStore();
    EXPECT_EQ(c.add(store), c.status) << c.name;
  }
}

TEST(Rules, DeletesRefusedAsTheEngineDoes) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(Store&)> remove;
    std::uint32_t status;
  } cases[] = {
      {"missing filter", [](Store& s) { return deleteFilter(s, sublayerKey, ""); }, status::filterNotFound},
      {"missing sublayer", [](Store& s) { return deleteSublayer(s, filterKey, ""); }, status::sublayerNotFound},
      {"missing provider", [](Store& s) { return deleteProvider(s, filterKey, ""); }, status::providerNotFound},
      {"sublayer holding a filter", [](Store& s) { return deleteSublayer(s, sublayerKey, ""); }, status::inUse},
      {"provider owning objects", [](Store& s) { return deleteProvider(s, providerKey, ""); }, status::inUse},
      {"a lasting filter from a dynamic session", [](Store& s) { return deleteFilter(s, filterKey, "mine"); },
       status::dynamicSessionInProgress},
      {"another dynamic session's filter", [](Store& s) {
         StoredFilter f = filter();
         f.id = "{00000004-0000-0000-0000-000000000000}", f.persistent = false;
         EXPECT_EQ(add(s, f, "theirs"), 0u);
         return deleteFilter(s, f.id, "mine");
       }, status::wrongSession},
      {"its own filter", [](Store& s) {
         StoredFilter f = filter();
         f.id = "{00000004-0000-0000-0000-000000000000}", f.persistent = false;
         EXPECT_EQ(add(s, f, "mine"), 0u);
         return deleteFilter(s, f.id, "mine");
       }, 0},
      {"a filter outside any dynamic session", [](Store& s) { return deleteFilter(s, filterKey, ""); }, 0},
  };
  for (const auto& c : cases) {
    Store store = guardStore();
    ASSERT_EQ(add(store, filter(), ""), 0u);
    EXPECT_EQ(c.remove(store), c.status) << c.name;
  }
}

// FWPM_SESSION_FLAG_DYNAMIC: every object a dynamic session added goes when the session closes; what
// other sessions added stays.
TEST(Rules, ADynamicSessionTakesItsObjectsAlongWhenItCloses) {
  char tmpl[] = "/tmp/simulated-bfe-rules-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string path = (dir / "store.json").string();
  auto lasting = Engine::open(path);
  ASSERT_TRUE(lasting);
  ASSERT_TRUE(lasting->add(provider()));
  {
    auto dynamic = Engine::open(path, true);
    ASSERT_TRUE(dynamic);
    StoredProvider own = provider("{00000004-0000-0000-0000-000000000000}");
    own.persistent = false;
    ASSERT_TRUE(dynamic->add(own));
    StoredSublayer layer = sublayer(sublayerKey, own.id);
    layer.persistent = false;
    ASSERT_TRUE(dynamic->add(layer));
    StoredFilter f = filter();
    f.persistent = false, f.provider = own.id;
    ASSERT_TRUE(dynamic->add(f));
    auto refused = dynamic->deleteProvider(providerKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "FwpmProviderDeleteByKey0 failed: the call is not allowed from within a dynamic session (0x8032000B)");
    auto moved = std::move(*dynamic);  // the session moves with its engine, and closes once
    EXPECT_EQ(lasting->enumFilters()->page(100).size(), 1u);
  }
  EXPECT_EQ(lasting->enumFilters()->page(100).size(), 0u);
  EXPECT_EQ(lasting->enumSublayers("")->page(100).size(), 0u);
  auto providers = lasting->enumProviders();
  auto left = providers->page(100);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, providerKey);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace filtering::simulated
