#pragma once
// A command line of the broker's standard input: a JSON object of which only the text member "type" is
// read. The only command is "check".
#include <string>
#include <string_view>
#include <tuple>

#include "jsonconv/json.h"

namespace broker {

struct Command {
  std::string type;
  static constexpr auto jsonFields() { return std::tuple{jsonconv::field("type", &Command::type)}; }
};

// True when the line decodes as a command whose type is exactly "check".
inline bool isCheck(std::string_view line) {
  Command command;
  return jsonconv::decode(line, command) && command.type == "check";
}

}  // namespace broker
