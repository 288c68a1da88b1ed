#include "tunnel/socks.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "tunnel/read_message.h"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// The IPv4 address that `ip` stands for: a dotted-quad address, or an IPv4-mapped IPv6 address. A text
// with a NUL in it is none: the parser would read only what comes before the NUL.
std::optional<asio::ip::address_v4> parseIPv4(const std::string& ip) {
  if (ip.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return asio::ip::address_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::array<unsigned char, 4> bytes;
    std::memcpy(bytes.data(), &v6.s6_addr[12], 4);
    return asio::ip::address_v4(bytes);
  }
  return std::nullopt;
}

bool portInRange(std::int64_t port) { return port >= 1 && port <= 65535; }
bool lengthInRange(const std::string& text) { return !text.empty() && text.size() <= 255; }

Clock::time_point boundedBy(Context& ctx, Clock::duration bound) {
  auto at = Clock::now() + bound;
  if (auto deadline = ctx.deadline(); deadline && *deadline < at) return *deadline;
  return at;
}

// Runs at every way out of Authenticate: the context hook is removed and can no longer close the
// connection, whether it is handed to the caller or closed.
class HookGuard {
 public:
  HookGuard(Context& ctx, Conn& conn) : ctx_(ctx), conn_(conn) {
    conn_.armRemoteClose(true);
    id_ = ctx_.onEnd(conn_.remoteCloser());
  }
  ~HookGuard() {
    ctx_.removeHook(id_);
    conn_.armRemoteClose(false);
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;

 private:
  Context& ctx_;
  Conn& conn_;
  Context::HookId id_ = 0;
};

std::vector<std::uint8_t> credentialsRequest(const Config& config) {
  std::vector<std::uint8_t> request;
  request.reserve(3 + config.Username.size() + config.Password.size());
  request.push_back(0x01);
  request.push_back(static_cast<std::uint8_t>(config.Username.size()));
  request.insert(request.end(), config.Username.begin(), config.Username.end());
  request.push_back(static_cast<std::uint8_t>(config.Password.size()));
  request.insert(request.end(), config.Password.begin(), config.Password.end());
  return request;
}

}  // namespace

native::Result<void> Validate(const Config& config) {
  if (!parseIPv4(config.IP) || !portInRange(config.Port) || !portInRange(config.ListenPort) ||
      !lengthInRange(config.Username) || !lengthInRange(config.Password)) {
    return native::fail("invalid proxy configuration");
  }
  return {};
}

native::Error makeAuthError(std::string code, std::string reason, bool retryable) {
  std::string text = "proxy authentication: " + code;
  return native::Error(std::move(text), std::make_shared<AuthError>(std::move(code), std::move(reason), retryable));
}

std::string AuthErrorCode(const native::Error& error) {
  auto* auth = error.find<AuthError>();
  return auth ? auth->Code : "configuration";
}

std::string AuthErrorReason(const native::Error& error) {
  auto* auth = error.find<AuthError>();
  return auth ? auth->Reason : "invalid-config";
}

native::Error authNetworkError(Context& ctx, std::string code, const native::Error& error) {
  if (ctx.cause() == End::Cancelled) return makeAuthError(std::move(code), "cancelled", false);
  auto* fault = error.find<NetFault>();
  if (fault && fault->kind == NetFault::Timeout) return makeAuthError(std::move(code), "timeout", true);
  if (fault && (fault->kind == NetFault::EndOfStream || fault->kind == NetFault::Closed)) {
    return makeAuthError(std::move(code), "closed", true);
  }
  return makeAuthError(std::move(code), "network", true);
}

asio::awaitable<native::Result<Conn>> Authenticate(Context::Ptr ctx, Config config, AuthTiming timing) {
  if (auto valid = Validate(config); !valid) co_return std::unexpected(valid.error());
  tcp::endpoint endpoint(*parseIPv4(config.IP), static_cast<unsigned short>(config.Port));

  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return std::unexpected(authNetworkError(*ctx, "dial", netError(ec)));
  tuneSocket(socket);
  Conn conn(std::move(socket));
  std::optional<HookGuard> hook(std::in_place, *ctx, conn);
  auto fail = [&](std::string code, const native::Error& error) {
    return std::unexpected(authNetworkError(*ctx, std::move(code), error));
  };

  conn.setDeadline(boundedBy(*ctx, timing.dial));
  if (auto connected = co_await conn.connect(endpoint); !connected) co_return fail("dial", connected.error());
  conn.setDeadline(boundedBy(*ctx, timing.handshake));

  static constexpr std::uint8_t greeting[] = {0x05, 0x01, 0x02};
  if (auto sent = co_await writeAll(conn, greeting); !sent) co_return fail("greeting-write", sent.error());
  auto method = co_await readMessage(conn, messages::parseMethodReply);
  if (!method) co_return fail("auth-method", method.error());
  if (method->status != messages::Status::Complete) {
    co_return std::unexpected(makeAuthError("auth-method", "invalid-version", false));
  }
  if (method->value.method != 0x02) {
    co_return std::unexpected(makeAuthError("auth-method", "unsupported-method", false));
  }

  auto request = credentialsRequest(config);
  auto sent = co_await writeAll(conn, std::span<const std::uint8_t>(request));
  std::fill(request.begin(), request.end(), 0);
  if (!sent) co_return fail("auth-write", sent.error());
  auto status = co_await readMessage(conn, messages::parseAuthStatus);
  if (!status) co_return fail("auth-result", status.error());
  if (status->status != messages::Status::Complete) {
    co_return std::unexpected(makeAuthError("auth-rejected", "invalid-version", false));
  }
  if (status->value.status != 0x00) {
    co_return std::unexpected(makeAuthError("auth-rejected", "credentials-rejected", false));
  }

  hook.reset();
  co_return std::move(conn);
}

asio::awaitable<native::Result<void>> VerifyAuthentication(Context::Ptr ctx, RetryCallback retry, Config config,
                                                           AuthTiming timing) {
  auto bound = ctx->withTimeout(timing.verify);
  struct EndOnExit {
    Context::Ptr ctx;
    ~EndOnExit() { ctx->cancel(); }
  } endOnExit{bound};

  auto first = co_await Authenticate(bound, config, timing);
  if (first) co_return native::Result<void>{};
  auto* auth = first.error().find<AuthError>();
  if (auth == nullptr || !auth->Retryable || bound->ended()) co_return std::unexpected(first.error());
  if (!co_await sleepFor(bound, timing.retryPause)) co_return std::unexpected(first.error());
  if (retry) retry(first.error());
  auto second = co_await Authenticate(bound, config, timing);
  if (!second) co_return std::unexpected(second.error());
  co_return native::Result<void>{};
}

}  // namespace tunnel
