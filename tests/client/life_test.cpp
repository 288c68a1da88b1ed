// The model client (examples/client) over a whole life with faults injected: a killed broker, an
// upstream proxy that goes away and returns, a killed watch process, an engine restart, expired and
// refused log-ins, an endpoint that goes away, a client restart, a clean end and the uninstall. Each
// step asserts what docs/integration.md says follows. The model client runs as the configured client
// executable (a copy at the guard configuration's "client" path), each broker slot from its own copy.
// With NATIVE_WINDOWS_BUILD naming the Windows build tree (tests/windows/wine-process-tests.sh sets it),
// the same life runs with the Windows programs under Wine: client.exe, broker.exe and control.exe, and
// guard.exe, which takes the stand-in of the engine's client library from the Wine prefix's system folder
// (the script installs it there); paths are then named on drive Z:. The first-run check runs in both
// places too.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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

// The Windows build tree when the life runs under Wine, or empty.
std::string windowsBuild() {
  const char* dir = std::getenv("NATIVE_WINDOWS_BUILD");
  return dir == nullptr ? "" : dir;
}
bool underWine() { return !windowsBuild().empty(); }

// The model client as a child, its support log read line by line from its standard output.
class ModelClient {
 public:
  ModelClient(std::vector<std::string> command, const std::vector<std::string>& env) {
    command.push_back("-test-timing");
    child_ = std::make_unique<Child>(command, env);
  }
  Child& child() { return *child_; }
  // Reads log lines until one holds every part, and returns it; fails the test at the timeout.
  std::string waitFor(std::vector<std::string> parts, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto l = child_->readLine(200ms);
      if (!l) continue;
      seen_.push_back(*l);
      bool all = true;
      for (const auto& p : parts) all = all && has(*l, p);
      if (all) return *l;
    }
    ADD_FAILURE() << "no log line with " << testing::PrintToString(parts) << "; last lines:\n" << tail();
    return "";
  }
  // Lines read since `from` (an index into everything read) that hold `part`, and `alsoPart` when given.
  int count(std::size_t from, const std::string& part, const std::string& alsoPart = "") const {
    int n = 0;
    for (std::size_t i = from; i < seen_.size(); ++i) n += has(seen_[i], part) && has(seen_[i], alsoPart) ? 1 : 0;
    return n;
  }
  std::size_t mark() const { return seen_.size(); }
  std::string tail() const {
    std::string out;
    for (std::size_t i = seen_.size() > 30 ? seen_.size() - 30 : 0; i < seen_.size(); ++i) out += seen_[i] + "\n";
    return out;
  }
 private:
  std::unique_ptr<Child> child_;
  std::vector<std::string> seen_;
};

bool alive(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && !has(stat.substr(stat.rfind(')')), ") Z");
}

