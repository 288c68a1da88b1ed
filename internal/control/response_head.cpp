#include "control/response_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace control {
namespace {

using native::fail;

bool tokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool named(std::string_view text, std::string_view lowerName) {
  return std::ranges::equal(text, lowerName, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with every element of a comma-separated field value, white space around it removed.
template <class F>
bool everyElement(std::string_view values, F each) {
  while (true) {
    auto comma = values.find(',');
    if (!each(trimmed(values.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    values.remove_prefix(comma + 1);
  }
}

// The longest run of digits read as a length: beyond it the value would not fit.
constexpr std::size_t longestLength = 18;

}  // namespace

native::Result<ResponseHead::Line> ResponseHead::take(std::string_view line) {
  if (failed_) return fail("response head already refused");
  auto refuse = [this](const char* why) -> native::Result<Line> {
    failed_ = true;
    return fail(why);
  };
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (atStart_) {
    if (!line.starts_with("HTTP/")) return refuse("malformed status line");
    atStart_ = false;
    last_.reset();
    encodings_.clear();
    transferCodings_.clear();
    transferEncoding_ = false;
    contentLength_.reset();
    return Line::status;
  }
  if (line.empty()) {
    atStart_ = true;
    return Line::end;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the field before it; one that framing depends on must mean one thing.
    if (!last_ || *last_ != Field::other) return refuse("folded line in the response head");
    return Line::field;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::ranges::all_of(line.substr(0, colon), [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
    return refuse("malformed field line");
  }
  const std::string_view name = line.substr(0, colon);
  Field field = named(name, "content-length")      ? Field::contentLength
                : named(name, "content-encoding")  ? Field::contentEncoding
                : named(name, "transfer-encoding") ? Field::transferEncoding
                                                   : Field::other;
  last_ = field;
  if (auto taken = value(field, trimmed(line.substr(colon + 1))); !taken) {
    failed_ = true;
    return std::unexpected(taken.error());
  }
  return Line::field;
}

native::Result<void> ResponseHead::value(Field field, std::string_view text) {
  switch (field) {
    case Field::contentLength: {
      // Several values, on one line or several, are one length written more than once, or no length.
      bool agreed = everyElement(text, [this](std::string_view element) {
        if (element.empty() || element.size() > longestLength) return false;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), length);
        if (ec != std::errc() || end != element.data() + element.size()) return false;
        if (contentLength_ && *contentLength_ != length) return false;
        contentLength_ = length;
        return true;
      });
      if (!agreed) return fail("invalid or conflicting Content-Length");
      return {};
    }
    case Field::contentEncoding:
      encodings_.append(",").append(text);
      return {};
    case Field::transferEncoding:
      transferEncoding_ = true;
      transferCodings_.append(",").append(text);
      return {};
    case Field::other:
      return {};
  }
  return {};
}

bool ResponseHead::closeDelimited() const {
  bool chunked = false;
  everyElement(transferCodings_, [&chunked](std::string_view coding) {
    chunked = chunked || named(coding, "chunked");
    return true;
  });
  if (chunked) return false;
  return transferEncoding_ || !contentLength_;
}

}  // namespace control
