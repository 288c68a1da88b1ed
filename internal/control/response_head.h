#pragma once
// The head of each response of an exchange (interim responses first, then the final one) as libcurl
// hands it over, one line at a time, line end included: the status line, the field lines, the empty
// line. Checks the framing rules of HTTP/1.1 that libcurl leaves alone and gathers what decides how the
// body is read. Bytes in, a verdict out, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace control {

class ResponseHead {
 public:
  enum class Line {
    status,  // the first line of a response
    field,   // a field line, or the continuation of one
    end,     // the empty line that ends the head
  };

  // Takes the next line. Fails, and takes nothing more, on:
  // - a first line that does not begin with "HTTP/" (the protocol name is case-sensitive);
  // - a field line whose name is not a token (a line beginning "HTTP/" inside the head is one);
  // - Content-Length values that are not decimal digits, or that differ from one another;
  // - a folded continuation of Content-Length, Content-Encoding or Transfer-Encoding.
  // After the empty line, the next line is the status line of the next response.
  native::Result<Line> take(std::string_view line);

  // Of the response whose head is being read, or has just ended:
  // the Content-Encoding values, joined with ",";
  const std::string& encodings() const { return encodings_; }
  // the body length that Content-Length gives, when it gives one;
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  // whether the body is delimited by the end of the connection: no chunked transfer coding and no
  // Content-Length, or a transfer coding other than chunked.
  bool closeDelimited() const;

 private:
  enum class Field { other, contentLength, contentEncoding, transferEncoding };

  native::Result<void> value(Field field, std::string_view text);

  bool failed_ = false;
  bool atStart_ = true;
  std::optional<Field> last_;  // the field that a continuation line continues; none after the status line
  std::string encodings_;
  std::string transferCodings_;
  bool transferEncoding_ = false;
  std::optional<std::uint64_t> contentLength_;
};

}  // namespace control
