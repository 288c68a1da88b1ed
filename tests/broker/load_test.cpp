// build/bin/broker under load and faults: all 128 slots busy, the upstream killed under open relays,
// the end of input with open relays, and many connections in sequence without growth.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using brokertest::BrokerProcess;
using brokertest::Fd;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<Fd> openRelays(std::uint16_t brokerPort, std::uint16_t target, int count) {
  std::vector<Fd> relays;
  for (int i = 0; i < count; ++i) {
    relays.push_back(brokertest::connectTo(brokerPort));
    if (!brokertest::socksConnect(relays.back().get(), target)) ADD_FAILURE() << "relay " << i << " not opened";
  }
  return relays;
}

bool echoes(int fd, const std::string& text) {
  return brokertest::sendBytes(fd, text) && brokertest::readBytes(fd, text.size()) == text;
}

// broker in front of microsocks, with an echo target behind them.
struct ServingBroker {
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  BrokerProcess broker{upstream.port()};
  ServingBroker() {
    if (!broker.ready()) ADD_FAILURE() << "broker not ready";
  }
};

// The same with all 128 slots relaying to the target.
struct FullBroker {
  ServingBroker serving;
  std::vector<Fd> relays = openRelays(serving.broker.port(), serving.target.port(), 128);
};

TEST(BrokerLoadTest, AllSlotsBusyThenUpstreamKilled) {
  FullBroker full;
  auto& [upstream, target, broker] = full.serving;
  auto& relays = full.relays;
  for (auto& r : relays) ASSERT_TRUE(echoes(r.get(), "ping"));

  // Closed at once, without waiting for the 15 s client deadline.
  auto refused = brokertest::connectTo(broker.port());
  EXPECT_TRUE(brokertest::closedWithin(refused.get(), 5s));

  relays.front().reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Fd next = brokertest::connectTo(broker.port());
    if (brokertest::socksConnect(next.get(), target.port()) && echoes(next.get(), "next")) {
      served = true;
      relays.front() = std::move(next);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served);

  upstream.stop();
  for (auto& r : relays) EXPECT_TRUE(brokertest::closedWithin(r.get(), 3s));
  // Every relay failed inside the data phase: no event for any of them.
  EXPECT_FALSE(broker.child().readLine(200ms));
}

TEST(BrokerLoadTest, EndOfInputWithAllRelaysOpenExitsAtOnce) {
  FullBroker full;
  auto& [upstream, target, broker] = full.serving;
  auto& relays = full.relays;
  broker.child().closeInput();
  EXPECT_EQ(broker.child().wait(5s), 0);  // the open relays would hold it forever
  for (auto& r : relays) EXPECT_TRUE(brokertest::closedWithin(r.get(), 2s));
  EXPECT_EQ(broker.child().readRest(1s), "");
}

// Standard output left unread while events pile up far beyond what its pipe holds: an open relay still
// echoes and a new client is still served; once the output is read, every line is there, in order.
TEST(BrokerLoadTest, UnreadOutputHoldsUpNoConnection) {
  ServingBroker serving;
  auto& [upstream, target, broker] = serving;
  auto open = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::socksConnect(open.get(), target.port()));
  ASSERT_TRUE(echoes(open.get(), "before"));

  // Each refused destination is one line of about 150 bytes: 1200 of them are nearly three times the
  // 64 KiB that a pipe holds.
  const auto refusedPort = testsupport::freePort();
  constexpr int kRefusals = 1200;
  for (int i = 0; i < kRefusals; ++i) {
    Fd client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::sendBytes(client.get(), brokertest::hex("05 01 00") +
                                                        brokertest::connectRequestIPv4(refusedPort)));
    auto answer = brokertest::readBytes(client.get(), 12, 5s);
    ASSERT_EQ(answer.size(), 12u) << "refusal " << i << " was not answered";
    ASSERT_NE(answer[3], 0) << "refusal " << i;
  }
  EXPECT_TRUE(echoes(open.get(), "during"));
  Fd fresh = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::socksConnect(fresh.get(), target.port()));
  EXPECT_TRUE(echoes(fresh.get(), "fresh"));
  broker.child().write("{\"type\":\"check\"}\n");

  const std::string head = "{\"failure\":{\"kind\":\"target\",\"stage\":\"connect-rejected\",\"host\":\"127.0.0.1\","
                           "\"port\":" + std::to_string(refusedPort) + ",\"reply\":";
  const std::string tail = "},\"message\":\"单个网页请求失败\",\"type\":\"request-error\"}";
  for (int i = 0; i < kRefusals; ++i) {
    auto line = broker.child().readLine(5s);
    ASSERT_TRUE(line) << "line " << i;
    ASSERT_TRUE(line->starts_with(head) && line->ends_with(tail)) << "line " << i << ": " << *line;
  }
  EXPECT_EQ(broker.child().readLine(5s), brokertest::kHealthOkLine);
}

