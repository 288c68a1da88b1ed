#pragma once
// The management endpoint configuration and its check.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/error.h"
#include "jsonconv/json.h"

namespace control {

// The endpoint configuration, read from the configuration file of control.
struct Config {
  std::string Origin;         // base URL: scheme, host, optional port; no path beyond "/"
  std::string IP;             // the IPv4 address that every connection goes to
  bool LocalPreview = false;  // allows plain "http" on 127.0.0.1

  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("origin", &Config::Origin), jsonconv::field("ip", &Config::IP),
                      jsonconv::field("localPreview", &Config::LocalPreview)};
  }
};

// A validated origin.
struct ParsedOrigin {
  std::string scheme;      // "https", or "http" on the loopback preview
  std::string host;        // the origin host: no brackets, no port
  std::string port;        // the port as the origin names it; empty when it names none
  std::uint16_t dialPort;  // the port every connection goes to
  std::string ipv4;        // the configured IP as dotted IPv4 (an IPv4-mapped IP unwrapped)

  // The request URL: the origin with its path replaced by `path`.
  std::string url(std::string_view path) const;
  // The value of the Host header: the host (bracketed when it holds a colon) and the port if named.
  std::string hostHeader() const;
};

// Checks the configuration: the parsed origin, or "invalid management endpoint", "HTTPS required" or
// "invalid port".
native::Result<ParsedOrigin> Validate(const Config& config);

}  // namespace control
