// guard's run in this process with its waits shortened; the copies it starts are the real guard.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "guard_fixture.h"
#include "lasting_session.h"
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
    // An answered Check ends as soon as the answer is there; this deadline is the room a watch process
    // started a moment before has to come up and answer on a loaded machine under the sanitizers.
    options_.timing.check = {4s, 20ms};
    options_.timing.cleanupPoll = 20ms;
  }
  void TearDown() override { ::unsetenv("SIMULATED_BFE_STORE"); }

  native::Result<void> run(const std::string& action, std::uint32_t parent = 0, const std::string& finish = "") {
    return guard::run(bed_.config(), action, finish, parent, options_);
  }
  std::string detail(const native::Result<void>& r) { return r ? "ok" : r.error().text(); }
  std::string storeText() { return testsupport::readFile(bed_.store()); }
  bool engineEmpty() { return storeText().find(R"("providers":[],"sublayers":[],"filters":[])") != std::string::npos; }
  void writeFixtureConfig(const std::string& firstIp = "127.0.0.1") { bed_.writeFixtureConfig(firstIp); }

  Bed bed_;
  guard::Options options_;
};

TEST_F(Run, InstallStartsOneWatchProcessWhichAnswersChecks) {
  bed_.writeConfig();
  testsupport::Child client({"/bin/sleep", "60"});
  auto pid = static_cast<std::uint32_t>(client.pid());
  // A pipe of the caller's, inheritable as a caller's descriptors may be: the watch process must not
  // hold it for its whole life.
  int callerPipe[2];
  ASSERT_EQ(::pipe(callerPipe), 0);
  // The first Check meets nobody and waits out its deadline; the watch process started then answers
  // the second.
  EXPECT_EQ(detail(run("install", pid)), "ok");
  EXPECT_EQ(bed_.copies("watch").size(), 1u);
  ::close(callerPipe[1]);
  pollfd end{callerPipe[0], POLLIN, 0};
  const int ready = ::poll(&end, 1, 10000);
  EXPECT_EQ(ready, 1);  // at once: the watch process does not hold the write end
  char byte = 0;
  if (ready == 1) {
    EXPECT_EQ(::read(callerPipe[0], &byte, 1), 0);
  }
  ::close(callerPipe[0]);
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

// "install" for a client process that does not exist: the policy is installed, the watch process it
// starts fails to open its client and ends at once, leaving the files as they are, and the second Check
// meets nobody either.
TEST_F(Run, InstallForAClientThatDoesNotExist) {
  bed_.writeConfig();
  testsupport::Child gone({"/bin/true"});
  auto pid = static_cast<std::uint32_t>(gone.pid());
  gone.wait();
  options_.timing.check = {500ms, 20ms};
  EXPECT_EQ(detail(run("install", pid)), "network guard verifier unavailable; enable protection");
  EXPECT_EQ(detail(run("verify")), "ok");  // the policy stays installed
  EXPECT_TRUE(eventually([&] { return bed_.copies("watch").empty(); }));
  EXPECT_EQ(bed_.handshakeFiles(), 1);  // the request of the last Check
}

// The session of a long-running process is opened again when the engine was lost, and only then.
TEST_F(Run, ALastingSessionIsOpenedAgainOnlyWhenTheEngineWasLost) {
  auto first = filtering::Session::open("test");
  ASSERT_TRUE(first) << first.error().text();
  guard::LastingSession engine(*first);
  std::vector<filtering::Session*> used;
  auto walk = [&](filtering::Session& s) {
    used.push_back(&s);
    return s.forEachProvider([](const filtering::Provider&) -> native::Result<void> { return {}; });
  };
  auto refused = engine([&](filtering::Session& s) {
    used.push_back(&s);
    return s.deleteProvider(filtering::Guid{1, 0, 0, {}});  // a refusal of the engine: not found
  });
  EXPECT_FALSE(refused);
  auto policy = engine([&](filtering::Session& s) {
    used.push_back(&s);
    return native::Result<void>(native::fail("network guard provider unavailable"));
  });
  EXPECT_FALSE(policy);
  EXPECT_TRUE(engine(walk));
  EXPECT_EQ(used, (std::vector<filtering::Session*>{&*first, &*first, &*first}));

  // The service restarted: the call fails on the old session and is made again on a new one.
  std::filesystem::remove(bed_.store() + ".lock");
  used.clear();
  EXPECT_TRUE(engine(walk));
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], &*first);
  EXPECT_NE(used[1], &*first);

  // Stopped: the error of opening the engine again is the result; once it is back, the next call works.
  bed_.stopEngine();
  auto stopped = engine(walk);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().text().starts_with("FwpmEngineOpen0 failed: RPC server unavailable")) << stopped.error().text();
  bed_.startEngine();
  EXPECT_TRUE(engine(walk));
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
