// Install, Verify and Remove against the simulated engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <thread>

#include "filtering/simulated/store.h"
#include "platform/files.h"
#include "policy/install.h"
#include "policy/json_forms.h"
#include "policy/test_fixture.h"

namespace policy {
namespace {

using filtering::Filter;
using filtering::simulated::Store;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = (exe_.dir() / "store.json").string();
    ::setenv("SIMULATED_BFE_STORE", store_.c_str(), 1);
    auto set = Build(testing::sampleConfig(exe_, 1, 1, true));
    ASSERT_TRUE(set) << set.error().text();
    set_ = *set;
    auto session = filtering::Session::open("test");
    ASSERT_TRUE(session) << session.error().text();
    session_.emplace(std::move(*session));
  }
  void TearDown() override { ::unsetenv("SIMULATED_BFE_STORE"); }

  filtering::Session& session() { return *session_; }
  std::vector<Filter> filters() { return session().filters().value(); }

  // Edits the store as a person or another program would.
  void editStore(const std::function<void(Store&)>& edit) {
    Store store;
    ASSERT_TRUE(jsonconv::decode(platform::readFile(store_, std::size_t{1} << 28).value(), store));
    edit(store);
    ASSERT_TRUE(platform::writePrivateFile(store_, jsonconv::encode(store)));
  }
  std::string storeBytes() { return platform::readFile(store_, std::size_t{1} << 28).value(); }

  // The legacy provider with its sublayer and one block filter, as an older guard left them.
  void plantLegacy() {
    ASSERT_TRUE(session().add(filtering::Provider{set_.LegacyProvider, "legacy", "", true, std::nullopt, "", false}));
    ASSERT_TRUE(session().add(
        filtering::Sublayer{set_.LegacySublayer, "legacy", "", true, set_.LegacyProvider, std::nullopt, 60000}));
    Filter legacy = foreignFilter(9, set_.LegacySublayer, filtering::actionBlock);
    legacy.Provider = set_.LegacyProvider;
    legacy.HardAction = true;
    ASSERT_TRUE(session().add(legacy));
  }

  Filter foreignFilter(std::uint32_t n, const Guid& sublayer, std::uint32_t action) {
    Filter f;
    f.ID = Guid{n, 0, 0, {}};
    f.Name = "foreign";
    f.Layer = filtering::layerAleAuthConnectV4;
    f.Sublayer = sublayer;
    f.Action = action;
    f.Persistent = true;
    return f;
  }

  testing::Executables exe_;
  std::string store_;
  Set set_;
  std::optional<filtering::Session> session_;
};

TEST_F(Engine, FreshInstallAddsEverythingInOrderAndASecondChangesNothing) {
  ASSERT_TRUE(Install(session(), set_));
  auto providers = session().providers().value();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0], set_.Provider);
  auto sublayers = session().sublayers().value();
  ASSERT_EQ(sublayers.size(), 1u);
  EXPECT_EQ(sublayers[0], set_.Sublayer);
  auto installed = filters();
  ASSERT_EQ(installed.size(), set_.Rules.size());
  for (std::size_t i = 0; i < installed.size(); ++i) {
    auto expected = set_.Rules[i];
    expected.KernelID = installed[i].KernelID;
    EXPECT_EQ(installed[i], expected) << i;
  }
  EXPECT_TRUE(Verify(session(), set_));

  auto before = storeBytes();
  ASSERT_TRUE(Install(session(), set_));
  EXPECT_EQ(storeBytes(), before);
}

TEST_F(Engine, SublayerWeightIsTheLowestFreeAtOrAbove60000) {
  ASSERT_TRUE(session().add(filtering::Provider{Guid{7, 0, 0, {}}, "other", "", true, std::nullopt, "", false}));
  for (std::uint16_t w : {60000, 60001, 60003}) {
    ASSERT_TRUE(session().add(filtering::Sublayer{Guid{w, 0, 0, {}}, "other", "", true, {}, std::nullopt, w}));
  }
  ASSERT_TRUE(Install(session(), set_));
  auto guard = session().sublayersOf(set_.Provider.ID).value();
  ASSERT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard[0].Weight, 60002);
  EXPECT_TRUE(Verify(session(), set_));
}

