#include "health.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace broker {

using Clock = std::chrono::steady_clock;

Health::Health(asio::any_io_executor executor, tunnel::Config config, tunnel::Context::Ptr ctx, EventWriter& events,
               Timing timing)
    : executor_(std::move(executor)), config_(std::move(config)), ctx_(std::move(ctx)), events_(events),
      timing_(timing) {}

void Health::trigger() {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return;
  asio::co_spawn(executor_, task(), asio::detached);
}

asio::awaitable<void> Health::task() {
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{running_};

  if (lastStart_) {
    auto next = *lastStart_ + timing_.healthSpacing;
    auto now = Clock::now();
    if (now < next && !co_await tunnel::sleepFor(ctx_, next - now)) co_return;
  }
  if (ctx_->ended()) co_return;
  lastStart_ = Clock::now();

  auto bound = ctx_->withTimeout(timing_.healthBound);
  auto verified = co_await tunnel::VerifyAuthentication(
      bound,
      [this](const native::Error& first) {
        events_.send(healthRetry, transportFailure("health-authenticate", first));
      },
      config_, timing_.server.auth);
  bound->cancel();
  if (ctx_->ended()) co_return;
  if (!verified) {
    events_.send(upstreamError, transportFailure("health-authenticate", verified.error()));
  } else {
    events_.send(healthOk);
  }
}

}  // namespace broker
