#pragma once
// The guard configuration file, written by the client application.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jsonconv/json.h"

namespace policy {

// The upstream proxy of an active broker slot.
struct Endpoint {
  std::string ip;
  std::int64_t port = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ip", &Endpoint::ip), jsonconv::field("port", &Endpoint::port)};
  }
};

// The management executable and the management endpoint it may reach.
struct ControlEndpoint {
  std::string executable;
  std::string ip;
  std::int64_t port = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("executable", &ControlEndpoint::executable),
                      jsonconv::field("ip", &ControlEndpoint::ip), jsonconv::field("port", &ControlEndpoint::port)};
  }
};

struct Config {
  std::string client;
  std::optional<std::vector<std::string>> brokers;
  std::optional<std::vector<std::optional<Endpoint>>> endpoints;  // null entries are inactive slots
  std::int64_t localPortBase = 0;                                 // 0 means 16991
  std::optional<ControlEndpoint> control;
  static constexpr auto jsonFields() {
    using jsonconv::field;
    using jsonconv::Omit;
    return std::tuple{field("client", &Config::client), field("brokers", &Config::brokers),
                      field("endpoints", &Config::endpoints),
                      field("localPortBase", &Config::localPortBase, Omit::WhenEmpty),
                      field("control", &Config::control, Omit::WhenEmpty)};
  }
};

}  // namespace policy
