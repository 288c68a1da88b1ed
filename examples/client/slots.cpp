// broker: one per slot, its events read as they come, restarted by the exit-status table with its
// backoff (docs/integration.md, "After each outcome", broker, and "Exit status").
#include "client.h"
#include "jsonconv/json.h"

namespace client {

namespace {

struct Failure {
  std::string stage;
  std::string reason;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("stage", &Failure::stage), jsonconv::field("reason", &Failure::reason)};
  }
};

struct Event {
  std::string type;
  std::optional<Failure> failure;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("type", &Event::type), jsonconv::field("failure", &Event::failure)};
  }
};

struct BrokerConfig {
  std::string ip;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::uint16_t listenPort = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ip", &BrokerConfig::ip), jsonconv::field("port", &BrokerConfig::port),
                      jsonconv::field("username", &BrokerConfig::username),
                      jsonconv::field("password", &BrokerConfig::password),
                      jsonconv::field("listenPort", &BrokerConfig::listenPort)};
  }
};

}  // namespace

std::string Client::brokerLine(std::size_t slot) const {
  const Upstream& u = (*settings_.slots)[slot].upstream;
  // Slot i's port is localPortBase + i - 1: the only loopback ports the guard lets the client reach.
  auto listenPort = static_cast<std::uint16_t>(settings_.localPortBase + slot);
  return jsonconv::encode(BrokerConfig{u.ip, u.port, u.username, u.password, listenPort});
}

void Client::runBroker(std::size_t slot, BrokerExit& exit, bool& wasStable) {
  const int number1 = static_cast<int>(slot) + 1;
  auto child = Child::start((*settings_.slots)[slot].broker, {});
  if (!child) {
    log_.write("broker-start", {number("slot", number1), text("error", child.error().text())});
    exit.status = 0xFFFFFFFF;
    return;
  }
  Child& broker = **child;
  // The configuration line holds the upstream password: it goes to the broker's standard input only.
  broker.writeLine(brokerLine(slot));
  log_.write("broker-start", {number("slot", number1), number("pid", broker.pid())});
  {
    std::lock_guard lock(mutex_);
    slots_[slot].broker = &broker;
  }
  auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> readyAt;
  bool stopping = false;
  while (!broker.outputEnded()) {
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping) break;
    if (!readyAt && std::chrono::steady_clock::now() - started > timing_.readyWait) {
      log_.write("broker-not-ready", {number("slot", number1), number("after-ms", timing_.readyWait.count())});
      broker.kill();
      break;
    }
    auto eventLine = broker.readLine(std::chrono::milliseconds(200));
    if (!eventLine) continue;
    log_.write("event", {number("slot", number1), json("event", *eventLine)});
    Event event;
    if (!jsonconv::decode(*eventLine, event)) continue;
    std::lock_guard lock(mutex_);
    if (event.type == "ready") {
      readyAt = std::chrono::steady_clock::now();
      slots_[slot].ready = true;
    } else if (event.type == "upstream-error") {
      slots_[slot].upstreamError = true;  // stop using the slot before the user reads its message
    } else if (event.type == "proxy-health-ok") {
      slots_[slot].upstreamError = false;
    } else if (event.type == "error" && event.failure && event.failure->stage == "startup-authenticate") {
      exit.sawStartupError = true;
      exit.reason = event.failure->reason;
    }
    updateNetworking();
  }
  if (stopping) {
    broker.closeInput();  // the clean end: the broker exits with status 0
    exit.inputClosedByUs = true;
  }
  exit.status = broker.waitOrKill(timing_.exitWait);
  wasStable = readyAt && std::chrono::steady_clock::now() - *readyAt >= timing_.stableAfter;
  std::lock_guard lock(mutex_);
  slots_[slot].broker = nullptr;
  slots_[slot].ready = false;
  slots_[slot].upstreamError = false;
  updateNetworking();
}

void Client::supervise(std::size_t slot) {
  const int number1 = static_cast<int>(slot) + 1;
  BrokerAdvice last = BrokerAdvice::Done;
  int attempt = 0;
  for (;;) {
    BrokerExit exit;
    bool wasStable = false;
    runBroker(slot, exit, wasStable);
    auto advice = adviseBroker(exit);
    if (advice == BrokerAdvice::Done) {
      log_.write("broker-exit", {number("slot", number1), hex("exit", exit.status), text("advice", name(advice))});
      return;
    }
    // The backoff grows while the same outcome repeats, and starts over after a run that served a while.
    attempt = (advice == last && !wasStable) ? attempt + 1 : 1;
    last = advice;
    auto delay = brokerDelay(advice, attempt, timing_.backoff);
    log_.write("broker-exit", {number("slot", number1), hex("exit", exit.status), text("advice", name(advice)),
                               number("attempt", attempt), number("delay-ms", delay ? delay->count() : -1)});
    if (!delay) {
      log_.write("slot-given-up", {number("slot", number1)});
      return;
    }
    if (!sleepUnlessStopping(*delay)) return;
  }
}

void Client::askHealthChecks() {
  // A slot in upstream-error is asked again with every periodic round and comes back after
  // proxy-health-ok; the broker starts checks at least 2 s apart whatever we ask.
  std::lock_guard lock(mutex_);
  for (auto& s : slots_) {
    if (s.broker != nullptr && s.upstreamError) s.broker->writeLine(R"({"type":"check"})");
  }
}

}  // namespace client
