#include "tunnel/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, CancelEndsOnceAndRunsEachHookOnce) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx->ended());
  EXPECT_EQ(ctx->cause(), End::None);
  EXPECT_FALSE(ctx->deadline());
  std::atomic<int> runs{0};
  ctx->onEnd([&] { ++runs; });
  ctx->cancel();
  ctx->cancel();
  EXPECT_TRUE(ctx->ended());
  EXPECT_EQ(ctx->cause(), End::Cancelled);
  EXPECT_EQ(runs.load(), 1);
  // A hook registered after the end runs at once.
  ctx->onEnd([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, DeadlineEndsItOnAnotherThread) {
  auto start = Clock::now();
  auto ctx = Context::background()->withTimeout(50ms);
  ASSERT_TRUE(ctx->deadline());
  std::atomic<bool> ranElsewhere{false};
  auto self = std::this_thread::get_id();
  std::atomic<bool> done{false};
  ctx->onEnd([&] {
    ranElsewhere = std::this_thread::get_id() != self;
    done = true;
  });
  while (!done && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(ranElsewhere.load());
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(ctx->cause(), End::DeadlineExceeded);
  ctx->cancel();  // a later cancel changes nothing
  EXPECT_EQ(ctx->cause(), End::DeadlineExceeded);
}

TEST(ContextTest, RemovedHookNeverRuns) {
  auto ctx = Context::background();
  bool ran = false;
  auto id = ctx->onEnd([&] { ran = true; });
  EXPECT_TRUE(ctx->removeHook(id));
  ctx->cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ctx->removeHook(id));
}

TEST(ContextTest, RemovingARunningHookWaitsForIt) {
  auto ctx = Context::background();
  std::atomic<bool> started{false}, finished{false};
  auto id = ctx->onEnd([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(ctx->removeHook(id));
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, ChildrenEndWithTheirParent) {
  auto parent = Context::background()->withCancel();
  auto child = parent->withCancel();
  auto grandchild = child->withTimeout(1h);
  parent->cancel();
  EXPECT_EQ(child->cause(), End::Cancelled);
  EXPECT_EQ(grandchild->cause(), End::Cancelled);
  // A child of an ended context is born ended.
  EXPECT_EQ(parent->withCancel()->cause(), End::Cancelled);
}

TEST(ContextTest, ChildDeadlineIsNeverLaterThanTheParentsAndEndsOnlyTheChild) {
  auto parent = Context::background()->withTimeout(1h);
  auto later = parent->withTimeout(2h);
  EXPECT_EQ(later->deadline(), parent->deadline());
  auto earlier = parent->withTimeout(30ms);
  EXPECT_TRUE(earlier->waitFor(5s));
  EXPECT_EQ(earlier->cause(), End::DeadlineExceeded);
  EXPECT_FALSE(parent->ended());
  auto own = parent->withCancel();
  own->cancel();
  EXPECT_FALSE(parent->ended());

  auto shortParent = Context::background()->withTimeout(30ms);
  auto child = shortParent->withCancel();
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_EQ(child->cause(), End::DeadlineExceeded);
}

TEST(ContextTest, WaitForReturnsAtTheTimeoutWhileLive) {
  auto ctx = Context::background();
  auto start = Clock::now();
  EXPECT_FALSE(ctx->waitFor(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ContextTest, SleepRunsTheFullTimerWhileLive) {
  auto ctx = Context::background();
  auto start = Clock::now();
  EXPECT_TRUE(brokertest::runAsync([&] { return sleepFor(ctx, 60ms); }));
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(ContextTest, SleepStopsWhenTheContextIsCancelledFromAnotherThread) {
  auto ctx = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(brokertest::runAsync([&] { return sleepFor(ctx, 10s); }));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

TEST(ContextTest, SleepStopsAtTheContextsDeadline) {
  auto ctx = Context::background()->withTimeout(50ms);
  auto start = Clock::now();
  EXPECT_FALSE(brokertest::runAsync([&] { return sleepFor(ctx, 10s); }));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(brokertest::runAsync([&] { return sleepFor(ctx, 10s); }));
}

}  // namespace
}  // namespace tunnel
