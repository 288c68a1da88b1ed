#pragma once
// The health supervisor: at most one verification of the upstream proxy at a time, started no sooner
// than the spacing after the previous one began; triggers that arrive meanwhile are dropped.
#include <atomic>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "events.h"
#include "timing.h"
#include "tunnel/context.h"
#include "tunnel/socks.h"

namespace broker {

class Health {
 public:
  // `ctx` is the health context: it ends when the broker shuts down. Tasks run on `executor`.
  Health(asio::any_io_executor executor, tunnel::Config config, tunnel::Context::Ptr ctx, EventWriter& events,
         Timing timing);

  // Starts a health check unless one is pending or running; any thread.
  void trigger();

 private:
  asio::awaitable<void> task();

  asio::any_io_executor executor_;
  tunnel::Config config_;
  tunnel::Context::Ptr ctx_;
  EventWriter& events_;
  Timing timing_;
  std::atomic<bool> running_{false};
  std::optional<std::chrono::steady_clock::time_point> lastStart_;  // only the task holding the flag
};

}  // namespace broker