TEST_F(Engine, EveryWeightTakenFailsAfterTheProviderWasAdded) {
  editStore([](Store& store) {
    store.sublayers.emplace();
    for (std::uint32_t w = 60000; w <= 65535; ++w) {
      store.sublayers->push_back({Guid{w, 0, 0, {}}.text(), "s", "", true, "", "", static_cast<std::uint16_t>(w), ""});
    }
  });
  auto installed = Install(session(), set_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "no free network guard sublayer priority at or above minimum");
  EXPECT_EQ(session().providers().value().size(), 1u);
  EXPECT_TRUE(filters().empty());
}

TEST_F(Engine, StaleGuardFiltersAreDeletedByInstallOnly) {
  ASSERT_TRUE(Install(session(), set_));
  Filter stale = set_.Rules[0];
  stale.ID = Guid{0x5EA1E, 0, 0, {}};
  ASSERT_TRUE(session().add(stale));
  EXPECT_TRUE(Verify(session(), set_));
  ASSERT_TRUE(Install(session(), set_));
  EXPECT_EQ(filters().size(), set_.Rules.size());
}

TEST_F(Engine, ChangedDisabledAndDeletedFilters) {
  const Filter& low = set_.Rules[1];  // "client block low ports"
  struct Case {
    const char* name;
    std::function<void(filtering::simulated::StoredFilter&)> change;
  } cases[] = {
      {"changed condition", [](auto& f) { f.conditions->back().number = 17000; }},
      {"disabled", [](auto& f) { f.disabled = true; }},
      {"renamed", [](auto& f) { f.name = "another name"; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Remove(session(), set_));
    ASSERT_TRUE(Install(session(), set_)) << c.name;
    editStore([&](Store& store) {
      for (auto& f : *store.filters) {
        if (f.id == low.ID.text()) c.change(f);
      }
    });
    auto installed = filters()[1];
    if (std::string(c.name) == "renamed") {
      EXPECT_TRUE(Verify(session(), set_)) << c.name;
      EXPECT_TRUE(Install(session(), set_)) << c.name;
      continue;
    }
    auto verified = Verify(session(), set_);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().text(), "network guard rule differs: client block low ports; expected=" +
                                           jsonForm(low) + "; actual=" + jsonForm(installed))
        << c.name;
    auto again = Install(session(), set_);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().text(), "existing rule mismatch; refusing unsafe replacement") << c.name;
  }

  ASSERT_TRUE(Remove(session(), set_));
  ASSERT_TRUE(Install(session(), set_));
  ASSERT_TRUE(session().deleteFilter(set_.Rules[3].ID));
  auto verified = Verify(session(), set_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "network guard rule missing: client block UDP");
  EXPECT_TRUE(Install(session(), set_));  // puts it back
}

TEST_F(Engine, OnlyHardBlocksMayLieInTheGuardSublayer) {
  ASSERT_TRUE(Install(session(), set_));
  ASSERT_TRUE(session().add(foreignFilter(1, Guid{}, filtering::actionPermit)));  // elsewhere: fine
  EXPECT_TRUE(Verify(session(), set_));
  Filter stale = set_.Rules[0];
  stale.ID = Guid{0x5EA1E, 0, 0, {}};
  ASSERT_TRUE(session().add(stale));
  ASSERT_TRUE(session().add(foreignFilter(2, set_.Sublayer.ID, filtering::actionPermit)));
  for (int round = 0; round < 2; ++round) {
    auto result = round == 0 ? Verify(session(), set_) : Install(session(), set_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "network guard sublayer contains an unexpected action");
  }
  EXPECT_EQ(filters().size(), set_.Rules.size() + 3);  // the stale guard filter stays
  // A block without the hard-action flag is refused as well.
  ASSERT_TRUE(session().deleteFilter(Guid{2, 0, 0, {}}));
  auto soft = foreignFilter(3, set_.Sublayer.ID, filtering::actionBlock);
  ASSERT_TRUE(session().add(soft));
  EXPECT_EQ(Verify(session(), set_).error().text(), "network guard sublayer contains an unexpected action");
  // And it keeps the guard from being removed: its sublayer is in use.
  auto removed = Remove(session(), set_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "FwpmSubLayerDeleteByKey0 failed: in use (0x8032000A)");
}

