#pragma once
// Template definitions of encode, writeLine, decode and Decoder::next. Included by json.h.
#include <string>

namespace jsonconv {

namespace detail {
// Writes all of `bytes` to `fd`, repeating after a partial write or an interruption and waiting while
// a pipe in non-blocking mode is full. Every line the programs print goes through it (write_all.cpp).
Result<void> writeAll(int fd, std::string_view bytes);
}  // namespace detail

template <class T>
std::string encode(const T& value) {
  Writer out;
  Codec<T>::write(out, value);
  return out.take();
}

template <class T>
Result<std::string> encodeChecked(const T& value) {
  Writer out;
  Codec<T>::write(out, value);
  if (out.error()) return std::unexpected(*out.error());
  return out.take();
}

template <class T>
Result<void> writeLine(int fd, const T& value) {
  auto document = encodeChecked(value);
  if (!document) return std::unexpected(document.error());
  document->push_back('\n');
  return detail::writeAll(fd, *document);
}

namespace detail {
// Checks and parses one document; the error texts start with "json: ".
Result<Tape> parseDocument(std::string_view document);
}  // namespace detail

template <class T>
Result<void> decode(std::string_view document, T& out, Unknown unknown) {
  auto tape = detail::parseDocument(document);
  if (!tape) return std::unexpected(tape.error());
  auto r = Codec<T>::read(Value(*tape, 0), out, unknown);
  if (!r) return std::unexpected(Error("json: " + r.error().text()));
  return {};
}

template <class T>
Result<bool> Decoder::next(T& out, Unknown unknown) {
  auto text = nextValueText();
  if (!text) return std::unexpected(text.error());
  if (!*text) return false;
  if (auto r = decode(**text, out, unknown); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace jsonconv
