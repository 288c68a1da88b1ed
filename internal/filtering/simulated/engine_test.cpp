// The simulated engine through filtering::Session, as the guard uses it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "filtering/session.h"
#include "filtering/status.h"
#include "platform/files.h"

namespace filtering {
namespace {

class SimulatedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/simulated-bfe-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = (dir_ / "engine" / "store.json").string();
    ::setenv("SIMULATED_BFE_STORE", store_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SIMULATED_BFE_STORE");
    std::filesystem::remove_all(dir_);
  }
  Session open() {
    auto session = Session::open("test");
    EXPECT_TRUE(session) << session.error().text();
    return std::move(*session);
  }
  static Guid key(std::uint32_t n) { return Guid{n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

  std::filesystem::path dir_;
  std::string store_;
};

Provider provider(Guid id) { return Provider{id, "p", "", true, std::nullopt, "BFE", false}; }
Sublayer sublayer(Guid id, Guid owner, std::uint16_t weight) {
  return Sublayer{id, "s", "", true, owner, std::nullopt, weight};
}
Filter filter(Guid id, Guid owner, Guid sub) {
  Filter f;
  f.ID = id;
  f.Name = "f";
  f.Layer = layerAleAuthConnectV4;
  f.Sublayer = sub;
  f.Provider = owner;
  f.Weight = 100;
  f.Action = actionBlock;
  f.HardAction = f.Persistent = true;
  return f;
}

TEST_F(SimulatedEngine, RecordsComeBackInEngineOrderWithEveryConditionKind) {
  auto session = open();
  ASSERT_TRUE(session.add(provider(key(1))));
  ASSERT_TRUE(session.add(sublayer(key(2), key(1), 60000)));
  Filter f = filter(key(3), key(1), key(2));
  f.Conditions = {{conditionAleAppId, Match::Equal, ConditionValue::appId("\\device\\x\\client.exe")},
                  {conditionIpRemoteAddress, Match::NotEqual, ConditionValue::address(0x7F000001)},
                  {conditionIpRemotePort, Match::Greater, ConditionValue::uint16(16991)},
                  {conditionIpProtocol, Match::NotEqual, ConditionValue::uint8(6)}};
  ASSERT_TRUE(session.add(f));
  ASSERT_TRUE(session.add(filter(key(0), Guid{}, Guid{})));

  auto filters = open().filters();  // another session sees what the first one added
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  f.KernelID = (*filters)[0].KernelID;
  EXPECT_EQ((*filters)[0], f);
  EXPECT_EQ((*filters)[1].ID, key(0));
  EXPECT_NE((*filters)[0].KernelID, (*filters)[1].KernelID);
  EXPECT_EQ(session.providers()->front(), provider(key(1)));
  EXPECT_EQ(session.sublayersOf(key(1))->size(), 1u);
  EXPECT_TRUE(session.sublayersOf(key(9))->empty());
}

TEST_F(SimulatedEngine, FailsAsTheEngineDoes) {
  auto session = open();
  ASSERT_TRUE(session.add(provider(key(1))));
  ASSERT_TRUE(session.add(sublayer(key(2), key(1), 60000)));
  ASSERT_TRUE(session.add(filter(key(3), key(1), key(2))));
  struct Case {
    const char* name;
    native::Result<void> result;
    const char* text;
  } cases[] = {
      {"provider twice", session.add(provider(key(1))), "FwpmProviderAdd0 failed: already exists (0x80320009)"},
      {"filter twice", session.add(filter(key(3), key(1), key(2))),
       "FwpmFilterAdd0 failed: already exists (0x80320009)"},
      {"filter of a missing provider", session.add(filter(key(4), key(9), key(2))),
       "FwpmFilterAdd0 failed: provider not found (0x80320005)"},
      {"filter in a missing sublayer", session.add(filter(key(4), key(1), key(9))),
       "FwpmFilterAdd0 failed: sublayer not found (0x80320007)"},
      {"missing filter", session.deleteFilter(key(9)), "FwpmFilterDeleteByKey0 failed: filter not found (0x80320003)"},
      {"sublayer holding a filter", session.deleteSublayer(key(2)),
       "FwpmSubLayerDeleteByKey0 failed: in use (0x8032000A)"},
      {"provider owning objects", session.deleteProvider(key(1)),
       "FwpmProviderDeleteByKey0 failed: in use (0x8032000A)"},
      {"missing provider", session.deleteProvider(key(9)),
       "FwpmProviderDeleteByKey0 failed: provider not found (0x80320005)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  EXPECT_TRUE(session.deleteFilter(key(3)));
  EXPECT_TRUE(session.deleteSublayer(key(2)));
  EXPECT_TRUE(session.deleteProvider(key(1)));
  EXPECT_TRUE(session.providers()->empty());
}

TEST_F(SimulatedEngine, EnumerationWalksEveryPage) {
  auto session = open();
  for (std::uint32_t i = 0; i < 250; ++i) ASSERT_TRUE(session.add(filter(key(i), Guid{}, Guid{})));
  std::uint32_t seen = 0;
  auto walked = session.forEachFilter([&](const Filter& f) -> native::Result<void> {
    EXPECT_EQ(f.ID, key(seen++));
    return {};
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(seen, 250u);
  // The callback's error ends the walk.
  int visits = 0;
  auto stopped = session.forEachFilter([&](const Filter&) -> native::Result<void> {
    ++visits;
    return native::fail("enough");
  });
  EXPECT_EQ(stopped.error().text(), "enough");
  EXPECT_EQ(visits, 1);
}

TEST_F(SimulatedEngine, OpeningFailsWhenTheStoreCannotBeWritten) {
  auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  ::setenv("SIMULATED_BFE_STORE", (blocker / "store.json").c_str(), 1);
  auto session = Session::open("test");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().text().starts_with("FwpmEngineOpen0 failed: access denied (0x00000005)"))
      << session.error().text();
}

TEST_F(SimulatedEngine, AnUndecodableObjectFailsTheEnumeration) {
  auto session = open();
  std::ofstream(store_) << R"({"filters":[{"id":"{00000001-0001-0002-0304-05060708090A}","conditions":[)"
                           R"({"field":"{D78E1E87-8644-4EA5-9437-D809ECEFC971}","type":"uint64","number":1}]}]})";
  auto filters = session.filters();
  ASSERT_FALSE(filters);
  EXPECT_TRUE(filters.error().text().starts_with("FwpmFilterEnum0 failed: invalid data")) << filters.error().text();
}

// Other providers' filters carry values of forms the guard never writes; the store holds them as opaque
// values that keep the engine's type number, as the Windows binding reads them.
TEST_F(SimulatedEngine, ConditionValuesOfOtherFormsAreOpaque) {
  auto session = open();
  std::ofstream(store_) << R"({"filters":[{"id":"{00000001-0001-0002-0304-05060708090A}","layer":")"
                           R"({C38D57D1-05A7-4C33-904F-7FBCEEE60E82}","action":4098,"conditions":[)"
                           R"({"field":"{C35A604D-D22B-4E1A-91B4-68F674EE674B}","match":5,"type":"opaque",)"
                           R"("number":258,"text":"80-443"},)"
                           R"({"field":"{B235AE9A-1D64-49B8-A44C-5FF3D9095045}","match":0,"type":"opaque","number":256},)"
                           R"({"field":"{D78E1E87-8644-4EA5-9437-D809ECEFC971}","match":0,"type":"opaque","number":14},)"
                           R"({"field":"{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}","match":0,"type":"opaque","number":0}]}]})";
  auto filters = session.filters();
  ASSERT_TRUE(filters) << filters.error().text();
  ASSERT_EQ(filters->size(), 1u);
  const auto& conditions = filters->front().Conditions;
  ASSERT_EQ(conditions.size(), 4u);
  EXPECT_EQ(conditions[0].Op, Match::Range);
  EXPECT_EQ(conditions[0].Value, ConditionValue::opaque(258));
  EXPECT_EQ(conditions[1].Value, ConditionValue::opaque(256));
  EXPECT_EQ(conditions[2].Value, ConditionValue::opaque(14));
  EXPECT_EQ(conditions[3].Value, ConditionValue{});  // FWP_EMPTY
  for (const auto& guardForm : {ConditionValue::uint16(258), ConditionValue::address(256), ConditionValue::uint8(14),
                                ConditionValue::appId("engine type 14")}) {
    EXPECT_NE(conditions[0].Value, guardForm);
    EXPECT_NE(conditions[2].Value, guardForm);
  }
  // A change of the store by another call keeps them as they were written, the description included.
  ASSERT_TRUE(session.add(provider(key(1))));
  std::ifstream in(store_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("type":"opaque","number":258,"text":"80-443")"), std::string::npos) << text;
  // A filter added with an opaque value reads back the same.
  Filter withOpaque = filter(key(2), Guid{}, Guid{});
  withOpaque.Conditions = {{conditionIpRemotePort, Match::Range, ConditionValue::opaque(258)}};
  ASSERT_TRUE(session.add(withOpaque));
  EXPECT_EQ(session.filters()->back().Conditions, withOpaque.Conditions);
}

// The lock file stands for the engine service's run: a session of a run that ended fails every call as
// one that lost its connection does, and a new session works once the service runs again.
TEST_F(SimulatedEngine, ASessionOfAnEndedServiceRunFailsAsDisconnected) {
  auto before = open();
  ASSERT_TRUE(before.add(provider(key(1))));
  const std::string unavailable = "RPC server unavailable (0x000006BA)";
  auto disconnected = [&](const native::Result<void>& r) {
    return !r && r.error().text().find(unavailable) != std::string::npos && connectionLost(r.error());
  };

  // Stopped: neither the old session nor a new one reaches the engine.
  std::ofstream(store_ + ".stopped") << "";
  std::filesystem::remove(store_ + ".lock");
  EXPECT_TRUE(disconnected(before.forEachProvider([](const Provider&) -> native::Result<void> { return {}; })));
  EXPECT_TRUE(disconnected(before.add(provider(key(2)))));
  auto whileStopped = Session::open("test");
  ASSERT_FALSE(whileStopped);
  EXPECT_TRUE(whileStopped.error().text().starts_with("FwpmEngineOpen0 failed: " + unavailable));
  EXPECT_TRUE(connectionLost(whileStopped.error()));

  // Started again: a new session sees what the store holds; the old one stays broken.
  std::filesystem::remove(store_ + ".stopped");
  auto after = open();
  ASSERT_EQ(after.providers()->size(), 1u);
  EXPECT_TRUE(disconnected(before.deleteProvider(key(1))));
  EXPECT_EQ(after.providers()->size(), 1u);

  // A restart without a stop (the lock file replaced) ends the run just the same.
  std::filesystem::remove(store_ + ".lock");
  std::ofstream(store_ + ".lock") << "";
  EXPECT_TRUE(disconnected(after.deleteProvider(key(1))));
  EXPECT_TRUE(open().deleteProvider(key(1)));
}

// The store is read as any file of another process is: a FIFO in its place fails the call at once.
TEST_F(SimulatedEngine, AStoreThatIsNoRegularFileFailsTheCall) {
  auto session = open();
  std::filesystem::remove(store_);
  ASSERT_EQ(::mkfifo(store_.c_str(), 0600), 0);
  auto providers = session.providers();
  ASSERT_FALSE(providers);
  EXPECT_EQ(providers.error().text(),
            "FwpmProviderEnum0 failed: invalid data (0x0000000D): open " + store_ + ": not a regular file");
  // Nor does opening a session wait for a reader of the FIFO.
  auto another = Session::open("test");
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().text().starts_with("FwpmEngineOpen0 failed: access denied (0x00000005)"))
      << another.error().text();
}

TEST_F(SimulatedEngine, SessionsWorkingAtOnceLoseNothing) {
  {
    auto session = open();
    ASSERT_TRUE(session.add(provider(key(1))));
  }
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto session = Session::open("writer");
      ASSERT_TRUE(session);
      for (std::uint32_t i = 0; i < 25; ++i) EXPECT_TRUE(session->add(filter(key(1000 + w * 100 + i), key(1), {})));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(open().filters()->size(), 100u);
}

TEST_F(SimulatedEngine, ApplicationIdentifiersOnlyForExistingFiles) {
  auto exe = dir_ / "Client.EXE";
  std::ofstream(exe) << "x";
  auto expected = "\\device\\harddiskvolume1" + dir_.string() + "\\client.exe";
  for (auto& c : expected) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto id = appIdFromFileName("/" + exe.string());  // two leading slashes
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, expected);
  std::filesystem::create_directories(dir_ / "engine");
  auto dotted = appIdFromFileName(dir_.string() + "/./engine/..//Client.EXE");
  ASSERT_TRUE(dotted) << dotted.error().text();
  EXPECT_EQ(*dotted, expected);
  auto missing = appIdFromFileName((dir_ / "missing.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("FwpmGetAppIdFromFileName0 failed: file not found"));
}

}  // namespace
}  // namespace filtering
