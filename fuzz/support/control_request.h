#pragma once
// The request that control reads from standard input, declared as control declares it (in its entry
// point, out of reach of other code): two texts and a raw value, read with unknown members refused.
#include <string>
#include <tuple>

#include "jsonconv/json.h"

namespace fuzz {

struct ControlRequest {
  std::string Operation;
  std::string Token;
  jsonconv::Raw Input;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("operation", &ControlRequest::Operation),
                      jsonconv::field("token", &ControlRequest::Token),
                      jsonconv::field("input", &ControlRequest::Input)};
  }
};

}  // namespace fuzz
