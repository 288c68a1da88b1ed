#pragma once
// What the installer tells the model client: where the programs and their configurations are, and each
// broker slot's upstream proxy. Paths are absolute.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "jsonconv/json.h"
#include "rules.h"

namespace client {

struct Upstream {
  std::string ip;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ip", &Upstream::ip), jsonconv::field("port", &Upstream::port),
                      jsonconv::field("username", &Upstream::username),
                      jsonconv::field("password", &Upstream::password)};
  }
};

struct Slot {
  std::string broker;  // this slot's own copy of the broker executable
  Upstream upstream;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("broker", &Slot::broker), jsonconv::field("upstream", &Slot::upstream)};
  }
};

struct Settings {
  std::string guard;        // guard executable
  std::string guardConfig;  // the guard configuration, as the installer wrote it
  std::string result;       // the -result file of the elevated launch
  std::string control;      // control executable
  std::string controlConfig;
  std::string log;          // the support log
  std::uint16_t localPortBase = 16991;  // as in the guard configuration
  std::optional<std::vector<Slot>> slots;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("guard", &Settings::guard), jsonconv::field("guardConfig", &Settings::guardConfig),
                      jsonconv::field("result", &Settings::result), jsonconv::field("control", &Settings::control),
                      jsonconv::field("controlConfig", &Settings::controlConfig),
                      jsonconv::field("log", &Settings::log),
                      jsonconv::field("localPortBase", &Settings::localPortBase),
                      jsonconv::field("slots", &Settings::slots)};
  }
};

native::Result<Settings> readSettings(const std::string& path);

// Every wait of the model client. The test flag shortens the ones that only set a pace.
struct Timing {
  std::chrono::milliseconds checkEvery{60000};   // the periodic check
  std::chrono::milliseconds readyWait{20000};    // broker start to `ready` (its start-up proof takes at most 15 s)
  std::chrono::milliseconds exitWait{10000};     // broker exit after its standard input closes
  std::chrono::milliseconds installWait{60000};  // install -parent: about 5 s; the consent prompt waits for the user
  std::chrono::milliseconds checkWait{10000};    // check answers within 5 s
  std::chrono::milliseconds controlWait{30000};  // control's longest limit is 25 s, plus its start
  std::chrono::milliseconds stableAfter{60000};  // a broker run this long after `ready` resets its backoff
  std::chrono::milliseconds retrySoon{3000};     // "retry after a few seconds"
  Backoff backoff;
  static Timing forTests();
};

}  // namespace client