class ClientLife : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    const std::string win = windowsBuild();
    using Copies = std::vector<std::pair<std::string, std::string>>;
    Copies copies = underWine()
        ? Copies{{win + "/examples/bin/client.exe", "client.exe"}, {win + "/bin/broker.exe", "broker-1.exe"},
                 {win + "/bin/broker.exe", "broker-2.exe"}, {win + "/bin/control.exe", "control.exe"},
                 {win + "/bin/guard.exe", "guard.exe"}}
        : Copies{{std::string(NATIVE_EXAMPLES_DIR) + "/client", "client.exe"},
                 {testsupport::program("broker"), "broker-1.exe"},
                 {testsupport::program("broker"), "broker-2.exe"},
                 {testsupport::program("control"), "control.exe"}};
    for (const auto& [from, to] : copies) fs::copy_file(from, dir_ / "app" / to);
    upstreamPort_ = testsupport::freePort();
    startUpstream();
    base_ = testsupport::freePort();
    while (!freeNow(base_ + 1)) base_ = testsupport::freePort();
    endpoint_ = std::make_unique<controltest::Endpoint>();
    serve(kToken);
    // Absolute by the Windows rules: two leading slashes here, drive Z: under Wine.
    const std::string d = (underWine() ? "Z:" : "") + dir_.path().string();
    const std::string guard = underWine() ? d + "/app/guard.exe" : testsupport::program("guard");
    dir_.write("guard.json", R"({"client":")" + slash() + d + R"(/app/client.exe","brokers":[")" + slash() + d +
                                 R"(/app/broker-1.exe",")" + slash() + d + R"(/app/broker-2.exe"],)" +
                                 R"("endpoints":[{"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                                 R"(},{"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                                 R"(}],"localPortBase":)" + std::to_string(base_) +
                                 R"(,"control":{"executable":")" + slash() + d + R"(/app/control.exe","ip":"127.0.0.1","port":)" +
                                 std::to_string(endpoint_->port()) + "}}");
    dir_.write("control.json", R"({"origin":"http://127.0.0.1:)" + std::to_string(endpoint_->port()) +
                                   R"(","ip":"127.0.0.1","localPreview":true})");
    std::string upstream = R"({"ip":"127.0.0.1","port":)" + std::to_string(upstreamPort_) +
                           R"(,"username":"relay-user","password":"relay-secret"})";
    dir_.write("client.json", R"({"guard":")" + guard + R"(","guardConfig":")" + d +
                                  R"(/guard.json","result":")" + d + R"(/install.result","control":")" + d +
                                  R"(/app/control.exe","controlConfig":")" + d + R"(/control.json","log":")" + d +
                                  R"(/support.log","localPortBase":)" + std::to_string(base_) +
                                  R"(,"slots":[{"broker":")" + d + R"(/app/broker-1.exe","upstream":)" + upstream +
                                  R"(},{"broker":")" + d + R"(/app/broker-2.exe","upstream":)" + upstream + "}]}");
  }
  void TearDown() override {
    for (pid_t pid : guardtest::processesWith(dir_.path().string())) ::kill(pid, SIGKILL);
  }

  // The Linux processes of this test's directory whose command line holds `part`.
  std::vector<pid_t> processes(const std::string& part) const {
    std::vector<pid_t> found;
    for (pid_t pid : guardtest::processesWith(dir_.path().filename().string())) {
      std::string cmdline = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
      for (auto& ch : cmdline) ch = ch == '\0' ? ' ' : ch;
      if (has(cmdline, part) && alive(pid)) found.push_back(pid);
    }
    return found;
  }
  static std::string slash() { return underWine() ? "" : "/"; }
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
  std::vector<std::string> clientCommand() const {
    if (!underWine()) return {(dir_ / "app/client.exe").string(), "-settings", (dir_ / "client.json").string()};
    return {std::string(NATIVE_SOURCE_DIR) + "/cmake/windows-wine.sh", (dir_ / "app/client.exe").string(), "-settings",
            "Z:" + (dir_ / "client.json").string()};
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env{store()};
    if (underWine()) env.push_back("WINEDLLOVERRIDES=fwpuclnt=n;mscoree,mshtml=");
    return env;
  }
  ModelClient startClient() { return ModelClient(clientCommand(), environment()); }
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
    // Each slot's broker reports ready (in whichever order), and the client uses the network.
    auto first = c.waitFor({R"("type":"ready")"});
    c.waitFor({has(first, R"("slot":1)") ? R"("slot":2,"event":{"message":"代理已就绪","type":"ready"})"
                                         : R"("slot":1,"event":{"message":"代理已就绪","type":"ready"})"});
  }

  testsupport::TempDir dir_;
  int upstreamPort_ = 0, base_ = 0;
  std::unique_ptr<Child> upstream_;
  std::unique_ptr<controltest::Endpoint> endpoint_;
};

