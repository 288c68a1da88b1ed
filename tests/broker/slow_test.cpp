// Real-time bounds of build/bin/broker: the 15 s client deadline and the 2 s spacing of health checks.
#include <gtest/gtest.h>

#include <thread>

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