TEST_F(Engine, ProviderAndSublayerProblems) {
  using filtering::simulated::StoredProvider;
  using filtering::simulated::StoredSublayer;
  const std::string provider = "network guard provider unavailable";
  const std::string sublayer = "network guard sublayer differs";
  struct Case {
    const char* name;
    std::function<void(StoredProvider&, StoredSublayer&)> change;
    std::string message;  // empty: Verify passes; sublayer: the message names both forms
  } cases[] = {
      {"not persistent", [](auto& p, auto&) { p.persistent = false; }, provider},
      {"disabled", [](auto& p, auto&) { p.disabled = true; }, provider},
      {"another service name", [](auto& p, auto&) { p.serviceName = "MpsSvc"; }, provider},
      {"no service name", [](auto& p, auto&) { p.serviceName.clear(); }, provider},
      {"renamed provider", [](auto& p, auto&) { p.name = "another name"; }, ""},
      {"sublayer not persistent", [](auto&, auto& s) { s.persistent = false; }, sublayer},
      {"sublayer below 60000", [](auto&, auto& s) { s.weight = 59999; }, sublayer},
      {"sublayer at 65535", [](auto&, auto& s) { s.weight = 65535; }, ""},
      {"renamed sublayer", [](auto&, auto& s) { s.name = "another name"; }, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Remove(session(), set_));
    ASSERT_TRUE(Install(session(), set_)) << c.name;
    editStore([&](Store& store) { c.change(store.providers->front(), store.sublayers->front()); });
    auto verified = Verify(session(), set_);
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
    } else if (c.message == sublayer) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().text(), sublayer + ": expected=" + jsonForm(set_.Sublayer) +
                                             "; actual=" + jsonForm(session().sublayersOf(set_.Provider.ID).value()))
          << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().text(), c.message) << c.name;
    }
  }
}

// An existing guard provider is left as it is; when it is unusable, Install fails at its first Verify
// and deletes nothing: neither stale guard filters nor the legacy provider.
TEST_F(Engine, InstallOverAnUnusableProviderFailsAndDeletesNothing) {
  ASSERT_TRUE(Install(session(), set_));
  Filter stale = set_.Rules[0];
  stale.ID = Guid{0x5EA1E, 0, 0, {}};
  ASSERT_TRUE(session().add(stale));
  plantLegacy();
  editStore([](Store& store) { store.providers->front().persistent = false; });
  auto before = storeBytes();
  auto installed = Install(session(), set_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "network guard provider unavailable");
  EXPECT_EQ(storeBytes(), before);
}

// Remove's second step alone: no guard provider, a legacy installation, and another provider's filter.
TEST_F(Engine, RemoveTakesALegacyInstallationAwayOnItsOwn) {
  plantLegacy();
  ASSERT_TRUE(session().add(foreignFilter(1, Guid{}, filtering::actionPermit)));
  ASSERT_TRUE(Remove(session(), set_));
  EXPECT_TRUE(session().providers().value().empty());
  EXPECT_TRUE(session().sublayers().value().empty());
  ASSERT_EQ(filters().size(), 1u);
  EXPECT_EQ(filters()[0].Name, "foreign");
}

