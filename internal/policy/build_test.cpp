#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "filtering/session.h"
#include "policy/keys.h"
#include "policy/set.h"
#include "policy/test_fixture.h"

namespace policy {
namespace {

using testing::Executables;
using testing::sampleConfig;

TEST(Guid, LowerCasesAndTakesTheFirstDigestBytes) {
  EXPECT_EQ(guid("abc").text(), "{BA7816BF-8F01-CFEA-4141-40DE5DAE2223}");
  EXPECT_EQ(guid("ABC"), guid("abc"));
  // Not ASCII only: Ä and Σ lower-case like a and σ do.
  EXPECT_EQ(guid("C:\\ÄPP\\ΣCLIENT.EXE"), guid("c:\\äpp\\σclient.exe"));
  EXPECT_NE(guid("C:\\App\\client.exe"), guid("C:/App/client.exe"));
}

TEST(KeyText, FilterKeyTextOfTheExample) {
  std::vector<filtering::Condition> conditions{
      {filtering::conditionAleAppId, filtering::Match::Equal,
       filtering::ConditionValue::appId("\\device\\harddiskvolume3\\app\\client.exe")},
      {filtering::conditionIpRemotePort, filtering::Match::Greater, filtering::ConditionValue::uint16(16991)}};
  EXPECT_EQ(filterKeyText("C:\\App\\client.exe", "C:\\App\\client.exe", "client block high ports", conditions),
            "qorvel/bfe/C:\\App\\client.exe/C:\\App\\client.exe/client block high ports/ALE_APP_ID/==/"
            "\\device\\harddiskvolume3\\app\\client.exe/IP_REMOTE_PORT/>/16991");
  conditions[1] = {filtering::conditionIpRemoteAddress, filtering::Match::NotEqual,
                   filtering::ConditionValue::address(0x7F000001)};
  EXPECT_TRUE(filterKeyText("c", "e", "r", conditions).ends_with("/IP_REMOTE_ADDRESS/!=/127.0.0.1"));
}

TEST(Build, RefusesInTheCheckOrderWithItsMessages) {
  Executables exe;
  const std::string slots = "one to ten matching broker slots required";
  const std::string range = "invalid local proxy port range";
  const std::string absolute = "absolute executable path required";
  const std::string missing = "executable missing";
  const std::string distinct = "distinct executable paths required";
  const std::string management = "invalid management IPv4 endpoint";
  const std::string upstream = "invalid upstream IPv4 endpoint";
  std::filesystem::create_directories(exe.dir() / "dir.exe");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;  // empty: accepted
  } cases[] = {
      {"no brokers", [](Config& c) { c.brokers.reset(); c.endpoints.reset(); }, slots},
      {"eleven brokers", [&](Config& c) { c = sampleConfig(exe, 11); }, slots},
      {"ten brokers", [&](Config& c) { c = sampleConfig(exe, 10); }, ""},
      {"one endpoint short", [](Config& c) { c.endpoints->pop_back(); }, slots},
      {"slot count before port range", [](Config& c) { c.endpoints->pop_back(); c.localPortBase = 1; }, slots},
      {"port base 1023", [](Config& c) { c.localPortBase = 1023; }, range},
      {"negative port base", [](Config& c) { c.localPortBase = -5; }, range},
      {"port base far above", [](Config& c) { c.localPortBase = std::int64_t{1} << 62; }, range},
      {"port base 1024", [](Config& c) { c.localPortBase = 1024; }, ""},
      {"65535 with two slots", [](Config& c) { c.localPortBase = 65535; }, range},
      {"65535 with one slot", [&](Config& c) { c = sampleConfig(exe, 1); c.localPortBase = 65535; }, ""},
      {"port range before executables", [](Config& c) { c.localPortBase = 80; c.client = "x"; }, range},
      {"relative client", [](Config& c) { c.client = "client.exe"; }, absolute},
      {"drive without separator", [](Config& c) { c.client = "C:client.exe"; }, absolute},
      {"no extension", [&](Config& c) { c.client = exe("client"); }, absolute},
      {".com", [&](Config& c) { c.client = exe("client.com"); }, absolute},
      {".EXE", [&](Config& c) { c.client = exe("CLIENT2.EXE"); }, ""},
      {"directory named .exe", [&](Config& c) { c.client = "/" + (exe.dir() / "dir.exe").string(); }, missing},
      {"missing file", [&](Config& c) { (*c.brokers)[1] = "/" + (exe.dir() / "gone.exe").string(); }, missing},
      {"broker twice", [](Config& c) { (*c.brokers)[1] = (*c.brokers)[0]; }, distinct},
      {"broker differing in letter case", [&](Config& c) { (*c.brokers)[1] = exe("BROKER-1.exe"); }, distinct},
      {"broker written with . and //",
       [&](Config& c) { (*c.brokers)[1] = "/" + exe.dir().string() + "/.//broker-1.exe"; }, distinct},
      {"client as broker", [](Config& c) { (*c.brokers)[0] = c.client; }, distinct},
      {"client as management", [](Config& c) { c.control->executable = c.client; }, distinct},
      {"empty management executable", [](Config& c) { c.control->executable = ""; }, absolute},
      {"executables before endpoints", [](Config& c) { c.control->ip = "::1"; c.client = "x.exe"; }, absolute},
      {"management ::1", [](Config& c) { c.control->ip = "::1"; }, management},
      {"management mapped", [](Config& c) { c.control->ip = "::ffff:127.0.0.1"; }, management},
      {"management leading zero", [](Config& c) { c.control->ip = "010.0.0.1"; }, management},
      {"management three parts", [](Config& c) { c.control->ip = "1.2.3"; }, management},
      {"management 256", [](Config& c) { c.control->ip = "1.2.3.256"; }, management},
      {"management port 0", [](Config& c) { c.control->port = 0; }, management},
      {"management port 65536", [](Config& c) { c.control->port = 65536; }, management},
      {"management before upstream", [](Config& c) { c.control->port = 0; (*c.endpoints)[0]->port = 0; },
       management},
      {"upstream ::1", [](Config& c) { (*c.endpoints)[0]->ip = "::1"; }, upstream},
      {"upstream with zone", [](Config& c) { (*c.endpoints)[0]->ip = "127.0.0.1%eth0"; }, upstream},
      {"upstream port 65536", [](Config& c) { (*c.endpoints)[0]->port = 65536; }, upstream},
      {"upstream port 0", [](Config& c) { (*c.endpoints)[0]->port = 0; }, upstream},
      // A NUL ends a name at the system's interface: what follows it must not be dropped unseen.
      {"client with a NUL after an existing file", [&](Config& c) { c.client = exe("client.exe") + nul + ".exe"; },
       missing},
      {"broker with a NUL after an existing file",
       [&](Config& c) { (*c.brokers)[1] = exe("broker-2.exe") + nul + "\\x.exe"; }, missing},
      {"management executable with a NUL",
       [&](Config& c) { c.control->executable = exe("control.exe") + nul + ".exe"; }, missing},
      {"management ip with a NUL", [&](Config& c) { c.control->ip = "10.1.2.3" + nul + "junk"; }, management},
      {"upstream ip with a NUL", [&](Config& c) { (*c.endpoints)[0]->ip = "127.0.0.1" + nul; }, upstream},
  };
  for (const auto& c : cases) {
    Config config = sampleConfig(exe, 2, 0, true);
    c.change(config);
    auto set = Build(config);
    if (c.message.empty()) {
      EXPECT_TRUE(set) << c.name << ": " << set.error().text();
    } else {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error().text(), c.message) << c.name;
    }
  }
}