// Why the descriptor limit of the broker process cannot be lowered here, or empty when it can: only a
// Linux process of this build can be limited so, and not one whose sanitizer runtime needs descriptors
// of its own (UBSan, built in with ASan here, probes memory through a pipe and fails without one).
std::string noDescriptorLimits() {
  const char* other = std::getenv("NATIVE_PROGRAM_BROKER");
  if (other != nullptr && *other != '\0') return "the tests drive another build of the broker";
#if defined(__SANITIZE_ADDRESS__)
  return "the sanitizer runtime needs descriptors of its own";
#else
  return "";
#endif
}

// Lowers the soft limit on open descriptors of a running process so that exactly `spare` more can be
// opened (the lowest free numbers are taken first); the old limit comes back at the end of the scope.
class DescriptorLimit {
 public:
  DescriptorLimit(pid_t pid, int spare) : pid_(pid) {
    if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) != 0) ADD_FAILURE() << "cannot read the limit";
    std::vector<long> open;
    auto path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') open.push_back(std::atol(e->d_name));
      }
      closedir(dir);
    }
    // The limit is the number of the first free descriptor that must not be opened.
    rlim_t limit = 0;
    for (int free = 0;; ++limit) {
      if (std::find(open.begin(), open.end(), static_cast<long>(limit)) != open.end()) continue;
      if (free++ == spare) break;
    }
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    if (prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) != 0) ADD_FAILURE() << "cannot lower the limit";
  }
  ~DescriptorLimit() { prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  pid_t pid_;
  rlimit old_{};
};

// Without a descriptor to spare the broker cannot accept: it pauses and tries again instead of ending,
// and serves the waiting client once descriptors are free again.
TEST(BrokerLoadTest, AcceptWithoutDescriptorsWaitsAndServesOnceTheyAreFree) {
  if (auto reason = noDescriptorLimits(); !reason.empty()) GTEST_SKIP() << reason;
  ServingBroker serving;
  auto& [upstream, target, broker] = serving;
  Fd waiting;
  {
    DescriptorLimit limit(broker.child().pid(), 0);
    waiting = brokertest::connectTo(broker.port());  // the kernel completes it; the accept fails
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(brokertest::sendBytes(waiting.get(), brokertest::hex("05 01 00")));
    EXPECT_FALSE(broker.child().wait(1500ms)) << "the broker ended";
    EXPECT_EQ(brokertest::readBytes(waiting.get(), 2, 10ms), "");
  }
  EXPECT_EQ(brokertest::readBytes(waiting.get(), 2, 5s), brokertest::hex("05 00"));
  ASSERT_TRUE(brokertest::sendBytes(waiting.get(), brokertest::connectRequestIPv4(target.port())));
  EXPECT_EQ(brokertest::readBytes(waiting.get(), 4), brokertest::hex("05 00 00 01"));
  EXPECT_EQ(brokertest::readBytes(waiting.get(), 6).size(), 6u);
  EXPECT_TRUE(echoes(waiting.get(), "served"));
  auto next = openRelays(broker.port(), target.port(), 1);
  EXPECT_TRUE(echoes(next.front().get(), "next"));
  EXPECT_FALSE(broker.child().readLine(200ms));
}