// Remove stops at the first failure: the guard sublayer is in use, so the legacy provider stays.
TEST_F(Engine, RemoveStopsAtTheFirstFailure) {
  ASSERT_TRUE(Install(session(), set_));
  plantLegacy();
  ASSERT_TRUE(session().add(foreignFilter(2, set_.Sublayer.ID, filtering::actionPermit)));
  auto removed = Remove(session(), set_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "FwpmSubLayerDeleteByKey0 failed: in use (0x8032000A)");
  auto providers = session().providers().value();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[1].ID, set_.LegacyProvider);
  auto left = filters();
  ASSERT_EQ(left.size(), 2u);  // the legacy filter and the foreign one; the guard's own are gone
  EXPECT_EQ(left[0].Provider, set_.LegacyProvider);
}

// A machine's other providers hold filters whose conditions take forms the guard never writes.
TEST_F(Engine, VerifyAndInstallPassBesideForeignValueForms) {
  using filtering::simulated::StoredCondition;
  using filtering::simulated::StoredFilter;
  editStore([](Store& store) {
    store.filters.emplace();
    for (std::uint32_t type : {258u, 256u, 14u, 0u}) {
      StoredFilter f;
      f.id = Guid{0xF0 + type, 0, 0, {}}.text();
      f.layer = filtering::layerAleAuthConnectV4.text();
      f.action = filtering::actionPermit;
      f.conditions = {StoredCondition{filtering::conditionIpRemotePort.text(), 5, "opaque", type, "a foreign value"}};
      store.filters->push_back(f);
    }
  });
  ASSERT_TRUE(Install(session(), set_));
  EXPECT_TRUE(Verify(session(), set_));
  EXPECT_TRUE(Install(session(), set_));
  EXPECT_EQ(filters().size(), set_.Rules.size() + 4);
  ASSERT_TRUE(Remove(session(), set_));
  EXPECT_EQ(filters().size(), 4u);
}

// An add that meets an existing key reads again what is there: an object of another provider under a
// guard key does not serve.
TEST_F(Engine, AnExistingKeyOfAnotherProviderIsRefused) {
  Filter taken = set_.Rules[2];
  taken.Provider = Guid{};
  taken.Sublayer = Guid{};
  ASSERT_TRUE(session().add(taken));
  auto installed = Install(session(), set_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "existing rule mismatch; refusing unsafe replacement");
  ASSERT_TRUE(Remove(session(), set_));
  ASSERT_TRUE(session().deleteFilter(taken.ID));

  ASSERT_TRUE(session().add(filtering::Provider{Guid{7, 0, 0, {}}, "other", "", true, std::nullopt, "", false}));
  ASSERT_TRUE(session().add(filtering::Sublayer{set_.Sublayer.ID, "other", "", true, Guid{7, 0, 0, {}}, std::nullopt,
                                                61000}));
  installed = Install(session(), set_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "FwpmSubLayerAdd0 failed: already exists (0x80320009)");
}

// Installs in sessions side by side (as two guard processes are): each meets the other's objects, and
// both succeed with one provider, one sublayer and every filter once.
TEST_F(Engine, InstallsAtOnceBothSucceed) {
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(Remove(session(), set_));
    native::Result<void> results[2];
    std::vector<std::thread> installers;
    for (int i = 0; i < 2; ++i) {
      installers.emplace_back([&, i] {
        auto own = filtering::Session::open("installer");
        results[i] = own ? Install(*own, set_) : native::Result<void>(std::unexpected(own.error()));
      });
    }
    for (auto& t : installers) t.join();
    for (const auto& result : results) EXPECT_TRUE(result) << round << ": " << result.error().text();
    EXPECT_EQ(session().providers().value().size(), 1u);
    EXPECT_EQ(session().sublayers().value().size(), 1u);
    EXPECT_EQ(filters().size(), set_.Rules.size());
    EXPECT_TRUE(Verify(session(), set_));
  }
}

