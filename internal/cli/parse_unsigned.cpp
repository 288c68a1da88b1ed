// Unsigned integers in the forms the option reader accepts.
#include <limits>

#include "cli/flags.h"

namespace cli {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool decimal(char c) { return c >= '0' && c <= '9'; }

// "_" may only stand between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (decimal(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::string* error) {
  auto failWith = [&](const char* why) -> std::optional<std::uint64_t> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.empty()) return failWith("parse error");
  std::string_view digits = text;
  unsigned base = 10;
  if (text[0] == '0') {
    char prefix = text.size() >= 3 ? lower(text[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 8;
    digits.remove_prefix(base == 8 && prefix != 'o' ? 1 : 2);
  }
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (decimal(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return failWith("parse error");
    }
    if (d >= base) return failWith("parse error");
    if (value > (max - d) / base) return failWith("value out of range");
    value = value * base + d;
  }
  if (underscores && !underscoresWellPlaced(text)) return failWith("parse error");
  return value;
}

}  // namespace cli
