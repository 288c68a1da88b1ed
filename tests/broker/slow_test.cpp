// Real-time bounds of build/bin/broker: the 15 s client deadline and the 2 s spacing of health checks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BrokerSlowTest, SilentClientIsDroppedAfterFifteenSeconds) {
  brokertest::Microsocks upstream;
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  auto start = Clock::now();  // before the connect, so before handling began
  auto silent = brokertest::connectTo(broker.port());
  auto greeted = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::sendBytes(greeted.get(), brokertest::hex("05 01 00")));
  ASSERT_TRUE(brokertest::closedWithin(silent.get(), 20s));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 15s);
  EXPECT_LT(elapsed, 17s);
  EXPECT_TRUE(brokertest::closedWithin(greeted.get(), 2s));
  EXPECT_FALSE(broker.child().readLine(100ms));
}

// Clients whose request trickles in across the 15 s limit, one byte of a 255-byte name every 4 ms,
// and then stop and stay open: every one is dropped soon after its limit, however its reads and the
// deadline meet.
TEST(BrokerSlowTest, RequestTricklingAcrossTheLimitIsDroppedAtIt) {
  brokertest::Microsocks upstream;
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  constexpr int kClients = 40;
  std::vector<bool> dropped(kClients, false);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const auto start = Clock::now();
      auto client = brokertest::connectTo(broker.port());
      if (!brokertest::sendBytes(client.get(), brokertest::hex("05 01 00")) ||
          brokertest::readBytes(client.get(), 2) != brokertest::hex("05 00") ||
          !brokertest::sendBytes(client.get(), brokertest::hex("05 01 00 03 ff"))) {
        return;
      }
      std::this_thread::sleep_until(start + 14500ms);
      for (int k = 0; k < 255; ++k) {
        if (send(client.get(), "n", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(4ms);
      }
      // Dropped at 15 s; 5 s to spare for a loaded machine.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 20s - Clock::now());
      dropped[i] = brokertest::closedWithin(client.get(), std::max(left, 0ms));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(dropped[i]) << "client " << i;
}

TEST(BrokerSlowTest, HealthChecksBeginTwoSecondsApart) {
  brokertest::Microsocks upstream;
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  auto start = Clock::now();
  broker.child().write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.child().readLine(5s), brokertest::kHealthOkLine);
  EXPECT_LT(Clock::now() - start, 1500ms);  // at once: no check began before it
  // The running flag drops right after the event is queued; a check sent before that is dropped.
  std::this_thread::sleep_for(300ms);
  broker.child().write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.child().readLine(5s), brokertest::kHealthOkLine);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 4s);
}

}  // namespace
