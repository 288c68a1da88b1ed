#pragma once
// The broker's event lines on standard output: one JSON object per line, each written whole with one
// write, in the order the lines were queued, by a writer thread of their own. A reader of standard
// output that is slow, or that stops reading, therefore never holds up the I/O thread: the relays, the
// acceptor and the health checks go on. A standard output that is non-blocking is waited on (poll)
// while it is full, as a blocking one would be; no line is lost to it.
//
// Memory stays bounded while standard output is not read. A connection's report waits, without
// blocking its thread, while the queue holds `waitAbove` bytes or more, so it holds up only the
// connection that reports (which keeps its slot meanwhile). Every other line (start-up, health) never
// waits; one that finds `dropAbove` bytes or more queued is dropped, as a failed write is.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>

#include "jsonconv/json.h"
#include "tunnel/server.h"

namespace broker {

// The event types and their fixed messages.
struct EventKind {
  const char* type;
  const char* message;
};
inline constexpr EventKind startupFailed{"error", "远端代理认证或连接失败"};
inline constexpr EventKind portUnavailable{"error", "本地代理端口被占用"};
inline constexpr EventKind ready{"ready", "代理已就绪"};
inline constexpr EventKind requestError{"request-error", "单个网页请求失败"};
inline constexpr EventKind healthRetry{"proxy-health-retry", "代理核验遇到短暂网络异常，正在进行最后一次核验"};
inline constexpr EventKind upstreamError{"upstream-error", "代理独立核验失败，已停止联网"};
inline constexpr EventKind healthOk{"proxy-health-ok", "代理核验正常，保留当前页面"};

// The line written, as these exact bytes, in place of all events when the configuration line is bad.
inline constexpr std::string_view invalidConfigurationLine = "{\"type\":\"error\",\"message\":\"代理配置无效\"}\n";

struct Event {
  std::optional<tunnel::Failure> failure;
  std::string message;
  std::string type;

  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("failure", &Event::failure, jsonconv::Omit::WhenEmpty),
                      jsonconv::field("message", &Event::message), jsonconv::field("type", &Event::type)};
  }
};

// A failure of the kind "transport" at `stage`, with the code and reason of `error`.
tunnel::Failure transportFailure(const char* stage, const native::Error& error);

// Bytes of queued lines at which reports wait and other lines are dropped.
struct EventLimits {
  std::size_t waitAbove = 256 * 1024;
  std::size_t dropAbove = 512 * 1024;
};

class EventWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to its own duplicate of `fd`, so that the writer never touches a descriptor the caller closed.
  explicit EventWriter(int fd, EventLimits limits = {});
  // Lines still queued are written by the thread, which ends after them; it is left to end on its own
  // when a write of it is blocked.
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Queues a line without waiting; any thread.
  void send(const EventKind& kind, std::optional<tunnel::Failure> failure = std::nullopt);
  // Queues the line of a connection's report; while the queue is full it waits on the caller's
  // executor, which must be single-threaded, without blocking it.
  asio::awaitable<void> report(const EventKind& kind, tunnel::Failure failure);
  // Waits until every queued line has been written (true), or until the timeout has passed.
  bool flush(Clock::duration timeout);
  // Waits until every queued line has been written.
  void flush();
  // No waiting report is woken from now on: called before the executor they wait on goes away.
  void detachWaiters();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace broker
