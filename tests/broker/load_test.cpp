// build/bin/broker under load and faults: all 128 slots busy, the upstream killed under open relays,
// the end of input with open relays, and many connections in sequence without growth.
#include <gtest/gtest.h>
#include <signal.h>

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

// broker in front of microsocks, with all 128 slots relaying to an echo target.
struct FullBroker {
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  BrokerProcess broker{upstream.port()};
  std::vector<Fd> relays;
  FullBroker() {
    if (!broker.ready()) ADD_FAILURE() << "broker not ready";
    relays = openRelays(broker.port(), target.port(), 128);
  }
};

TEST(BrokerLoadTest, AllSlotsBusyThenUpstreamKilled) {
  FullBroker full;
  auto& [upstream, target, broker, relays] = full;
  for (auto& r : relays) ASSERT_TRUE(echoes(r.get(), "ping"));

  auto refused = brokertest::connectTo(broker.port());
  auto start = Clock::now();
  EXPECT_TRUE(brokertest::closedWithin(refused.get(), 2s));
  EXPECT_LT(Clock::now() - start, 1s);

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
  auto& [upstream, target, broker, relays] = full;
  auto start = Clock::now();
  broker.child().closeInput();
  EXPECT_EQ(broker.child().wait(5s), 0);
  EXPECT_LT(Clock::now() - start, 2s);  // the open relays would hold it forever; sanitizers slow the exit
  for (auto& r : relays) EXPECT_TRUE(brokertest::closedWithin(r.get(), 2s));
  EXPECT_EQ(broker.child().readRest(1s), "");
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
