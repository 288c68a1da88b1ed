#pragma once
// The broker's cancellation context: an optional deadline, a cancel operation, end hooks and children.
//
// A context ends once, either by cancellation or by its deadline. Ending it runs its end hooks (each
// once, on the thread that ended it, which is never the thread waiting on the guarded operation) and
// ends its children with the same cause. Children carry the earlier of their own and their parent's
// deadline. A deadline is kept by a background thread, and `ended()` also notices a passed deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

namespace tunnel {

enum class End { None, Cancelled, DeadlineExceeded };

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Context>;
  using HookId = std::uint64_t;

  // A context without deadline that ends only when cancelled.
  static Ptr background();

  // Children: ending this context ends them; a child's deadline is never later than this one's.
  Ptr withCancel();
  Ptr withDeadline(Clock::time_point deadline);
  Ptr withTimeout(Clock::duration timeout) { return withDeadline(Clock::now() + timeout); }

  void cancel() { end(End::Cancelled); }
  bool ended();
  End cause();  // End::None while the context is live
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Registers a hook that runs once when the context ends; at once, on this thread, if it already has.
  HookId onEnd(std::function<void()> hook);
  // Removes a hook. True when it had not run; false when it has run. When it is running on another
  // thread, waits for it to finish, so that after the call the hook is neither running nor will run.
  bool removeHook(HookId id);

  // Blocks until the context ends or the timeout passes; true when it has ended.
  bool waitFor(Clock::duration timeout);

  Context(std::optional<Clock::time_point> deadline, std::weak_ptr<Context> parent);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Used by the deadline keeper; ends the context by its deadline when that has passed.
  void expireIfDue();

 private:
  Ptr makeChild(std::optional<Clock::time_point> deadline);
  void end(End cause);

  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  End cause_ = End::None;
  HookId nextHook_ = 1;
  std::vector<std::pair<HookId, std::function<void()>>> hooks_;
  std::vector<std::weak_ptr<Context>> children_;
  HookId runningHook_ = 0;
  std::thread::id runningThread_;
};

// Waits for the timer or for the context to end, whichever comes first, on the caller's executor
// (which must be single-threaded). True when the full duration passed with the context still live.
asio::awaitable<bool> sleepFor(Context::Ptr ctx, Context::Clock::duration duration);

}  // namespace tunnel
