// guard's run in this process with its waits shortened; the copies it starts are the real guard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "guard_fixture.h"
#include "run.h"

namespace {

using guardtest::Bed;
using guardtest::eventually;
using namespace std::chrono_literals;

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SIMULATED_BFE_STORE", bed_.store().c_str(), 1);
    options_.program = testsupport::program("guard");
    options_.timing.check = {2s, 20ms};
    options_.timing.cleanupPoll = 20ms;
  }
  void TearDown() override { ::unsetenv("SIMULATED_BFE_STORE"); }

  native::Result<void> run(const std::string& action, std::uint32_t parent = 0, const std::string& finish = "") {
    return guard::run(bed_.config(), action, finish, parent, options_);
  }
  std::string detail(const native::Result<void>& r) { return r ? "ok" : r.error().text(); }
  std::string storeText() { return testsupport::readFile(bed_.store()); }
  bool engineEmpty() { return storeText().find(R"("providers":[],"sublayers":[],"filters":[])") != std::string::npos; }
  // The scoped self-test's fixture: the executables it insists on, and loopback upstreams.
  void writeFixtureConfig(const std::string& firstIp = "127.0.0.1") {
    bed_.writeConfigText(R"({"client":")" + bed_.exe("qorvel-qa.exe") + R"(","brokers":[")" +
                         bed_.exe("qa-broker-1.exe") + R"(",")" + bed_.exe("qa-broker-2.exe") +
                         R"("],"endpoints":[{"ip":")" + firstIp + R"(","port":1080},null]})");
  }

  Bed bed_;
  guard::Options options_;
};

TEST_F(Run, InstallStartsOneWatchProcessWhichAnswersChecks) {
  bed_.writeConfig();
  testsupport::Child client({"/bin/sleep", "60"});
  auto pid = static_cast<std::uint32_t>(client.pid());
  // The first Check meets nobody and waits out its deadline; the watch process started then answers
  // the second.
  options_.timing.check = {2s, 20ms};
  EXPECT_EQ(detail(run("install", pid)), "ok");
  EXPECT_EQ(bed_.copies("watch").size(), 1u);
  // It answers now, so a second install starts no other.
  EXPECT_EQ(detail(run("install", pid)), "ok");
  EXPECT_EQ(detail(run("check")), "ok");
  EXPECT_EQ(bed_.copies("watch").size(), 1u);
  EXPECT_EQ(bed_.handshakeFiles(), 2);

  // A changed configuration uses other file names: the running watch process does not answer it.
  bed_.writeConfigText(testsupport::readFile(bed_.config()) + " ");
  options_.timing.check = {500ms, 20ms};
  EXPECT_EQ(detail(run("check")), "network guard verifier unavailable; enable protection");

  client.kill();
  EXPECT_TRUE(eventually([&] { return bed_.copies("watch").empty(); }));
}

TEST_F(Run, InstallWithoutAClientNeedsNoHandshake) {
  bed_.writeConfig();
  EXPECT_EQ(detail(run("install")), "ok");
  EXPECT_EQ(bed_.handshakeFiles(), 0);
  EXPECT_TRUE(bed_.copies("watch").empty());
}

TEST_F(Run, ScopedTestEndsWithAnEmptyEngine) {
  writeFixtureConfig();
  const auto finish = "/" + bed_.path("finish");
  ASSERT_EQ(detail(run("scoped-test", 0, finish)), "ok");
  // Install took the planted legacy provider away again; the guard's own objects stay until the marker.
  EXPECT_EQ(storeText().find("Velmora QA legacy fixture"), std::string::npos);
  EXPECT_NE(storeText().find("Velmora network guard"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return bed_.copies("scoped-cleanup").size() == 1; }));
  EXPECT_EQ(detail(run("check")), "ok");  // answered by the scoped cleanup process

  std::ofstream(bed_.path("finish")) << "";
  ASSERT_TRUE(eventually([&] { return testsupport::readFile(bed_.path("finish.cleanup.json")) == R"({"ok":true})"; }));
  EXPECT_TRUE(eventually([&] { return bed_.copies("scoped-cleanup").empty(); }));
  EXPECT_TRUE(engineEmpty()) << storeText();
  EXPECT_EQ(bed_.handshakeFiles(), 0);
}

