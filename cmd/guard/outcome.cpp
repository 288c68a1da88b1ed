#include "outcome.h"

#include <tuple>

#include "jsonconv/json.h"

namespace guard {

namespace {

struct Success {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{jsonconv::field("ok", &Success::ok)}; }
};

// Members in name order, as the result object has always been written.
struct Failure {
  std::string detail;
  std::string message;
  bool ok = false;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("detail", &Failure::detail), jsonconv::field("message", &Failure::message),
                      jsonconv::field("ok", &Failure::ok)};
  }
};

}  // namespace

std::string encodeOutcome(const native::Result<void>& outcome) {
  if (outcome) return jsonconv::encode(Success{});
  return jsonconv::encode(Failure{outcome.error().text(), notReadyMessage, false});
}

}  // namespace guard
