#pragma once
// The byte-at-a-time JSON scanner: it checks one value's syntax as the bytes arrive, keeps its nesting
// on an explicit stack (so depth costs no call frames) and can be resumed when more input comes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace jsonconv::detail {

// Objects and arrays may nest this deep; one level more makes a document malformed.
inline constexpr std::size_t maxDepth = 10000;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  enum class Step {
    Continue,     // the byte belongs to the value (or is white space before it), which goes on
    Done,         // the byte ends the value
    DoneBefore,   // the value (a number) ended before this byte, which was not taken
    Error,        // the byte is a syntax error; see error()
  };

  Step step(char c);
  // Called at the end of the input: true when the value is complete (a number ends here too).
  bool finish();
  bool done() const { return state_ == State::Done; }
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    BeginValue, BeginValueOrEmpty, BeginKey, BeginKeyOrEmpty, EndValue,
    String, StringEscape, StringHex,
    Minus, Zero, Integer, Point, Fraction, Exponent, ExponentSign, ExponentDigits,
    Literal, Done, Error,
  };
  enum class Container : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };

  Step beginValue(char c);
  Step endValue(char c);
  Step valueEnded();
  Step numberEnded(char c);
  Step push(Container container, State next);
  Step fail(char c, std::string_view context);

  State state_ = State::BeginValue;
  std::vector<Container> stack_;
  std::string_view literal_;
  std::size_t literalPos_ = 0;
  int hexLeft_ = 0;
  std::string error_;
};

// Checks that `text` is exactly one JSON value with only white space around it; the error names the
// first fault.
native::Result<void> check(std::string_view text);

}  // namespace jsonconv::detail
