// The value-by-value decoder over a byte source.
#include "jsonconv/json.h"
#include "jsonconv/scanner.h"

namespace jsonconv {
namespace {
// The most bytes one call to the source can add to the buffer.
constexpr std::size_t chunk = 4096;
}

Decoder::Decoder(Source source) : source_(std::move(source)) {}

Result<void> Decoder::fill() {
  const std::size_t old = buffer_.size();
  buffer_.resize(old + chunk);
  auto n = source_(buffer_.data() + old, chunk);
  if (!n) {
    buffer_.resize(old);
    return std::unexpected(n.error());
  }
  // The cap keeps buffer_ within the space the source was offered, whatever count it returns.
  buffer_.resize(old + std::min(*n, chunk));
  if (*n == 0) ended_ = true;
  return {};
}

Result<std::optional<std::string_view>> Decoder::nextValueText() {
  // A stored syntax or source error is returned again on later calls, without touching the source.
  if (error_) return std::unexpected(*error_);
  const auto failed = [&](Error e) -> Result<std::optional<std::string_view>> {
    error_ = e;
    return std::unexpected(std::move(e));
  };
  // Drop what earlier values used once it is at least half the buffer, so the buffer stays small
  // without copying on every value.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  while (true) {
    while (consumed_ < buffer_.size() && detail::isSpace(buffer_[consumed_])) ++consumed_;
    if (consumed_ < buffer_.size()) break;
    if (ended_) return std::nullopt;
    if (auto r = fill(); !r) return failed(r.error());
  }
  detail::Scanner scanner;
  // An index stays right when fill() reallocates buffer_, and keeping it across fills means that a
  // long value is not scanned again from its start.
  std::size_t end = consumed_;
  while (true) {
    for (; end < buffer_.size(); ++end) {
      switch (scanner.step(buffer_[end])) {
        case detail::Scanner::Step::Continue:
          continue;
        case detail::Scanner::Step::Done:
          ++end;
          [[fallthrough]];
        // DoneBefore leaves the current byte unread: in "1 [2]" the space ends the 1, so the text
        // is "1" and consumed_ stays on the space.
        case detail::Scanner::Step::DoneBefore: {
          const std::string_view text(buffer_.data() + consumed_, end - consumed_);
          consumed_ = end;
          return text;
        }
        case detail::Scanner::Step::Error:
          return failed(Error("json: " + scanner.error()));
      }
    }
    if (ended_) {
      // A number that ends the input has no following byte to end it, so finish() decides whether
      // the value is complete or cut off.
      if (!scanner.finish()) return failed(Error("json: " + scanner.error()));
      const std::string_view text(buffer_.data() + consumed_, end - consumed_);
      consumed_ = end;
      return text;
    }
    if (auto r = fill(); !r) return failed(r.error());
  }
}

}  // namespace jsonconv
