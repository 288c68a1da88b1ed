#pragma once
// The one error value of the programs: a text, optionally a typed detail, optionally the error it wraps.
// Operations return std::expected<T, native::Error>; nothing is thrown across a module boundary.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace native {

// Base of the typed details an error may carry (the broker's authentication error, for one).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::shared_ptr<const ErrorDetail> detail = nullptr)
      : text_(std::move(text)), detail_(std::move(detail)) {}

  // An error whose text is `text` and which wraps `cause`; the text is taken as given, so callers
  // that want the inner text in it write it in themselves.
  static Error wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type D along the chain of wrapped errors, or null.
  template <class D>
  const D* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace native
