// The model client (examples/client) over a whole life with faults injected: a killed broker, an
// upstream proxy that goes away and returns, a killed watch process, an engine restart, expired and
// refused log-ins, an endpoint that goes away, a client restart, a clean end and the uninstall. Each
// step asserts what docs/integration.md says follows. The model client runs as the configured client
// executable (a copy at the guard configuration's "client" path), each broker slot from its own copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "guard_fixture.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Child;

const std::string kToken(43, 'A');
const std::string kNewToken(43, 'B');

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The model client as a child, its support log read line by line from its standard output.
class ModelClient {
 public:
  ModelClient(const std::string& exe, const std::string& settings, const std::string& storeEnv)
      : child_(std::make_unique<Child>(std::vector<std::string>{exe, "-settings", settings, "-test-timing"},
                                       std::vector<std::string>{storeEnv})) {}
  Child& child() { return *child_; }
  // Reads log lines until one holds every part, and returns it; fails the test at the timeout.
  std::string waitFor(std::vector<std::string> parts, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto l = child_->readLine(200ms);
      if (!l) continue;
      seen_.push_back(*l);
      if (has(*l, R"("what":"broker-start")") && has(*l, "\"pid\":")) {
        int slot = std::stoi(l->substr(l->find("\"slot\":") + 7));
        brokers_[slot] = static_cast<pid_t>(std::stoi(l->substr(l->find("\"pid\":") + 6)));
      }
      bool all = true;
      for (const auto& p : parts) all = all && has(*l, p);
      if (all) return *l;
    }
    ADD_FAILURE() << "no log line with " << testing::PrintToString(parts) << "; last lines:\n" << tail();
    return "";
  }
  // Lines read since `from` (an index into everything read) that hold `part`.
  int count(std::size_t from, const std::string& part) const {
    int n = 0;
    for (std::size_t i = from; i < seen_.size(); ++i) n += has(seen_[i], part) ? 1 : 0;
    return n;
  }
  std::size_t mark() const { return seen_.size(); }
  std::string tail() const {
    std::string out;
    for (std::size_t i = seen_.size() > 30 ? seen_.size() - 30 : 0; i < seen_.size(); ++i) out += seen_[i] + "\n";
    return out;
  }
  pid_t brokerPid(int slot) { return brokers_[slot]; }  // the last broker started for the slot

 private:
  std::unique_ptr<Child> child_;
  std::vector<std::string> seen_;
  std::map<int, pid_t> brokers_;
};

bool alive(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && !has(stat.substr(stat.rfind(')')), ") Z");
}

