// Reading: the parse of a checked document into a flat tape, and the values read from it.
#include <charconv>

#include "jsonconv/json.h"
#include "jsonconv/scanner.h"
#include "jsonconv/strings.h"
#include "unicode/unicode.h"

namespace jsonconv {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

namespace detail {

// The text must have passed check, as the reads here have no error path. Nodes lie in document
// order, keys included, and next is the index just past a node's contents: [1,2] gives the array
// next 3 and the numbers next 2 and 3.
Tape parse(std::string_view text) {
  Tape tape{text, {}};
  std::vector<std::size_t> open;  // the containers not yet closed
  std::size_t pos = 0;
  const auto add = [&](Kind kind, std::size_t begin, std::size_t end) {
    tape.nodes.push_back(Node{kind, begin, end, tape.nodes.size() + 1});
  };
  do {
    while (isSpace(text[pos]) || text[pos] == ',' || text[pos] == ':') ++pos;
    const std::size_t begin = pos;
    switch (text[pos]) {
      case '{': case '[':
        // Taken before add, so it is the index of the container's own node. An index stays valid
        // when nodes reallocates, which a pointer would not.
        open.push_back(tape.nodes.size());
        add(text[pos] == '{' ? Kind::Object : Kind::Array, begin, begin);
        ++pos;
        continue;
      case '}': case ']': {
        Node& node = tape.nodes[open.back()];
        open.pop_back();
        node.end = ++pos;
        node.next = tape.nodes.size();
        continue;
      }
      case '"':
        // Skipping the byte after a backslash keeps \" from ending the string.
        for (++pos; text[pos] != '"'; ++pos) {
          if (text[pos] == '\\') ++pos;
        }
        add(Kind::String, begin, ++pos);
        continue;
      case 't':
        add(Kind::Boolean, begin, pos += 4);
        continue;
      case 'f':
        add(Kind::Boolean, begin, pos += 5);
        continue;
      case 'n':
        add(Kind::Null, begin, pos += 4);
        continue;
      default:
        // Only a top-level number can run to the end of the text, hence the bounds test.
        while (pos < text.size() && !isSpace(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') {
          ++pos;
        }
        add(Kind::Number, begin, pos);
        continue;
    }
  } while (!open.empty());
  return tape;
}

Result<Tape> parseDocument(std::string_view document) {
  if (auto r = check(document); !r) return std::unexpected(Error("json: " + r.error().text()));
  return parse(document);
}

// An exact match anywhere beats a case-folded one: with names "ID" and "id", key "id" gives 1, not
// 0. No match gives count.
std::size_t matchName(const std::string_view* names, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (unicode::equalFold(names[i], key)) return i;
  }
  return count;
}

}  // namespace detail

// Meant for strings only: unquote drops the first and last byte, and the kind is not tested here.
std::string Value::text() const { return detail::unquote(raw()); }

Error Value::mismatch(std::string_view expected) const {
  std::string found(kindName(kind()));
  if (kind() == Kind::Number) found += " " + std::string(raw());
  return Error("cannot decode " + found + " into " + std::string(expected));
}

Result<std::int64_t> Value::integer() const {
  const std::string_view digits = raw();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Comparing end refuses numbers that parse only in part: 1.5 stops at the point and 1e3 at the
  // e. Out-of-range values set ec.
  if (kind() != Kind::Number || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(mismatch("integer"));
  }
  return n;
}

Result<std::uint64_t> Value::unsignedInteger() const {
  const std::string_view digits = raw();
  std::uint64_t n = 0;
  // For an unsigned type from_chars accepts no minus sign, so -1 fails instead of wrapping.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (kind() != Kind::Number || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(mismatch("integer"));
  }
  return n;
}

bool valid(std::string_view bytes) { return detail::check(bytes).has_value(); }

}  // namespace jsonconv
