#pragma once
// A gzip decoder for response bodies: bytes in, decoded bytes out, nothing else (no I/O), so that it can
// be driven by the transfer as the body arrives and by a fuzzer on its own.
//
//   control::GzipDecoder decoder(131072);
//   for (auto piece : pieces) if (!decoder.feed(piece)) return refused();
//   auto body = decoder.finish();  // an error unless the stream reached its end
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace control {

class GzipDecoder {
 public:
  // `limit` bounds the decoded bytes; it is checked as the bytes are decoded, before they are kept.
  explicit GzipDecoder(std::size_t limit);
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  ~GzipDecoder();

  // Decodes the next bytes of the stream. A stream of several gzip members is one stream: each member
  // that ends is followed by the next. Fails when the bytes are not gzip (a damaged header or block, a
  // wrong checksum or length, anything after a member that does not begin another) or decode to more
  // than the limit; a decoder that failed stays failed.
  native::Result<void> feed(std::string_view bytes);

  // The decoded bytes when the stream ended exactly at the end of a member, trailer included. Fails when
  // the stream stopped anywhere else: no member at all, or a member cut short (its trailer included).
  native::Result<std::string> finish();

 private:
  struct Stream;
  native::Result<void> failWith(const char* reason);
  native::Result<void> inflateSome(std::string_view bytes);

  std::unique_ptr<Stream> stream_;
  std::size_t limit_;
  std::string decoded_;
  bool memberEnded_ = false;  // the last byte fed ended a member
  const char* failure_ = nullptr;
};

// Decodes a whole gzip stream: the decoded bytes, or the error that GzipDecoder gives.
native::Result<std::string> gunzip(std::string_view stream, std::size_t limit);

}  // namespace control