TEST_F(Engine, SublayerDiffersWithNoSublayersNamesNull) {
  ASSERT_TRUE(session().add(set_.Provider));
  auto verified = Verify(session(), set_);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().text().ends_with("; actual=null")) << verified.error().text();
  auto g = set_.Sublayer.ID;
  auto p = set_.Provider.ID;
  auto guidForm = [](const Guid& k) {
    std::string out = "{\"Data1\":" + std::to_string(k.data1) + ",\"Data2\":" + std::to_string(k.data2) +
                      ",\"Data3\":" + std::to_string(k.data3) + ",\"Data4\":[";
    for (std::size_t i = 0; i < 8; ++i) out += (i ? "," : "") + std::to_string(k.data4[i]);
    return out + "]}";
  };
  EXPECT_EQ(jsonForm(set_.Sublayer), "{\"ID\":" + guidForm(g) +
                                         ",\"Name\":\"Velmora deny bypass\",\"Description\":\"\",\"Persistent\":true,"
                                         "\"Provider\":" + guidForm(p) + ",\"ProviderData\":null,\"Weight\":60000}");
}

TEST_F(Engine, FilterJsonForm) {
  const Filter& f = set_.Rules[0];
  std::string text = jsonForm(f);
  EXPECT_TRUE(text.starts_with("{\"ID\":{\"Data1\":" + std::to_string(f.ID.data1) + ",")) << text;
  auto appId = f.Conditions[0].Value.text;
  std::string escaped;
  for (char c : appId) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(text.find(",\"KernelID\":0,\"Name\":\"client block non-loopback\",\"Description\":\"\",\"Layer\":"
                      "{\"Data1\":3280820177,\"Data2\":1447,\"Data3\":19507,\"Data4\":[144,79,127,188,238,230,14,130]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Conditions\":[{\"Field\":{\"Data1\":3616415367,\"Data2\":34372,\"Data3\":20133,"
                      "\"Data4\":[148,55,216,9,236,239,201,113]},\"Op\":0,\"Value\":\"" + escaped + "\"},"
                      "{\"Field\":{\"Data1\":2989862554,\"Data2\":7524,\"Data3\":18872,"
                      "\"Data4\":[164,76,95,243,217,9,80,69]},\"Op\":10,\"Value\":\"127.0.0.1\"}],"
                      "\"Action\":4097,\"Callout\":{\"Data1\":0,\"Data2\":0,\"Data3\":0,\"Data4\":[0,0,0,0,0,0,0,0]},"
                      "\"PermitIfMissing\":false,\"HardAction\":true,\"Persistent\":true,\"BootTime\":false,"
                      "\"Provider\":"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(",\"ProviderData\":null,\"Disabled\":false}")) << text;
  EXPECT_NE(jsonForm(set_.Rules[3]).find("\"Op\":10,\"Value\":6}"), std::string::npos);
  Filter bare;
  EXPECT_NE(jsonForm(bare).find("\"Conditions\":null"), std::string::npos);
}

TEST_F(Engine, InstallRemovesTheLegacyProvider) {
  plantLegacy();
  ASSERT_TRUE(Install(session(), set_));
  EXPECT_EQ(session().providers().value().size(), 1u);
  EXPECT_EQ(session().sublayers().value().size(), 1u);
  EXPECT_EQ(filters().size(), set_.Rules.size());
  EXPECT_EQ(session().sublayers().value()[0].Weight, 60001);  // the legacy sublayer held 60000 meanwhile
}

TEST_F(Engine, RemoveTakesOnlyTheGuardAway) {
  auto empty = storeBytes();
  ASSERT_TRUE(Remove(session(), set_));
  EXPECT_EQ(storeBytes(), empty);

  ASSERT_TRUE(Install(session(), set_));
  ASSERT_TRUE(session().add(foreignFilter(1, Guid{}, filtering::actionPermit)));
  ASSERT_TRUE(Remove(session(), set_));
  EXPECT_TRUE(session().providers().value().empty());
  EXPECT_TRUE(session().sublayers().value().empty());
  ASSERT_EQ(filters().size(), 1u);
  EXPECT_EQ(filters()[0].Name, "foreign");
}

}  // namespace
}  // namespace policy