TEST_F(Run, ScopedActionsRefuseAnythingButTheFixture) {
  const std::string fixture = "isolated test fixture required";
  const auto finish = "/" + bed_.path("finish");
  struct Case {
    const char* name;
    std::string config;
    std::string finish;
    std::string message;
  } cases[] = {
      {"another client", R"({"client":")" + bed_.exe("client.exe") + R"(","brokers":[")" +
                             bed_.exe("qa-broker-1.exe") + R"(",")" + bed_.exe("qa-broker-2.exe") +
                             R"("],"endpoints":[null,null]})",
       finish, fixture},
      {"one broker", R"({"client":")" + bed_.exe("qorvel-qa.exe") + R"(","brokers":[")" +
                         bed_.exe("qa-broker-1.exe") + R"("],"endpoints":[null]})",
       finish, fixture},
      {"brokers swapped", R"({"client":")" + bed_.exe("qorvel-qa.exe") + R"(","brokers":[")" +
                              bed_.exe("qa-broker-2.exe") + R"(",")" + bed_.exe("qa-broker-1.exe") +
                              R"("],"endpoints":[null,null]})",
       finish, fixture},
  };
  for (const auto& c : cases) {
    bed_.writeConfigText(c.config);
    EXPECT_EQ(detail(run("scoped-test", 0, c.finish)), c.message) << c.name;
  }
  writeFixtureConfig();
  for (const std::string& f : {std::string(), bed_.path("finish").substr(1), std::string("finish")}) {
    EXPECT_EQ(detail(run("scoped-test", 0, f)), fixture) << f;
    EXPECT_EQ(detail(run("scoped-cleanup", 0, f)), fixture) << f;
  }
  writeFixtureConfig("127.0.0.2");
  EXPECT_EQ(detail(run("scoped-test", 0, finish)), "loopback test upstream required");
  EXPECT_EQ(storeText().find("Velmora"), std::string::npos);  // nothing was changed in the engine
  EXPECT_FALSE(std::filesystem::exists(bed_.path("finish.cleanup.json")));
}

TEST_F(Run, ScopedCleanupRemovesAtTheMarkerOrTheDeadline) {
  writeFixtureConfig();
  const auto finish = "/" + bed_.path("finish");
  for (bool marker : {true, false}) {
    ASSERT_EQ(detail(run("install")), "ok");
    if (marker) std::ofstream(bed_.path("finish")) << "";
    std::filesystem::remove(bed_.path("finish.cleanup.json"));
    options_.timing.cleanupDeadline = 300ms;
    EXPECT_EQ(detail(run("scoped-cleanup", 0, finish)), "ok") << marker;
    EXPECT_TRUE(engineEmpty()) << marker;
    EXPECT_EQ(testsupport::readFile(bed_.path("finish.cleanup.json")), R"({"ok":true})") << marker;
    std::filesystem::remove(bed_.path("finish"));
  }
}

TEST_F(Run, ScopedTestRollsBackAFailedInstall) {
  writeFixtureConfig();
  const auto finish = "/" + bed_.path("finish");
  ASSERT_EQ(detail(run("install")), "ok");
  // A permit filter of another provider in the guard sublayer: Install refuses, and so does the removal.
  auto store = storeText();
  auto guardSublayer = store.substr(store.find(R"("sublayers":[{"id":")") + 20, 38);
  auto filters = store.find(R"("filters":[)") + 11;
  store.insert(filters, R"({"id":"{00000000-0000-0000-0000-00000000000A}","layer":")"
                        "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}" R"(","sublayer":")" + guardSublayer +
                        R"(","action":4098},)");
  std::ofstream(bed_.store()) << store;
  EXPECT_EQ(detail(run("scoped-test", 0, finish)),
            "network guard sublayer contains an unexpected action; test rollback failed: "
            "FwpmSubLayerDeleteByKey0 failed: in use (0x8032000A)");
  EXPECT_EQ(testsupport::readFile(bed_.path("finish.cleanup.json")), R"({"ok":false})");
  EXPECT_TRUE(bed_.copies("scoped-cleanup").empty());
}

}  // namespace
