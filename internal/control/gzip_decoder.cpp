#include "control/gzip_decoder.h"

#include <zlib.h>

namespace control {
namespace {

constexpr int gzipOnly = 16 + MAX_WBITS;  // a gzip header and trailer around the deflate data, no zlib form
constexpr std::size_t slice = 1 << 20;    // zlib counts its input in 32 bits

}  // namespace

struct GzipDecoder::Stream {
  z_stream z{};
  bool ready = false;
  Stream() { ready = inflateInit2(&z, gzipOnly) == Z_OK; }
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder(std::size_t limit) : stream_(std::make_unique<Stream>()), limit_(limit) {}

GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;
GzipDecoder::~GzipDecoder() = default;

native::Result<void> GzipDecoder::failWith(const char* reason) {
  failure_ = reason;
  decoded_.clear();
  return native::fail(reason);
}

native::Result<void> GzipDecoder::feed(std::string_view bytes) {
  if (failure_ != nullptr) return native::fail(failure_);
  if (!stream_->ready) return failWith("gzip decoder unavailable");
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, slice);
    if (auto fed = inflateSome(piece); !fed) return fed;
    bytes.remove_prefix(piece.size());
  }
  return {};
}

native::Result<void> GzipDecoder::inflateSome(std::string_view bytes) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  unsigned char out[16384];
  while (true) {
    if (memberEnded_) {
      if (z.avail_in == 0) return {};
      // Whatever follows a member must be the next member; inflate refuses anything else as a bad header.
      if (inflateReset(&z) != Z_OK) return failWith("gzip decoder unavailable");
      memberEnded_ = false;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof out - z.avail_out;
    if (produced > limit_ - decoded_.size()) return failWith("decoded body over the limit");
    decoded_.append(reinterpret_cast<const char*>(out), produced);
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return {};  // everything taken, nothing pending
    if (rc != Z_OK) return failWith("gzip stream malformed");
    if (z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

native::Result<std::string> GzipDecoder::finish() {
  if (failure_ == nullptr && !memberEnded_) (void)failWith("gzip stream cut off");
  if (failure_ != nullptr) return native::fail(failure_);
  failure_ = "gzip stream already finished";
  return std::move(decoded_);
}

native::Result<std::string> gunzip(std::string_view stream, std::size_t limit) {
  GzipDecoder decoder(limit);
  if (auto fed = decoder.feed(stream); !fed) return std::unexpected(fed.error());
  return decoder.finish();
}

}  // namespace control
