// The first-run check (docs/windows.md, "A first run on a real Windows machine"): run once from a
// standard prompt, as the configured client executable, it works through the page's checklist wherever
// a program can and writes one JSON line per check and a summary line.
//
// A check passes only on what it has seen. What cannot be seen where the check runs is "not observable"
// there, never passed: only Windows' own engine enforces the filters, only Windows has access control
// and a consent prompt. The check tells where it runs by itself (probe::where): under Wine the engine is
// the stand-in library, which stores filters and enforces none, so a probe that gets through although
// `verify` holds the filters says nothing there; on Windows the same observation is a failure.
#include <filesystem>
#include <fstream>

#include "client.h"
#include "filtering/session.h"
#include "jsonconv/json.h"
#include "platform/process.h"
#include "probe.h"
#include "upstream.h"

namespace client {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using probe::Where;

enum class Outcome { Passed, Failed, NotObservable };

std::string_view outcomeName(Outcome o) {
  return o == Outcome::Passed ? "passed" : o == Outcome::Failed ? "failed" : "not observable";
}

struct ReportLine {
  std::string check;
  std::string outcome;
  std::string detail;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("check", &ReportLine::check), jsonconv::field("outcome", &ReportLine::outcome),
                      jsonconv::field("detail", &ReportLine::detail)};
  }
};

struct Summary {
  std::string summary;  // "passed" when no check failed
  int passed = 0, failed = 0, notObservable = 0;
  std::string runsOn;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("summary", &Summary::summary), jsonconv::field("passed", &Summary::passed),
                      jsonconv::field("failed", &Summary::failed),
                      jsonconv::field("notObservable", &Summary::notObservable),
                      jsonconv::field("runsOn", &Summary::runsOn)};
  }
};

// The report: each line to the file and to standard output as it is written.
class Report {
 public:
  explicit Report(const std::string& path) : out_(fs::path(path), std::ios::binary | std::ios::trunc) {}
  bool open() const { return out_.good(); }
  void add(std::string_view check, Outcome outcome, std::string_view detail) {
    write(ReportLine{std::string(check), std::string(outcomeName(outcome)), std::string(detail)});
  }
  void write(const ReportLine& line) {
    (line.outcome == "passed" ? summary_.passed : line.outcome == "not observable" ? summary_.notObservable
                                                                                      : summary_.failed)++;
    emit(jsonconv::encode(line));
  }
  int finish(Where where) {
    summary_.summary = summary_.failed == 0 ? "passed" : "failed";
    summary_.runsOn = probe::name(where);
    emit(jsonconv::encode(summary_));
    return summary_.failed == 0 && out_.good() ? 0 : 1;
  }

 private:
  void emit(std::string line) {
    line += '\n';
    out_ << line << std::flush;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::ofstream out_;
  Summary summary_;
};

// What the guard configuration says about the client: its path and the management endpoint.
struct ControlView {
  std::string ip;
  std::uint16_t port = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ip", &ControlView::ip), jsonconv::field("port", &ControlView::port)};
  }
};
struct GuardConfigView {
  std::string client;
  std::optional<ControlView> control;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("client", &GuardConfigView::client),
                      jsonconv::field("control", &GuardConfigView::control)};
  }
};

// What a check saw that an enforcing engine, access control or a consent prompt would have made
// otherwise: a failure on Windows, not observable where none of them exist.
Outcome unlessWindows(Where where) { return where == Where::Windows ? Outcome::Failed : Outcome::NotObservable; }

std::string notHere(Where where, std::string_view what) {
  return (where == Where::Wine ? "under Wine: " : "on Linux: ") + std::string(what);
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr std::string_view kReady = "代理已就绪";  // the broker's ready message, as UTF-8 bytes

}  // namespace

std::string_view probe::name(Where where) {
  return where == Where::Windows ? "windows" : where == Where::Wine ? "wine" : "linux";
}

// The checks in the order of the page's checklist; the ones that need administrator rights over the
// engine run last, in one elevated copy of this program (one more consent prompt).
class FirstRun {
 public:
  FirstRun(Client& c, Report& report) : c_(c), report_(report), where_(probe::where()) {}

