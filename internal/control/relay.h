#pragma once
// The management request relay: one operation of the client application, one HTTP exchange.
//
//   auto response = control::Do(config, "login", token, input);
//   if (response) use(response->status, response->body);
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "control/config.h"

namespace control {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string body;  // exactly as received: one JSON value, white space around it included
};

// The fixed settings of an exchange. Tests shorten the time limits and trust their own certificate
// authority; the program always uses the defaults (the system's trusted roots).
struct Options {
  std::chrono::milliseconds connectLimit = 5s;
  std::chrono::milliseconds exchangeLimit = 8s;
  std::chrono::milliseconds longExchangeLimit = 25s;  // "reply-match"
  std::string trustedCaFile;                          // empty: the system's trusted roots only
};

inline constexpr std::size_t maxToken = 128;
inline constexpr std::size_t bearerTokenSize = 43;
inline constexpr std::size_t maxInput = 16000;
inline constexpr std::size_t maxBody = 131072;

// Performs one exchange. Errors: those of Validate, "operation denied", "invalid token",
// "invalid input", "token required", "management service unavailable" (which may wrap the reason,
// "destination denied" among them), "invalid management response". No error text holds the token.
native::Result<Response> Do(const Config& config, std::string_view operation, std::string_view token,
                            std::string_view input, const Options& options = {});

}  // namespace control