class ClientLife : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {std::string(NATIVE_EXAMPLES_DIR) + "/client", "client.exe"},
             {testsupport::program("broker"), "broker-1.exe"},
             {testsupport::program("broker"), "broker-2.exe"},
             {testsupport::program("control"), "control.exe"}}) {
      fs::copy_file(from, dir_ / "app" / to);
    }
    upstreamPort_ = testsupport::freePort();
    startUpstream();
    base_ = testsupport::freePort();
    while (!freeNow(base_ + 1)) base_ = testsupport::freePort();
    endpoint_ = std::make_unique<controltest::Endpoint>();
    serve(kToken);
    const std::string d = dir_.path().string();
    dir_.write("guard.json", R"({"client":"/)" + d + R"(/app/client.exe","brokers":["/)" + d +
                                 R"(/app/broker-1.exe","/)" + d + R"(/app/broker-2.exe"],)" +
                                 R"("endpoints":[{"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                                 R"(},{"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                                 R"(}],"localPortBase":)" + std::to_string(base_) +
                                 R"(,"control":{"executable":"/)" + d + R"(/app/control.exe","ip":"127.0.0.1","port":)" +
                                 std::to_string(endpoint_->port()) + "}}");
    dir_.write("control.json", R"({"origin":"http://127.0.0.1:)" + std::to_string(endpoint_->port()) +
                                   R"(","ip":"127.0.0.1","localPreview":true})");
    std::string upstream = R"({"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                           R"(,"username":"relay-user","password":"relay-secret"})";
    dir_.write("client.json", R"({"guard":")" + testsupport::program("guard") + R"(","guardConfig":")" + d +
                                  R"(/guard.json","result":")" + d + R"(/install.result","control":")" + d +
                                  R"(/app/control.exe","controlConfig":")" + d + R"(/control.json","log":")" + d +
                                  R"(/support.log","localPortBase":)" + std::to_string(base_) +
                                  R"(,"slots":[{"broker":")" + d + R"(/app/broker-1.exe","upstream":)" + upstream +
                                  R"(},{"broker":")" + d + R"(/app/broker-2.exe","upstream":)" + upstream + "}]}");
  }
  void TearDown() override {
    for (pid_t pid : guardtest::processesWith(dir_.path().string())) ::kill(pid, SIGKILL);
  }

  static bool freeNow(int port) {
    return port < 65536 && testsupport::run({"/usr/bin/python3", "-c",
                                             "import socket; s=socket.socket(); s.bind(('127.0.0.1'," +
                                                 std::to_string(port) + "))"},
                                            "")
                                   .code == 0;
  }
  void startUpstream() {
    upstream_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                                                 std::to_string(upstreamPort_), "-u", "relay-user",
                                                                 "-P", "relay-secret"});
    for (int i = 0; i < 100 && freeNow(upstreamPort_); ++i) std::this_thread::sleep_for(50ms);
  }
  void serve(const std::string& token) {
    endpoint_->setHandler([token](const controltest::Request& r) -> controltest::Reply {
      if (r.target == "/client/login") {
        if (has(r.body, "wrong-password")) return {401, R"({"error":"credentials rejected"})"};
        return {200, R"({"token":")" + token + R"(","expires":3600})"};
      }
      if (r.header("Authorization") != "Bearer " + token) return {401, R"({"error":"session expired"})"};
      return {200, R"({"user":"demo"})"};
    });
  }
  ModelClient startClient() { return ModelClient((dir_ / "app/client.exe").string(), (dir_ / "client.json").string(), store()); }
  std::string store() const { return "SIMULATED_BFE_STORE=" + (dir_ / "engine/store.json").string(); }
  int curlThrough(int slot) {
    return testsupport::run({"/usr/bin/curl", "-s", "-m", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(base_ + slot - 1),
                             "http://127.0.0.1:" + std::to_string(endpoint_->port()) + "/client/session"},
                            "", 20s)
        .code;
  }
  // Both slots ready, the check passed: the client uses the network.
  static void lifeStarts(ModelClient& c) {
    auto installed = c.waitFor({R"("what":"install")"});
    EXPECT_TRUE(has(installed, R"("result":{"ok":true})")) << installed;
    c.waitFor({R"("what":"networking","on":true)"});
  }

  testsupport::TempDir dir_;
  int upstreamPort_ = 0, base_ = 0;
  std::unique_ptr<Child> upstream_;
  std::unique_ptr<controltest::Endpoint> endpoint_;
};