  // Why a check of what a standard process may do cannot be made here, if it cannot: elsewhere than on
  // Windows there is no access control (`elsewhere` says what was seen instead), and an elevated
  // process may do everything.
  std::optional<std::string> rightsNotObservable(std::string_view elsewhere) const {
    if (where_ != Where::Windows) return notHere(where_, elsewhere);
    if (probe::elevated()) return "this process is elevated: run the check from a standard prompt";
    return std::nullopt;
  }

  void startUp() {
    std::string detail;
    for (const auto& program : {c_.settings_.guard, c_.settings_.control}) {
      auto child = Child::start(program, {"-h"});
      auto status = child ? (*child)->waitOrKill(c_.timing_.checkWait) : 0xFFFFFFFFu;
      if (status != 0) detail += program + " -h: exit " + std::to_string(status) + "; ";
    }
    report_.add("start-up", detail.empty() ? Outcome::Passed : Outcome::Failed,
                detail.empty() ? "guard -h and control -h start and exit 0" : detail);
  }

  void elevation() {
    // This process is a standard one: the engine must refuse its install.
    auto refused = c_.runGuard("install");
    if (!refused.ok && has(refused.detail, "access denied")) {
      report_.add("elevation-refused", Outcome::Passed, refused.detail);
    } else if (refused.ok) {
      if (auto why = rightsNotObservable("no access control: install succeeded without elevation")) {
        report_.add("elevation-refused", Outcome::NotObservable, *why);
      } else {
        report_.add("elevation-refused", Outcome::Failed, "install succeeded without elevation");
      }
    } else {
      report_.add("elevation-refused", Outcome::Failed, "not refused for its rights: " + refused.detail);
    }
    // Then through the consent prompt, as the client installs at every start.
    auto granted = c_.install();
    report_.add("install", granted.ok ? Outcome::Passed : Outcome::Failed,
                granted.ok ? "install -parent through the elevated launch: {\"ok\":true}" : granted.detail);
    if (where_ == Where::Windows && probe::elevated()) {
      report_.add("elevation-granted", Outcome::NotObservable, "this process is elevated: no consent prompt was needed");
    } else if (where_ == Where::Windows) {
      report_.add("elevation-granted", granted.ok ? Outcome::Passed : Outcome::Failed,
                  granted.ok ? "the consent prompt was answered and the elevated install succeeded" : granted.detail);
    } else {
      report_.add("elevation-granted", Outcome::NotObservable,
                  notHere(where_, "no consent prompt: the elevated launch runs with the same rights"));
    }
  }

