#pragma once
// The request that the client application writes to control's standard input: the operation's name,
// the session token and the operation's JSON input, read with unknown members refused.
#include <string>
#include <tuple>

#include "jsonconv/json.h"

namespace control {

struct Request {
  std::string Operation;
  std::string Token;
  jsonconv::Raw Input;

  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("operation", &Request::Operation), jsonconv::field("token", &Request::Token),
                      jsonconv::field("input", &Request::Input)};
  }
};

}  // namespace control
