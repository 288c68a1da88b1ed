#pragma once
// Shared helpers of the authentication tests: configurations, outcomes, a port whose connects hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "async.h"
#include "fixtures.h"
#include "tunnel/socks.h"

namespace tunnel::authtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const AuthTiming kShort{.dial = 400ms, .handshake = 400ms, .verify = 1500ms, .retryPause = 100ms};

inline Config configFor(std::uint16_t port, std::string user = brokertest::kUser, std::string pass = brokertest::kPass) {
  return Config{"127.0.0.1", port, std::move(user), std::move(pass), 1080};
}

struct Outcome {
  bool ok = false;
  std::string code, reason, text;
  bool retryable = false;
};

inline Outcome outcomeOf(const native::Result<void>& result) {
  if (result) return {true, {}, {}, {}, false};
  auto* auth = result.error().find<AuthError>();
  return {false, AuthErrorCode(result.error()), AuthErrorReason(result.error()), result.error().text(),
          auth != nullptr && auth->Retryable};
}

inline Outcome authenticate(Config config, AuthTiming timing = kShort, Context::Ptr ctx = Context::background()) {
  return brokertest::runAsync([&]() -> asio::awaitable<Outcome> {
    auto conn = co_await Authenticate(ctx, config, timing);
    if (!conn) co_return outcomeOf(std::unexpected(conn.error()));
    co_return outcomeOf({});
  });
}

// A listener whose backlog is full: the kernel drops further connection attempts, so a connect hangs.
struct FullBacklog {
  brokertest::Fd listener;
  std::vector<brokertest::Fd> fillers;
  std::uint16_t port = 0;
};

inline FullBacklog fullBacklogPort() {
  FullBacklog b;
  b.listener = brokertest::Fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(b.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(b.listener.get(), 0);
  getsockname(b.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  b.port = ntohs(addr.sin_port);
  for (int i = 0; i < 3; ++i) {
    brokertest::Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b.fillers.push_back(std::move(filler));
  }
  std::this_thread::sleep_for(50ms);
  return b;
}

}  // namespace tunnel::authtest