  void handshake() {
    std::string detail;
    for (int i = 0; i < 3; ++i) {
      auto r = c_.runGuard("check");
      if (!r.ok) detail += "check " + std::to_string(i + 1) + ": " + r.detail + "; ";
    }
    const bool ok = detail.empty();
    report_.add("handshake", ok ? Outcome::Passed : Outcome::Failed,
                ok ? "check answered three times by the watch process" : detail);
    if (auto why = rightsNotObservable("no elevation: the watch and this process run with the same rights")) {
      report_.add("handshake-across-rights", Outcome::NotObservable, *why);
    } else {
      report_.add("handshake-across-rights", ok ? Outcome::Passed : Outcome::Failed,
                  ok ? "a standard process's check answered by the elevated watch" : detail);
    }
    // The watch's response: the same user may read it, not write it.
    auto config = fs::path(c_.settings_.guardConfig);
    std::string response;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config.parent_path(), ec)) {
      auto n = entry.path().filename().string();
      if (n.starts_with(config.filename().string() + ".verify-") && n.ends_with(".response")) response = entry.path().string();
    }
    if (response.empty()) {
      report_.add("response-write-refused", Outcome::Failed, "no response file beside the configuration");
    } else if (!probe::canOpenForWriting(response)) {
      report_.add("response-write-refused", Outcome::Passed, "opening the response for writing was refused");
    } else if (auto why = rightsNotObservable("no access control: the response is this user's file")) {
      report_.add("response-write-refused", Outcome::NotObservable, *why);
    } else {
      report_.add("response-write-refused", Outcome::Failed, "this user may write the response");
    }
  }

  // The broker of slot 1 through an upstream hosted here, the probes while it serves, its lines' bytes
  // and its clean exit.
  void broker() {
    const auto& slot = (*c_.settings_.slots)[0];
    std::optional<HostedUpstream> upstream;
    std::string upstreamError;
    if (slot.upstream.ip != "127.0.0.1") {
      upstreamError = "slot 1's upstream must be 127.0.0.1 and a free port: the check hosts it there";
    } else if (auto listener = probe::listenLoopback(slot.upstream.port); !listener) {
      upstreamError = listener.error().text();
    } else {
      upstream.emplace(std::move(*listener), slot.upstream.username, slot.upstream.password);
    }
    auto child = Child::start(slot.broker, {});
    std::string readyLine, events;
    if (child) {
      (*child)->writeLine(c_.brokerLine(0));
      for (auto until = std::chrono::steady_clock::now() + c_.timing_.readyWait;
           readyLine.empty() && std::chrono::steady_clock::now() < until && !(*child)->outputEnded();) {
        auto line = (*child)->readLine(200ms);
        if (line && has(*line, R"("type":"ready")")) readyLine = *line;
        if (line && readyLine.empty()) events += *line + " ";
      }
    }
    const std::uint16_t port = c_.settings_.localPortBase;
    probes(port);
    if (readyLine.empty()) {
      std::string why = !child ? child.error().text() : upstreamError.empty() ? "no ready event: " + events : upstreamError;
      report_.add("broker-relay", Outcome::Failed, why);
    } else {
      relay(port, upstream ? upstream->authenticated() : 0);
    }
    // The lines' bytes through a pipe: "\n" alone ends a line, the messages are UTF-8.
    const bool bytesOk = !readyLine.empty() && !has(readyLine, "\r") && has(readyLine, kReady);
    report_.add("pipe-bytes", bytesOk ? Outcome::Passed : Outcome::Failed,
                bytesOk ? "the ready line ends in \"\\n\" alone and carries its message as UTF-8"
                        : "ready line: " + jsonconv::encode(readyLine));
    if (child) {
      (*child)->closeInput();
      auto status = (*child)->waitOrKill(c_.timing_.exitWait);
      report_.add("broker-exit", status == 0 ? Outcome::Passed : Outcome::Failed,
                  "exit status " + std::to_string(status) + " after its standard input closed");
    }
  }

  void probes(std::uint16_t brokerPort) {
    GuardConfigView config;
    std::ifstream in(fs::path(c_.settings_.guardConfig), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto self = platform::executablePath();
    std::error_code ec;
    if (!jsonconv::decode(bytes, config) || !self || !fs::equivalent(fs::path(*self), fs::path(config.client), ec)) {
      for (auto name : {"probe-broker-port", "probe-other-loopback-port", "probe-outside-address"}) {
        report_.add(name, Outcome::Failed, "run this program as the configured client: " + config.client);
      }
      return;
    }
    auto allowed = probe::connectTo("127.0.0.1", brokerPort, 5s);
    report_.add("probe-broker-port",
                allowed.outcome == probe::Connected::Outcome::Connected ? Outcome::Passed : Outcome::Failed,
                "127.0.0.1:" + std::to_string(brokerPort) + ": " + (allowed.detail.empty() ? "connected" : allowed.detail));
    auto listener = probe::listenLoopback(0);
    if (!listener) {
      report_.add("probe-other-loopback-port", Outcome::Failed, listener.error().text());
    } else {
      blocked("probe-other-loopback-port", "127.0.0.1", probe::localPort(*listener));
    }
    if (!config.control) {
      report_.add("probe-outside-address", Outcome::NotObservable, "the configuration names no management endpoint to try");
    } else {
      blocked("probe-outside-address", config.control->ip, config.control->port);
    }
  }

  // A destination the filters must refuse to the client: refused by the system at once, or not.
  void blocked(std::string_view check, const std::string& ip, std::uint16_t port) {
    auto r = probe::connectTo(ip, port, 5s);
    const std::string to = ip + ":" + std::to_string(port) + ": ";
    if (r.outcome == probe::Connected::Outcome::Blocked) {
      report_.add(check, Outcome::Passed, to + "refused by the system: " + r.detail);
      return;
    }
    const std::string seen = r.outcome == probe::Connected::Outcome::Connected ? "connected" : "not blocked (" + r.detail + ")";
    report_.add(check, unlessWindows(where_),
                to + seen + (where_ == Where::Windows ? ": the filters do not hold"
                                                       : "; " + notHere(where_, "the engine here enforces no filter")));
  }

  void relay(std::uint16_t brokerPort, int proofs) {
    namespace m = tunnel::messages;
    auto fail = [&](std::string why) { report_.add("broker-relay", Outcome::Failed, why); };
    auto c = probe::connectTo("127.0.0.1", brokerPort, 5s);
    if (c.outcome != probe::Connected::Outcome::Connected) return fail("connect to the broker: " + c.detail);
    const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
    const std::string host = "first-run.invalid";  // answered by the hosted upstream, never looked up
    std::vector<std::uint8_t> request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.insert(request.end(), {0x00, 0x50});
    if (!probe::sendAll(c.socket, greeting)) return fail("greeting not sent");
    auto method = readSocks(c.socket, m::parseMethodReply);
    if (!method || method->method != 0x00) return fail("the broker did not accept the greeting");
    if (!probe::sendAll(c.socket, request)) return fail("request not sent");
    auto reply = readSocks(c.socket, m::parseConnectReply);
    if (!reply || reply->reply != 0x00) return fail("CONNECT not answered with success");
    const std::string payload = "first-run 检查\n";
    if (!probe::sendAll(c.socket, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))) {
      return fail("payload not sent");
    }
    std::string echoed;
    std::uint8_t buffer[256];
    while (echoed.size() < payload.size()) {
      auto got = probe::receive(c.socket, buffer, 10s);
      if (!got || *got == 0) break;
      echoed.append(reinterpret_cast<const char*>(buffer), *got);
    }
    if (echoed != payload) return fail("echo differs: " + jsonconv::encode(echoed));
    report_.add("broker-relay", Outcome::Passed,
                "a CONNECT relayed through the upstream hosted here, which took the configured credentials " +
                    std::to_string(proofs) + " time(s), and its bytes echoed back");
  }

  void elevatedPart(const std::string& settingsPath) {
    auto self = platform::executablePath();
    // A name of this run's own: a file that an elevated copy left earlier may not be deletable here.
    const std::string part = c_.settings_.result + ".first-run-" + std::to_string(ownProcessId());
    std::error_code ec;
    fs::remove(part, ec);
    auto status = self ? runElevated(*self, {"-settings", fs::absolute(settingsPath).string(), "-first-run-elevated", part},
                                     fs::path(c_.settings_.guardConfig).parent_path().string(), 120s)
                       : native::Result<std::uint32_t>(std::unexpected(self.error()));
    std::ifstream in(fs::path(part), std::ios::binary);
    int lines = 0;
    for (std::string line; std::getline(in, line);) {
      ReportLine r;
      if (jsonconv::decode(line, r)) report_.write(r), ++lines;
    }
    fs::remove(part, ec);
    if (!status || lines == 0) {
      report_.add("elevated-part", Outcome::Failed,
                  !status ? "the elevated copy did not run: " + status.error().text() : "the elevated copy wrote nothing");
    }
  }

  // In the elevated copy: verify, tamper with one filter, repair, remove.
  void engineChecks() {
    auto verified = c_.runGuard("verify");
    report_.add("verify", verified.ok ? Outcome::Passed : Outcome::Failed,
                verified.ok ? "the engine holds the provider, the sublayer and every filter" : verified.detail);
    auto deleted = deleteOneFilter();
    if (!deleted) {
      for (auto name : {"tamper-verify-names-filter", "tamper-check-fails", "tamper-install-repairs"}) {
        report_.add(name, Outcome::Failed, "deleting a guard filter: " + deleted.error().text());
      }
    } else {
      auto v = c_.runGuard("verify");
      report_.add("tamper-verify-names-filter", !v.ok && has(v.detail, *deleted) ? Outcome::Passed : Outcome::Failed,
                  "deleted \"" + *deleted + "\"; verify: " + (v.ok ? "ok" : v.detail));
      auto check = c_.runGuard("check");
      report_.add("tamper-check-fails",
                  !check.ok && has(check.detail, "network guard verification failed") ? Outcome::Passed : Outcome::Failed,
                  "check: " + (check.ok ? "ok" : check.detail));
      auto installed = c_.runGuard("install");
      auto again = c_.runGuard("verify");
      auto checked = c_.runGuard("check");
      const bool repaired = installed.ok && again.ok && checked.ok;
      report_.add("tamper-install-repairs", repaired ? Outcome::Passed : Outcome::Failed,
                  repaired ? "install, then verify and check succeed"
                           : "install: " + installed.detail + "; verify: " + again.detail + "; check: " + checked.detail);
    }
    auto removed = c_.runGuard("remove");
    auto left = velmoraObjects();
    const bool clean = removed.ok && left && left->empty();
    report_.add("remove-leaves-nothing", clean ? Outcome::Passed : Outcome::Failed,
                clean ? "remove succeeded; the engine holds no Velmora provider, sublayer or filter"
                      : "remove: " + (removed.ok ? std::string("ok") : removed.detail) +
                            "; left: " + (left ? *left : left.error().text()));
  }

 private:
  // Deletes the first filter of the guard's provider through the engine's own interface, as another
  // tool would; its display name.
  native::Result<std::string> deleteOneFilter() {
    auto session = filtering::Session::open("Velmora first-run check");
    if (!session) return std::unexpected(session.error());
    auto providers = session->providers();
    auto filters = session->filters();
    if (!providers || !filters) return native::fail("enumerating the engine failed");
    for (const auto& p : *providers) {
      if (p.Name != "Velmora network guard") continue;
      for (const auto& f : *filters) {
        if (f.Provider != p.ID) continue;
        if (auto r = session->deleteFilter(f.ID); !r) return std::unexpected(r.error());
        return f.Name;
      }
    }
    return native::fail("no filter of the guard's provider");
  }

  // The names of every Velmora object still in the engine, or empty.
  native::Result<std::string> velmoraObjects() {
    auto session = filtering::Session::open("Velmora first-run check");
    if (!session) return std::unexpected(session.error());
    std::string left;
    auto note = [&](const std::string& name) {
      if (name.starts_with("Velmora")) left += name + "; ";
    };
    auto providers = session->providers();
    auto sublayers = session->sublayers();
    auto filters = session->filters();
    if (!providers || !sublayers || !filters) return native::fail("enumerating the engine failed");
    for (const auto& p : *providers) note(p.Name);
    for (const auto& s : *sublayers) note(s.Name);
    for (const auto& f : *filters) {
      for (const auto& p : *providers) {
        if (p.Name.starts_with("Velmora") && f.Provider == p.ID) left += "filter " + f.Name + "; ";
      }
    }
    return left;
  }

  Client& c_;
  Report& report_;
  Where where_;
};

int Client::firstRun(const std::string& settingsPath, const std::string& reportPath) {
  Report report(reportPath);
  if (!report.open()) {
    std::fprintf(stderr, "cannot write the report %s\n", reportPath.c_str());
    return 2;
  }
  logPrograms();
  FirstRun run(*this, report);
  run.startUp();
  run.elevation();
  run.handshake();
  run.broker();
  run.elevatedPart(settingsPath);
  return report.finish(probe::where());
}

int Client::firstRunElevated(const std::string& partPath) {
  Report report(partPath);
  if (!report.open()) return 2;
  FirstRun(*this, report).engineChecks();
  return 0;  // the part's lines are the result; the standard copy writes the summary
}

}  // namespace client
