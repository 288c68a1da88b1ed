#pragma once
// What a JSON document means, as one comparable text: its values in document order, each with its kind,
// the size of its subtree and its content (a string's decoded text, a number as written). Two documents
// with the same meaning text hold the same values; white space and the way a string is escaped do not
// count. Walks the parsed tape without recursion, so the deepest documents cost no stack.
#include <string>
#include <string_view>

#include "jsonconv/json.h"

namespace fuzz {

inline std::string meaning(std::string_view document) {
  auto tape = jsonconv::detail::parseDocument(document);
  if (!tape) return "invalid";
  std::string out;
  for (std::size_t i = 0; i < tape->nodes.size(); ++i) {
    const auto& node = tape->nodes[i];
    const jsonconv::Value value(*tape, i);
    out += std::to_string(static_cast<int>(node.kind)) + ":" + std::to_string(node.next - i) + ":";
    std::string content;
    switch (node.kind) {
      case jsonconv::Kind::String: content = value.text(); break;
      case jsonconv::Kind::Number:
      case jsonconv::Kind::Boolean:
      case jsonconv::Kind::Null: content = std::string(value.raw()); break;
      default: break;
    }
    out += std::to_string(content.size()) + ":" + content + ";";
  }
  return out;
}

}  // namespace fuzz