TEST_F(ClientLife, FollowsTheDocumentedOutcomeOfEachFault) {
  auto c = std::make_unique<ModelClient>(startClient());
  lifeStarts(*c);
  EXPECT_EQ(curlThrough(1), 0);
  EXPECT_EQ(curlThrough(2), 0);

  // A log-in that the endpoint refuses is not repeated; a good one gives the token that the next
  // operation uses; an expired token leads to one log-in and one repeat.
  auto mark = c->mark();
  c->child().write(R"({"operation":"login","input":{"user":"demo","password":"wrong-password"}})" "\n");
  c->waitFor({R"("operation":"login")", R"("status":401)", R"("advice":"rejected")"});
  c->child().write(R"({"operation":"login","input":{"user":"demo","password":"demo"}})" "\n");
  c->waitFor({R"("operation":"login")", R"("status":200)"});
  EXPECT_EQ(c->count(mark, R"("what":"control")"), 2) << c->tail();
  c->child().write(R"({"operation":"session"})" "\n");
  c->waitFor({R"("operation":"session")", R"("status":200)", R"("advice":"use")"});
  serve(kNewToken);
  mark = c->mark();
  c->child().write(R"({"operation":"session"})" "\n");
  c->waitFor({R"("operation":"session")", R"("status":401)", R"("advice":"log-in-again")"});
  c->waitFor({R"("operation":"login")", R"("status":200)"});
  c->waitFor({R"("operation":"session")", R"("status":200)"});
  EXPECT_EQ(c->count(mark, R"("what":"control")"), 3) << c->tail();

  // The endpoint closes without an answer: a read is tried three times in all, a write once (it may have taken effect).
  endpoint_->setHandler([](const controltest::Request&) { return controltest::rawReply(""); });
  mark = c->mark();
  c->child().write(R"({"operation":"session"})" "\n");
  c->child().write(R"({"operation":"logout"})" "\n");
  c->waitFor({R"("operation":"logout")", R"("exit":"0x00000001")", R"("advice":"read-first")"});
  EXPECT_EQ(c->count(mark, R"("advice":"retry-read")"), 3) << c->tail();
  EXPECT_EQ(c->count(mark, R"("operation":"logout")"), 1) << c->tail();
  serve(kNewToken);

  // A killed broker is a crash (no status of the table): restarted after the first backoff step.
  pid_t broker1 = c->brokerPid(1);
  ::kill(broker1, SIGKILL);
  c->waitFor({R"("what":"broker-exit","slot":1,"exit":"0x00000089","advice":"crashed","attempt":1,"delay-ms":500)"});
  c->waitFor({R"("what":"event","slot":1,"event":{"message":"代理已就绪","type":"ready"})"});
  EXPECT_EQ(curlThrough(1), 0);

  // The upstream proxy goes away: traffic fails, each slot reports upstream-error and the client stops
  // networking; the proxy returns, the client's checks bring proxy-health-ok and networking back.
  upstream_.reset();
  EXPECT_NE(curlThrough(1), 0);
  EXPECT_NE(curlThrough(2), 0);
  c->waitFor({R"("what":"networking","on":false,"guard":true)"});
  startUpstream();
  c->waitFor({R"("type":"proxy-health-ok")"});
  c->waitFor({R"("what":"networking","on":true)"});
  EXPECT_EQ(curlThrough(1), 0);

  // The watch process is killed: the next check finds no verifier, networking stops, one install
  // (one prompt) starts a new watch, and the check after it passes.
  auto watches = guardtest::processesWith("--action watch --config " + (dir_ / "guard.json").string());
  ASSERT_EQ(watches.size(), 1u);
  ::kill(watches[0], SIGKILL);
  mark = c->mark();
  c->waitFor({R"("what":"check")", R"("advice":"install-with-parent")"});
  c->waitFor({R"("what":"networking","on":false)"});
  c->waitFor({R"("what":"install")", R"("result":{"ok":true})"});
  c->waitFor({R"("what":"networking","on":true)"});
  EXPECT_EQ(c->count(mark, R"("what":"install")"), 1);

  // The engine service restarts: checks fail while it is stopped, at most one prompt is shown for it,
  // and the check passes again once it runs, without a new install.
  const fs::path storeFile = dir_ / "engine/store.json";
  std::ofstream(storeFile.string() + ".stopped") << "";
  fs::remove(storeFile.string() + ".lock");
  mark = c->mark();
  c->waitFor({R"("what":"networking","on":false)"});
  c->waitFor({R"("what":"prompt-withheld")"});
  fs::remove(storeFile.string() + ".stopped");
  c->waitFor({R"("what":"networking","on":true)"});
  EXPECT_LE(c->count(mark, R"("what":"install")"), 1);

  // The client is killed: its brokers see their input end and exit, freeing the slot ports; its watch
  // process ends. The next start installs again, with a new watch for the new client.
  pid_t b1 = c->brokerPid(1);
  c->child().kill();
  c.reset();
  for (int i = 0; i < 100 && alive(b1); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(b1));
  c = std::make_unique<ModelClient>(startClient());
  lifeStarts(*c);
  EXPECT_EQ(curlThrough(2), 0);

  // The end of standard input is the clean end: each broker's input closed, each exit 0.
  c->child().closeInput();
  c->waitFor({R"("what":"broker-exit","slot":1,"exit":"0x00000000","advice":"done")"});
  c->waitFor({R"("what":"end")"});
  EXPECT_EQ(c->child().wait(20s), 0);

  // Uninstall: remove, then nothing left in the engine and no handshake file.
  auto uninstall = testsupport::run({(dir_ / "app/client.exe").string(), "-settings", (dir_ / "client.json").string(),
                                     "-uninstall"},
                                    "", 60s, {store()});
  EXPECT_EQ(uninstall.code, 0) << uninstall.out;
  EXPECT_TRUE(has(uninstall.out, R"("what":"uninstall","ok":true)")) << uninstall.out;
  std::string engine = testsupport::readFile(storeFile);
  EXPECT_TRUE(has(engine, R"("providers":[])") && has(engine, R"("filters":[])")) << engine;

  // The support log holds what happened, and neither the upstream password nor a bearer token.
  std::string log = testsupport::readFile(dir_ / "support.log");
  EXPECT_TRUE(has(log, R"("what":"start")") && has(log, "guard-config-sha256"));
  EXPECT_FALSE(has(log, "relay-secret")) << log;
  EXPECT_FALSE(has(log, kToken));
  EXPECT_FALSE(has(log, kNewToken));
}

}  // namespace