TEST(Build, FortyNineFiltersInTableOrder) {
  Executables exe;
  auto set = Build(sampleConfig(exe, 10, 0, true));
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->Rules.size(), 49u);
  std::vector<std::string> names;
  for (const auto& f : set->Rules) names.push_back(f.Name);
  std::vector<std::string> expected{"client block non-loopback", "client block low ports", "client block high ports",
                                    "client block UDP",          "client block IPv6",      "management block other IPs",
                                    "management block other ports", "management block UDP", "management block IPv6"};
  for (int slot = 0; slot < 10; ++slot) {
    for (const char* n : {"broker block other IPs", "broker block other ports", "broker block UDP", "broker block IPv6"}) {
      expected.push_back(n);
    }
  }
  EXPECT_EQ(names, expected);

  const auto& high = set->Rules[2];
  ASSERT_EQ(high.Conditions.size(), 2u);
  EXPECT_EQ(high.Conditions[1].Value, filtering::ConditionValue::uint16(16991 + 9));
  EXPECT_EQ(high.Conditions[1].Op, filtering::Match::Greater);
  EXPECT_EQ(set->Rules[5].Conditions[1].Value, filtering::ConditionValue::address(0x0A010203));
  EXPECT_EQ(set->Rules[4].Conditions.size(), 1u);  // IPv6 rows have no own condition
  EXPECT_EQ(set->Rules[4].Layer, filtering::layerAleAuthConnectV6);
  for (const auto& f : set->Rules) {
    EXPECT_EQ(f.Provider, set->Provider.ID);
    EXPECT_EQ(f.Sublayer, set->Sublayer.ID);
    EXPECT_TRUE(f.HardAction && f.Persistent && !f.PermitIfMissing && !f.BootTime && !f.Disabled);
    EXPECT_EQ(f.Weight, 100u);
    EXPECT_EQ(f.Action, filtering::actionBlock);
    EXPECT_EQ(f.Conditions[0].Field, filtering::conditionAleAppId);
  }
  // Every key differs, and the first filter's first condition is the client's identifier.
  std::set<filtering::Guid> keys;
  for (const auto& f : set->Rules) keys.insert(f.ID);
  EXPECT_EQ(keys.size(), 49u);
  EXPECT_EQ(set->Rules[0].Conditions[0].Value.text, *filtering::appIdFromFileName(exe("client.exe")));
}