TEST_F(ClientLife, FollowsTheDocumentedOutcomeOfEachFault) {
  auto c = std::make_unique<ModelClient>(startClient());
  lifeStarts(*c);
  EXPECT_EQ(curlThrough(1), 0) << c->tail();
  EXPECT_EQ(curlThrough(2), 0) << c->tail();

  // A log-in that the endpoint refuses is not repeated; a good one gives the token that the next
  // operation uses; an expired token leads to one log-in and one repeat.
  auto mark = c->mark();
  c->child().write(R"({"operation":"login","input":{"user":"demo","password":"wrong-password"}})" "\n");
  c->waitFor({R"("operation":"login")", R"("status":401)", R"("advice":"rejected")"});
  c->child().write(R"({"operation":"login","input":{"user":"demo","password":"demo"}})" "\n");
  c->waitFor({R"("operation":"login")", R"("status":200)"});
  // Runs of control, with their exit status: Wine now and then fails to start a process (error 1359),
  // which the client logs and tries again after its pause, and which is no run.
  EXPECT_EQ(c->count(mark, R"("what":"control")", R"("exit":)"), 2) << c->tail();
  c->child().write(R"({"operation":"session"})" "\n");
  c->waitFor({R"("operation":"session")", R"("status":200)", R"("advice":"use")"});
  serve(kNewToken);
  mark = c->mark();
  c->child().write(R"({"operation":"session"})" "\n");
  c->waitFor({R"("operation":"session")", R"("status":401)", R"("advice":"log-in-again")"});
  c->waitFor({R"("operation":"login")", R"("status":200)"});
  c->waitFor({R"("operation":"session")", R"("status":200)"});
  EXPECT_EQ(c->count(mark, R"("what":"control")", R"("exit":)"), 3) << c->tail();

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
  auto broker1 = processes("broker-1.exe");
  ASSERT_EQ(broker1.size(), 1u);
  ::kill(broker1[0], SIGKILL);
  // On Linux the status is 128 + SIGKILL, a crash; Wine reports a killed process as status 0, which
  // the table restarts at once.
  if (underWine()) {
    c->waitFor({R"("what":"broker-exit","slot":1,"exit":"0x00000000","advice":"restart","attempt":1,"delay-ms":0)"});
  } else {
    c->waitFor({R"("what":"broker-exit","slot":1,"exit":"0x00000089","advice":"crashed","attempt":1,"delay-ms":500)"});
  }
  c->waitFor({R"("what":"event","slot":1,"event":{"message":"代理已就绪","type":"ready"})"});
  EXPECT_EQ(curlThrough(1), 0) << c->tail();

  // The upstream proxy goes away: traffic fails, each slot reports upstream-error and the client stops
  // networking; the proxy returns, the client's checks bring proxy-health-ok and networking back.
  upstream_.reset();
  EXPECT_NE(curlThrough(1), 0);
  EXPECT_NE(curlThrough(2), 0);
  c->waitFor({R"("what":"networking","on":false,"guard":true)"});
  startUpstream();
  c->waitFor({R"("type":"proxy-health-ok")"});
  c->waitFor({R"("what":"networking","on":true)"});
  EXPECT_EQ(curlThrough(1), 0) << c->tail();

  // The watch process is killed: the next check finds no verifier, networking stops, one install
  // (one prompt) starts a new watch, and the check after it passes.
  auto watches = processes("--action watch");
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
  auto brokers = processes("broker-");
  EXPECT_EQ(brokers.size(), 2u);
  c->child().kill();
  c.reset();
  for (pid_t pid : brokers) {
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(alive(pid)) << pid;
  }
  c = std::make_unique<ModelClient>(startClient());
  lifeStarts(*c);
  EXPECT_EQ(curlThrough(2), 0) << c->tail();

  // The end of standard input is the clean end: each broker's input closed, each exit 0.
  c->child().closeInput();
  c->waitFor({R"("what":"broker-exit","slot":1,"exit":"0x00000000","advice":"done")"});
  c->waitFor({R"("what":"end")"});
  EXPECT_EQ(c->child().wait(20s), 0);

  // Uninstall: remove, then nothing left in the engine and no handshake file.
  auto command = clientCommand();
  command.push_back("-uninstall");
  auto uninstall = testsupport::run(command, "", 60s, environment());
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

// The first-run check on this machine: every check passes, or is named not observable here, where no
// engine enforces the filters (the simulated one on Linux, the stand-in library under Wine), no access
// control divides the elevated watch from this user, and no consent prompt appears. Slot 1's upstream is
// hosted by the check itself at the configured endpoint, so microsocks makes room for it.
TEST_F(ClientLife, FirstRunCheckReportsEachCheck) {
  upstream_.reset();
  for (int i = 0; i < 100 && !freeNow(upstreamPort_); ++i) std::this_thread::sleep_for(50ms);
  auto command = clientCommand();
  command.insert(command.end(), {"-first-run", (underWine() ? "Z:" : "") + (dir_ / "first-run.jsonl").string()});
  auto run = testsupport::run(command, "", 180s, environment());
  EXPECT_EQ(run.code, 0) << run.out;

  const std::string passed = "passed", hidden = "not observable";
  const std::map<std::string, std::string> expected{
      {"start-up", passed}, {"elevation-refused", hidden}, {"install", passed}, {"elevation-granted", hidden},
      {"handshake", passed}, {"handshake-across-rights", hidden}, {"response-write-refused", hidden},
      {"probe-broker-port", passed}, {"probe-other-loopback-port", hidden}, {"probe-outside-address", hidden},
      {"broker-relay", passed}, {"pipe-bytes", passed}, {"broker-exit", passed}, {"verify", passed},
      {"tamper-verify-names-filter", passed}, {"tamper-check-fails", passed}, {"tamper-install-repairs", passed},
      {"remove-leaves-nothing", passed}};
  std::map<std::string, std::string> outcomes;
  std::istringstream report(testsupport::readFile(dir_ / "first-run.jsonl"));
  std::string summary;
  for (std::string line; std::getline(report, line);) {
    if (has(line, R"({"summary":)")) {
      summary = line;
      continue;
    }
    auto at = line.find(R"("outcome":")");
    ASSERT_NE(at, std::string::npos) << line;
    std::string name = line.substr(10, line.find('"', 10) - 10);  // after {"check":"
    outcomes[name] = line.substr(at + 11, line.find('"', at + 11) - at - 11);
    EXPECT_FALSE(has(line, R"("detail":"")")) << "every check says what it saw: " << line;
  }
  for (const auto& [check, outcome] : expected) EXPECT_EQ(outcomes[check], outcome) << check << "\n" << run.out;
  EXPECT_EQ(outcomes.size(), expected.size()) << run.out;
  EXPECT_EQ(summary, std::string(R"({"summary":"passed","passed":12,"failed":0,"notObservable":6,"runsOn":")") +
                         (underWine() ? "wine" : "linux") + R"("})");
  std::string engine = testsupport::readFile(dir_ / "engine/store.json");
  EXPECT_TRUE(has(engine, R"("providers":[])") && has(engine, R"("filters":[])")) << engine;
  EXPECT_EQ(testsupport::readFile(dir_ / "engine/store.json.breaches"), "") << "breaches of the engine library's contract";
}

}  // namespace
