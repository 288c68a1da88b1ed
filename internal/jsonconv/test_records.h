/*
 * Supplies the JSON tests with sample structs and with builders for deeply nested documents. Each
 * struct has a jsonFields function that returns a tuple pairing keys with member pointers, so the
 * conversion code can reach the members without an object at hand.
 */
#pragma once
// Records shared by the reader, writer and decoder tests.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonconv/json.h"

namespace jsontest {

struct Inner {
  std::int64_t n = 0;
  std::string s;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("n", &Inner::n), jsonconv::field("s", &Inner::s)};
  }
};

struct Outer {
  std::string status;
  bool ok = false;
  std::int64_t count = 0;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int8_t tiny = 0;
  // The optional keeps an unset list distinct from an empty one.
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::int64_t>> table;
  // Inner appears here as an optional, behind a shared pointer and, in nested, in place, so only
  // nested is present from the start.
  std::optional<Inner> ref;
  std::shared_ptr<Inner> ptr;
  Inner nested;
  jsonconv::Raw raw;
  std::optional<std::vector<Inner>> items;
  // This list is what ties a key to its member, so a new member needs its own entry.
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("status", &Outer::status),     jsonconv::field("ok", &Outer::ok),
                      jsonconv::field("count", &Outer::count),       jsonconv::field("small", &Outer::small),
                      jsonconv::field("big", &Outer::big),           jsonconv::field("tiny", &Outer::tiny),
                      jsonconv::field("list", &Outer::list),         jsonconv::field("table", &Outer::table),
                      jsonconv::field("ref", &Outer::ref),           jsonconv::field("ptr", &Outer::ptr),
                      jsonconv::field("nested", &Outer::nested),     jsonconv::field("raw", &Outer::raw),
                      jsonconv::field("items", &Outer::items)};
  }
};

struct Request {
  std::string operation;
  std::string token;
  jsonconv::Raw input;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("operation", &Request::operation), jsonconv::field("token", &Request::token),
                      jsonconv::field("input", &Request::input)};
  }
};

// Arrays nested `depth` levels deep: [[...]].
inline std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects nested `depth` levels deep: {"a":{"a":...{}}}.
inline std::string nestedObjects(std::size_t depth) {
  // depth must be at least 1, since the innermost {} is written regardless. For 3 the loop runs
  // twice and two braces close it: {"a":{"a":{}}}.
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(depth - 1, '}');
  return s;
}

}  // namespace jsontest
