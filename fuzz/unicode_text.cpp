// The rune decoder against a strict UTF-8 decoder; case mapping and folding; and the quoting of texts
// in command-line messages, which must read back as the original bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/quote.h"
#include "support/check.h"
#include "support/utf8.h"
#include "unicode/unicode.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text back: the escapes that quoting writes, everything else as itself.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    const char c = quoted.front();
    quoted.remove_prefix(1);
    if (c == '"') return std::nullopt;  // a bare quotation mark would end the text early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (quoted.empty()) return std::nullopt;
    const char e = quoted.front();
    quoted.remove_prefix(1);
    std::size_t digits = 0;
    switch (e) {
      case '"': case '\\': out += e; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (quoted.size() < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int d = hexValue(quoted[i]);
      if (d < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    quoted.remove_prefix(digits);
    if (e == 'x') {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      unicode::appendUtf8(out, value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The decoder agrees with the strict one at every position; an invalid byte is U+FFFD of length 1.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    std::size_t length = 99;
    const char32_t rune = unicode::decodeRune(bytes.substr(i), length);
    if (i == bytes.size()) {
      FUZZ_CHECK(rune == unicode::replacement && length == 0);
    } else if (auto strict = fuzz::strictRune(bytes.substr(i))) {
      FUZZ_CHECK(rune == strict->value && length == strict->length);
    } else {
      FUZZ_CHECK(rune == unicode::replacement && length == 1);
    }
  }

  // Case mapping keeps the text well formed; lower-casing and folding are idempotent, folding keeps
  // texts equal under folding, and the equality is reflexive and symmetric.
  const std::string lower = unicode::toLower(bytes);
  FUZZ_CHECK(fuzz::wellFormed(lower));
  FUZZ_CHECK(unicode::toLower(lower) == lower);
  std::string folded;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n;
    const char32_t c = unicode::decodeRune(bytes.substr(i), n);
    FUZZ_CHECK(unicode::simpleFold(unicode::simpleFold(c)) == unicode::simpleFold(c));
    unicode::appendUtf8(folded, unicode::simpleFold(c));
    i += n;
  }
  FUZZ_CHECK(unicode::equalFold(bytes, bytes));
  FUZZ_CHECK(unicode::equalFold(bytes, folded));
  FUZZ_CHECK(unicode::equalFold(folded, bytes));
  const std::size_t half = bytes.size() / 2;
  const std::string_view a = bytes.substr(0, half), b = bytes.substr(half);
  FUZZ_CHECK(unicode::equalFold(a, b) == unicode::equalFold(b, a));

  // Quoting: well formed, only printable characters written as themselves, and it reads back.
  const std::string quoted = cli::quote(bytes);
  FUZZ_CHECK(fuzz::wellFormed(quoted));
  for (std::string_view rest = quoted; !rest.empty();) {
    const auto rune = fuzz::strictRune(rest);
    FUZZ_CHECK(rune.has_value());
    FUZZ_CHECK(unicode::printable(rune->value));
    rest.remove_prefix(rune->length);
  }
  const auto back = unquote(quoted);
  FUZZ_CHECK(back.has_value() && *back == bytes);
  return 0;
}
