#pragma once
// Talking to the upstream SOCKS5 proxy up to and including username/password authentication
// (RFC 1928, RFC 1929): the proxy configuration, its validation, the authenticated connection, the
// failure vocabulary and the two-attempt health verification.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "jsonconv/json.h"
#include "tunnel/conn.h"
#include "tunnel/context.h"

namespace tunnel {

using namespace std::chrono_literals;

// The proxy configuration, copied into every operation that uses it.
struct Config {
  std::string IP;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::int64_t ListenPort = 0;

  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ip", &Config::IP), jsonconv::field("port", &Config::Port),
                      jsonconv::field("username", &Config::Username),
                      jsonconv::field("password", &Config::Password),
                      jsonconv::field("listenPort", &Config::ListenPort)};
  }
};

// Nothing when the configuration is valid, else "invalid proxy configuration".
native::Result<void> Validate(const Config& config);

// The error detail of every failure of Authenticate after validation.
struct AuthError : native::ErrorDetail {
  AuthError(std::string code, std::string reason, bool retryable)
      : Code(std::move(code)), Reason(std::move(reason)), Retryable(retryable) {}
  std::string Code;
  std::string Reason;
  bool Retryable;
};

native::Error makeAuthError(std::string code, std::string reason, bool retryable);

// The Code / Reason of the AuthError in the error's chain; "configuration" / "invalid-config" without one.
std::string AuthErrorCode(const native::Error& error);
std::string AuthErrorReason(const native::Error& error);

// The AuthError of a failed network operation of the step `code`, its reason classified.
native::Error authNetworkError(Context& ctx, std::string code, const native::Error& error);

// The time bounds of authentication; tests shorten them.
struct AuthTiming {
  std::chrono::steady_clock::duration dial = 10s;        // the TCP connect
  std::chrono::steady_clock::duration handshake = 12s;   // the read/write deadline after the connect
  std::chrono::steady_clock::duration verify = 15s;      // both attempts of a health verification
  std::chrono::steady_clock::duration retryPause = 500ms;
};

// An open, authenticated connection to the upstream proxy that still carries its read/write deadline,
// or the configuration error, or an AuthError. Runs on a single-threaded executor.
asio::awaitable<native::Result<Conn>> Authenticate(Context::Ptr ctx, Config config, AuthTiming timing = {});

// Called with the first attempt's error right before the second attempt.
using RetryCallback = std::function<void(const native::Error&)>;

// Authenticates and closes the connection again, at most twice within the verification bound.
asio::awaitable<native::Result<void>> VerifyAuthentication(Context::Ptr ctx, RetryCallback retry, Config config,
                                                           AuthTiming timing = {});

// Writes all the bytes, issuing further writes after a partial one; a write of zero bytes is an error.
template <class Writer>
asio::awaitable<native::Result<void>> writeAll(Writer& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await writer.writeSome(bytes);
    if (!written) co_return std::unexpected(written.error());
    if (*written == 0) co_return native::fail("short write");
    bytes = bytes.subspan(*written);
  }
  co_return native::Result<void>{};
}

}  // namespace tunnel