// With only the two connections' descriptors to spare, the relay cannot get its pipes: it copies
// instead, and a client answered with success is relayed.
TEST(BrokerLoadTest, RelayWithoutDescriptorsForItsPipesStillRelays) {
  if (auto reason = noDescriptorLimits(); !reason.empty()) GTEST_SKIP() << reason;
  ServingBroker serving;
  auto& [upstream, target, broker] = serving;
  DescriptorLimit limit(broker.child().pid(), 2);
  Fd client = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::socksConnect(client.get(), target.port()));
  EXPECT_TRUE(echoes(client.get(), "relayed"));
  const std::string big(256 * 1024, 'b');
  std::thread writer([&] { brokertest::sendBytes(client.get(), big); });
  EXPECT_TRUE(brokertest::readBytes(client.get(), big.size(), 10s) == big);
  writer.join();
  EXPECT_FALSE(broker.child().readLine(200ms));
}

// Started under a low soft limit on descriptors, the broker raises it to the hard one. The pipes of a
// burst of bulk relays are closed again once the burst is over: the broker keeps only a few.
TEST(BrokerLoadTest, DescriptorLimitRaisedAndPipesOfABurstClosedAfterIt) {
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
  rlimit low = inherited;
  low.rlim_cur = std::min<rlim_t>(inherited.rlim_max, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  BrokerProcess broker(upstream.port());
  setrlimit(RLIMIT_NOFILE, &inherited);
  ASSERT_TRUE(broker.ready());
  const auto pid = broker.child().pid();
  rlimit raised{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

  const int before = brokertest::openFds(pid);
  {
    auto relays = openRelays(broker.port(), target.port(), 32);
    const std::string bulk(256 * 1024, 'b');
    std::vector<std::thread> writers;
    for (auto& r : relays) writers.emplace_back([&bulk, fd = r.get()] { brokertest::sendBytes(fd, bulk); });
    for (auto& r : relays) EXPECT_TRUE(brokertest::readBytes(r.get(), bulk.size(), 10s) == bulk);
    for (auto& w : writers) w.join();
  }
  // Each relay spliced both ways: 64 pipes were in use at once. A few are kept (two descriptors each).
  int after = brokertest::openFds(pid);
  for (int i = 0; i < 300 && after > before + 8; ++i) {
    std::this_thread::sleep_for(10ms);
    after = brokertest::openFds(pid);
  }
  EXPECT_LE(after, before + 8);
}

// The upstream answers CONNECT itself and echoes, so each connection costs only the broker's work.
void echoingUpstream(brokertest::Peer& p) {
  brokertest::acceptAuthentication(p);
  if (brokertest::readConnectRequest(p).size() < 10) return;
  p.write(brokertest::hex("05 00 00 01 7f 00 00 01 00 50"));
  for (;;) {
    auto b = p.read(1, 10s);
    if (b.empty() || !p.write(b)) return;
  }
}

TEST(BrokerLoadTest, TenThousandConnectionsInSequenceLeaveNoGrowth) {
  brokertest::ScriptedUpstream upstream(echoingUpstream);
  BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  auto pid = broker.child().pid();
  auto one = [&](int i) {
    Fd client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::socksConnect(client.get(), 80, i % 2 == 0)) << i;
    ASSERT_TRUE(echoes(client.get(), "x")) << i;
  };
  auto settled = [&](int expectedFds) {
    for (int i = 0; i < 100 && brokertest::openFds(pid) != expectedFds; ++i) std::this_thread::sleep_for(10ms);
    return brokertest::openFds(pid);
  };
  for (int i = 0; i < 500; ++i) one(i);
  std::this_thread::sleep_for(100ms);
  int fdsBefore = brokertest::openFds(pid);
  long rssBefore = brokertest::residentKiB(pid);
  for (int i = 500; i < 10000; ++i) {
    one(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(settled(fdsBefore), fdsBefore);
  // Sanitizer builds keep freed memory in quarantine and shadow memory, so only plain builds weigh it.
  if (!kSanitized) {
    EXPECT_LT(brokertest::residentKiB(pid) - rssBefore, 2048) << "KiB resident before: " << rssBefore;
  }
  EXPECT_FALSE(broker.child().readLine(100ms));
}

}  // namespace
