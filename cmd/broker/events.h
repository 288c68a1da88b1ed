#pragma once
// The broker's event lines on standard output: one JSON object per line, written whole under one lock.
#include <mutex>
#include <optional>
#include <string>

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

class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  // Writes one line; a failed write is ignored.
  void send(const EventKind& kind, std::optional<tunnel::Failure> failure = std::nullopt);

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace broker
