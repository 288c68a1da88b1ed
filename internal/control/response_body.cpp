#include "control/response_body.h"

#include <algorithm>
#include <cctype>

namespace control {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool named(std::string_view token, std::string_view name) {
  return std::ranges::equal(token, name, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

}  // namespace

std::optional<Coding> contentCoding(std::string_view values) {
  int gzip = 0;
  while (true) {
    auto comma = values.find(',');
    std::string_view token = trimmed(values.substr(0, comma));
    if (named(token, "gzip")) {
      ++gzip;
    } else if (!token.empty() && !named(token, "identity")) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  if (gzip > 1) return std::nullopt;
  return gzip == 1 ? Coding::gzip : Coding::identity;
}

ResponseBody::ResponseBody(Coding coding, std::size_t limit) : limit_(limit) {
  if (coding == Coding::gzip) gzip_.emplace(limit);
}

native::Result<void> ResponseBody::append(std::string_view bytes) {
  if (gzip_) return gzip_->feed(bytes);
  if (bytes.size() > limit_ - plain_.size()) return native::fail("body over the limit");
  plain_.append(bytes);
  return {};
}

native::Result<std::string> ResponseBody::finish() {
  if (gzip_) return gzip_->finish();
  return std::move(plain_);
}

}  // namespace control
