#include "tunnel/context.h"
#include "tunnel/conn.h"

#include <algorithm>
#include <map>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tunnel {
namespace {

// One background thread that ends contexts when their deadlines pass.
class DeadlineKeeper {
 public:
  static DeadlineKeeper& instance() {
    static DeadlineKeeper keeper;
    return keeper;
  }

  void watch(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    due_.emplace(at, std::move(ctx));
    cv_.notify_one();
  }

  ~DeadlineKeeper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineKeeper() = default;

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto ctx = first->second.lock();
      due_.erase(first);
      lock.unlock();
      if (ctx) ctx->expireIfDue();
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Context::Context(std::optional<Clock::time_point> deadline, std::weak_ptr<Context>) : deadline_(deadline) {}

Context::Ptr Context::background() { return std::make_shared<Context>(std::nullopt, std::weak_ptr<Context>()); }

Context::Ptr Context::withCancel() { return makeChild(deadline_); }

Context::Ptr Context::withDeadline(Clock::time_point deadline) {
  return makeChild(deadline_ ? std::min(*deadline_, deadline) : deadline);
}

Context::Ptr Context::makeChild(std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context>(deadline, weak_from_this());
  End inherited;
  {
    std::lock_guard lock(mu_);
    inherited = cause_;
    if (inherited == End::None) {
      std::erase_if(children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
      children_.push_back(child);
    }
  }
  if (inherited != End::None) {
    child->end(inherited);
  } else if (deadline) {
    DeadlineKeeper::instance().watch(*deadline, child);
  }
  return child;
}

bool Context::ended() { return cause() != End::None; }

End Context::cause() {
  {
    std::lock_guard lock(mu_);
    if (cause_ != End::None || !deadline_ || Clock::now() < *deadline_) return cause_;
  }
  end(End::DeadlineExceeded);
  std::lock_guard lock(mu_);
  return cause_;
}

void Context::expireIfDue() {
  if (deadline_ && Clock::now() >= *deadline_) end(End::DeadlineExceeded);
}

void Context::end(End cause) {
  std::vector<std::weak_ptr<Context>> children;
  std::unique_lock lock(mu_);
  if (cause_ != End::None) return;
  cause_ = cause;
  children.swap(children_);
  cv_.notify_all();
  runningThread_ = std::this_thread::get_id();
  while (!hooks_.empty()) {
    auto [id, hook] = std::move(hooks_.front());
    hooks_.erase(hooks_.begin());
    runningHook_ = id;
    lock.unlock();
    hook();
    lock.lock();
    runningHook_ = 0;
    cv_.notify_all();
  }
  lock.unlock();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->end(cause);
  }
}

Context::HookId Context::onEnd(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  HookId id = nextHook_++;
  if (cause_ == End::None && deadline_ && Clock::now() >= *deadline_) {
    lock.unlock();
    end(End::DeadlineExceeded);
    lock.lock();
  }
  if (cause_ != End::None) {
    lock.unlock();
    hook();
    return id;
  }
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

bool Context::removeHook(HookId id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; });
  if (it != hooks_.end()) {
    hooks_.erase(it);
    return true;
  }
  if (runningThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return runningHook_ != id; });
  }
  return false;
}

bool Context::waitFor(Clock::duration timeout) {
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, until, [&] { return cause_ != End::None; })) return true;
  }
  return ended();
}

asio::awaitable<bool> sleepFor(Context::Ptr ctx, Context::Clock::duration duration) {
  if (ctx->ended()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto until = Context::Clock::now() + duration;
  if (auto deadline = ctx->deadline(); deadline && *deadline < until) until = *deadline;
  timer->expires_at(until);
  auto hook = ctx->onEnd([executor, weak = std::weak_ptr(timer)] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  co_await timer->async_wait(asTuple);
  ctx->removeHook(hook);
  co_return !ctx->ended();
}

}  // namespace tunnel
