#pragma once
// The body of a management response as it arrives: kept as sent, or decoded from gzip, and bounded by
// the body limit either way. Bytes in, bytes out, no I/O.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "control/gzip_decoder.h"

namespace control {

enum class Coding { identity, gzip };

// The coding that a response's Content-Encoding values name (several header lines joined with ","):
// identity when they name none or only "identity", gzip when they name "gzip" once. Any other coding,
// which the request never offers, and gzip applied twice give nullopt. Names are matched without regard
// to letter case.
std::optional<Coding> contentCoding(std::string_view values);

class ResponseBody {
 public:
  ResponseBody(Coding coding, std::size_t limit);

  // Takes the next bytes of the body as they came. Fails when the body (decoded, for gzip) grows over
  // the limit, or when gzip bytes are not gzip.
  native::Result<void> append(std::string_view bytes);
  // The whole body; for gzip only when the stream reached its end.
  native::Result<std::string> finish();

 private:
  std::size_t limit_;
  std::optional<GzipDecoder> gzip_;
  std::string plain_;
};

}  // namespace control
