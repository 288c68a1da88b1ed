#include "events.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace broker {
namespace {

// The line of an event with its "\n", or nothing when it cannot be encoded (then it is not written,
// as a failed write is not).
std::optional<std::string> eventLine(const EventKind& kind, std::optional<tunnel::Failure> failure) {
  auto document = jsonconv::encodeChecked(Event{std::move(failure), kind.message, kind.type});
  if (!document) return std::nullopt;
  document->push_back('\n');
  return std::move(*document);
}

int duplicate(int fd) {
#ifdef _WIN32
  int copy = ::_dup(fd);
  if (copy >= 0) ::_setmode(copy, _O_BINARY);  // bytes unchanged, as on standard output itself
  return copy;
#else
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

void closeDuplicate(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

}  // namespace

tunnel::Failure transportFailure(const char* stage, const native::Error& error) {
  tunnel::Failure failure;
  failure.Kind = "transport";
  failure.Stage = stage;
  failure.Code = tunnel::AuthErrorCode(error);
  failure.Reason = tunnel::AuthErrorReason(error);
  return failure;
}

// What the writer thread shares with the writer; it lives as long as either of them.
struct EventWriter::Queue {
  Queue(int out, EventLimits l) : limits(l) {
    fd = duplicate(out);
    ownsFd = fd >= 0;
    if (!ownsFd) fd = out;
  }

  // The thread's work: each line written with one write (repeated only after a partial write), in
  // order, until the writer ends and the queue is empty.
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !lines.empty(); });
      if (lines.empty()) break;
      std::string line = std::move(lines.front());
      lines.pop_front();
      lock.unlock();
      (void)jsonconv::detail::writeAll(fd, line);  // a failed write is ignored
      lock.lock();
      queued -= line.size();
      wakeWaiters();
      changed.notify_all();
    }
    lock.unlock();
    if (ownsFd) closeDuplicate(fd);
  }

  // Under mu.
  void push(std::string line) {
    queued += line.size();
    lines.push_back(std::move(line));
    changed.notify_all();
  }

  // Under mu, after a line has been written: one waiting report may queue its line for each line
  // written below the bound, and all of them once the queue is empty.
  void wakeWaiters() {
    if (detached || queued >= limits.waitAbove) return;
    if (lines.empty()) {
      for (auto& wake : waiters) wake();
      waiters.clear();
    } else if (!waiters.empty()) {
      waiters.front()();
      waiters.pop_front();
    }
  }

  int fd = -1;
  bool ownsFd = false;
  const EventLimits limits;
  std::mutex mu;
  std::condition_variable changed;  // a line queued or written, or the writer ending
  std::deque<std::string> lines;
  std::size_t queued = 0;  // bytes of the lines queued and of the line being written
  std::deque<std::function<void()>> waiters;
  bool detached = false;
  bool stopping = false;
};

EventWriter::EventWriter(int fd, EventLimits limits) : queue_(std::make_shared<Queue>(fd, limits)) {
  thread_ = std::thread([queue = queue_] { queue->run(); });
}

EventWriter::~EventWriter() {
  bool idle;
  {
    std::lock_guard lock(queue_->mu);
    queue_->stopping = true;
    queue_->detached = true;
    queue_->waiters.clear();
    idle = queue_->queued == 0;
    queue_->changed.notify_all();
  }
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void EventWriter::send(const EventKind& kind, std::optional<tunnel::Failure> failure) {
  auto line = eventLine(kind, std::move(failure));
  if (!line) return;
  std::lock_guard lock(queue_->mu);
  if (queue_->queued >= queue_->limits.dropAbove) return;
  queue_->push(std::move(*line));
}

asio::awaitable<void> EventWriter::report(const EventKind& kind, tunnel::Failure failure) {
  auto line = eventLine(kind, std::move(failure));
  if (!line) co_return;
  auto queue = queue_;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    bool queuedLine = false;
    {
      std::lock_guard lock(queue->mu);
      if (queue->queued < queue->limits.waitAbove) {
        queue->push(std::move(*line));
        queuedLine = true;
      } else if (!queue->detached) {
        queue->waiters.push_back([executor, weak = std::weak_ptr(wake)] {
          asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
          });
        });
      }
    }
    if (queuedLine) co_return;
    co_await wake->async_wait(tunnel::asTuple);
  }
}

bool EventWriter::flush(Clock::duration timeout) {
  std::unique_lock lock(queue_->mu);
  return queue_->changed.wait_for(lock, timeout, [&] { return queue_->queued == 0; });
}

void EventWriter::flush() {
  std::unique_lock lock(queue_->mu);
  queue_->changed.wait(lock, [&] { return queue_->queued == 0; });
}

void EventWriter::detachWaiters() {
  std::lock_guard lock(queue_->mu);
  queue_->detached = true;
  queue_->waiters.clear();
}

}  // namespace broker
