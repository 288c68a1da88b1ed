/*
 * Converts JSON string literals to their text and text to literals. Both directions copy ASCII
 * directly and pass bytes from 0x80 up to unicode::decodeRune, where a length of 1 marks an
 * invalid byte that becomes U+FFFD. unquote depends on the literal having passed the scanner,
 * while appendQuoted takes any bytes.
 */
#include "jsonconv/strings.h"

#include "unicode/unicode.h"

namespace jsonconv::detail {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The four hexadecimal digits of a \u escape at the start of `s` ("\uXXXX"), or -1.
long hex4(std::string_view s) {
  // unquote also calls this to look ahead for a second surrogate, where s may be empty or ordinary
  // text.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isSurrogate(long c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::string unquote(std::string_view literal) {
  // The literal must hold at least its two quotes; with nothing between them the result is empty.
  const std::string_view s = literal.substr(1, literal.size() - 2);
  std::string out;
  // A starting size only: escapes shrink, but an invalid byte grows to three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // In a checked literal a backslash is never the last byte, so this read stays inside s.
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          long r = hex4(s.substr(i));
          i += 6;
          if (isSurrogate(r)) {
            // A high surrogate followed by a low one is one character; anything else is U+FFFD and
            // the following escape stands on its own.
            const long low = hex4(s.substr(i));
            if (r < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
              unicode::appendUtf8(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)));
              i += 6;
              continue;
            }
            r = unicode::replacement;
          }
          unicode::appendUtf8(out, static_cast<char32_t>(r));
          // Continues the for loop, past the i += 2 meant for two-character escapes.
          continue;
        }
        default: out.push_back(e); break;  // '"', '\\' and '/'
      }
      i += 2;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      std::size_t n;
      const char32_t r = unicode::decodeRune(s.substr(i), n);
      if (n == 1) {
        unicode::appendUtf8(out, r);  // an invalid byte, now U+FFFD
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n;
    const char32_t r = unicode::decodeRune(text.substr(i), n);
    if (n == 1) {
      out.append("\xEF\xBF\xBD");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace jsonconv::detail
