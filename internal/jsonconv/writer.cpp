// Writing: numbers, strings and raw values.
#include <charconv>

#include "jsonconv/json.h"
#include "jsonconv/strings.h"

namespace jsonconv {

void Writer::integer(std::int64_t n) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and ec goes unread.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, end);
}

void Writer::unsignedInteger(std::uint64_t n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, end);
}

void Writer::string(std::string_view text) { detail::appendQuoted(out_, text); }

void Writer::raw(std::string_view json) {
  if (!valid(json)) {
    // The null written next keeps the surrounding document well formed, while the recorded error
    // lets encodeChecked report the failure.
    fail(Error("json: raw value is not valid JSON"));
    null();
    return;
  }
  out_.append(compact(json));
}

// Works in one pass without checking the syntax; inString decides whether white space is dropped
// or kept.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '\\':  // an escape is copied as written
        out.push_back(c);
        // Taking the next character along keeps an escaped quote from ending the string.
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
        break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; another sequence starting with E2 falls
      // through and is copied.
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);  // invalid UTF-8 included: copied unchanged
    }
  }
  return out;
}

}  // namespace jsonconv
