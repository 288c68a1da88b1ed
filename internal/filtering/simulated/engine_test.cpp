// The simulated engine through filtering::Session, as the guard uses it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filtering/session.h"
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
