#pragma once
// The operation table: the fixed map from operation name to request.
#include <optional>
#include <string>
#include <string_view>

namespace control {

struct Operation {
  std::string_view name;
  bool get;          // sent as GET without a body; every other operation is a POST of the input
  bool bearer;       // carries "Authorization: Bearer <token>"
  bool longExchange; // has the long time limit ("reply-match")

  // "/client/" followed by the name.
  std::string path() const { return "/client/" + std::string(name); }
};

// The row of the table whose name equals `name` exactly (letter case counts), or nullopt.
std::optional<Operation> findOperation(std::string_view name);

}  // namespace control
