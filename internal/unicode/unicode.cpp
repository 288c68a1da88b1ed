#include "unicode/unicode.h"

#include <algorithm>

#include "unicode/tables.h"

namespace unicode {
namespace {

// The range that holds `c`, or null.
const tables::Range* find(const tables::Range* ranges, std::size_t size, char32_t c) {
  const tables::Range* end = ranges + size;
  const tables::Range* r =
      std::upper_bound(ranges, end, c, [](char32_t v, const tables::Range& x) { return v < x.lo; });
  if (r == ranges) return nullptr;
  --r;
  if (c > r->hi || (c - r->lo) % r->stride != 0) return nullptr;
  return r;
}

char32_t lookup(const tables::Range* ranges, std::size_t size, char32_t c) {
  const tables::Range* r = find(ranges, size, c);
  return r == nullptr ? c : static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t simpleFold(char32_t c) { return lookup(tables::foldRanges, tables::foldRangesSize, c); }

char32_t simpleLower(char32_t c) { return lookup(tables::lowerRanges, tables::lowerRangesSize, c); }

bool printable(char32_t c) { return find(tables::printableRanges, tables::printableRangesSize, c) != nullptr; }

char32_t decodeRune(std::string_view s, std::size_t& length) {
  if (s.empty()) {
    length = 0;
    return replacement;
  }
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  length = 1;
  if (b0 < 0x80) return b0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 (overlongs, surrogates, past
  // U+10FFFF).
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return replacement;
  }
  if (s.size() < need || b(1) < lo || b(1) > hi) return replacement;
  for (std::size_t i = 1; i < need; ++i) {
    if (!continuation(b(i))) return replacement;
    c = (c << 6) | (b(i) & 0x3F);
  }
  length = need;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    appendUtf8(out, simpleLower(decodeRune(s.substr(i), n)));
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n, m;
    const char32_t x = decodeRune(a.substr(i), n);
    const char32_t y = decodeRune(b.substr(j), m);
    if (x != y && simpleFold(x) != simpleFold(y)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace unicode