TEST(Build, InactiveSlotsAndTheDefaultPortBase) {
  Executables exe;
  auto set = Build(sampleConfig(exe, 1, 1));
  ASSERT_TRUE(set) << set.error().text();
  std::vector<std::string> names;
  for (const auto& f : set->Rules) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"client block non-loopback", "client block low ports",
                                             "client block high ports", "client block UDP", "client block IPv6",
                                             "broker block other IPs", "broker block other ports", "broker block UDP",
                                             "broker block IPv6", "inactive broker block IPv4", "broker block IPv6"}));
  EXPECT_EQ(set->Rules[1].Conditions[1].Value, filtering::ConditionValue::uint16(16991));
  EXPECT_EQ(set->Rules[2].Conditions[1].Value, filtering::ConditionValue::uint16(16992));
  EXPECT_EQ(set->Sublayer.Weight, 60000);
  EXPECT_EQ(set->Provider.Name, "Velmora network guard");
  EXPECT_EQ(set->Provider.ServiceName, "BFE");
  EXPECT_EQ(set->Sublayer.Name, "Velmora deny bypass");
}

TEST(Build, KeysFollowTheClientText) {
  Executables exe;
  Config config = sampleConfig(exe, 1);
  auto first = Build(config);
  auto again = Build(config);
  ASSERT_TRUE(first && again);
  for (std::size_t i = 0; i < first->Rules.size(); ++i) EXPECT_EQ(first->Rules[i].ID, again->Rules[i].ID);
  EXPECT_EQ(first->Provider.ID, guid("qorvel/provider/bfe/" + config.client));
  EXPECT_EQ(first->Sublayer.ID, guid("qorvel/sublayer/bfe/" + config.client));
  EXPECT_EQ(first->LegacyProvider, guid("qorvel/provider/" + config.client));
  EXPECT_EQ(first->LegacySublayer, guid("qorvel/sublayer/" + config.client));

  // The same client in capitals (another file on this host): the same provider, sublayer and legacy keys.
  config.client = exe("CLIENT.EXE");
  auto upper = Build(config);
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(upper->Provider.ID, first->Provider.ID);
  EXPECT_EQ(upper->Sublayer.ID, first->Sublayer.ID);
  EXPECT_EQ(upper->LegacyProvider, first->LegacyProvider);
  // Another separator makes another text, so other keys.
  config.client = "/" + exe.dir().string() + "//client.exe";
  auto separators = Build(config);
  ASSERT_TRUE(separators) << separators.error().text();
  EXPECT_NE(separators->Provider.ID, first->Provider.ID);
}

}  // namespace
}  // namespace policy
