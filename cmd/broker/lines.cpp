#include "lines.h"

#include <unistd.h>

#include <cerrno>

namespace broker {
namespace {

std::string withoutCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LineReader::LineReader(int fd)
    : LineReader([fd](char* into, std::size_t room) -> std::ptrdiff_t { return ::read(fd, into, room); }) {}

std::optional<std::string> LineReader::next() {
  while (!stopped_) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return withoutCarriageReturn(std::move(line));
    }
    if (eof_) {
      stopped_ = true;
      if (buffer_.empty()) break;
      return withoutCarriageReturn(std::move(buffer_));
    }
    if (buffer_.size() >= maxBuffer) break;  // too long: the input counts as ended
    std::size_t capacity = std::max(buffer_.capacity(), initialBuffer);
    if (buffer_.size() == capacity) capacity = std::min(capacity * 2, maxBuffer);
    std::size_t used = buffer_.size();
    buffer_.resize(capacity);
    const std::ptrdiff_t n = source_(buffer_.data() + used, capacity - used);
    if (n < 0 && errno == EINTR) {
      buffer_.resize(used);
      continue;
    }
    buffer_.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) eof_ = true;
    if (n < 0) break;  // a read error ends the input
  }
  stopped_ = true;
  return std::nullopt;
}

}  // namespace broker
