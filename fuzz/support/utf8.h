#pragma once
// A strict UTF-8 decoder written from the table of well-formed byte sequences (RFC 3629, section 4),
// independent of the code under test: the model the targets compare against.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct Rune {
  char32_t value;
  std::size_t length;
};

// The well-formed sequence at the start of `s`, or nullopt when it does not start with one.
inline std::optional<Rune> strictRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  struct Row {
    unsigned char first_lo, first_hi, second_lo, second_hi;
    std::size_t length;
  };
  static constexpr Row rows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& row : rows) {
    if (at(0) < row.first_lo || at(0) > row.first_hi) continue;
    if (s.size() < row.length) return std::nullopt;
    if (row.length == 1) return Rune{at(0), 1};
    if (at(1) < row.second_lo || at(1) > row.second_hi) return std::nullopt;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return std::nullopt;
    }
    static constexpr unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = at(0) & leadMask[row.length];
    for (std::size_t i = 1; i < row.length; ++i) value = (value << 6) | (at(i) & 0x3F);
    return Rune{value, row.length};
  }
  return std::nullopt;
}

inline bool wellFormed(std::string_view s) {
  while (!s.empty()) {
    auto rune = strictRune(s);
    if (!rune) return false;
    s.remove_prefix(rune->length);
  }
  return true;
}

// `s` with every byte that does not start a well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (auto rune = strictRune(s)) {
      out.append(s.substr(0, rune->length));
      s.remove_prefix(rune->length);
    } else {
      out.append("\xEF\xBF\xBD");
      s.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace fuzz
