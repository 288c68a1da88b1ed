/*
 * Decides byte by byte whether input is one JSON value, building nothing from it. Control sits in
 * state_, while stack_ holds an entry for each open object or array whose top tells what may
 * follow a value. Whatever ends a value goes through valueEnded or numberEnded, which look at the
 * stack to choose between Done and EndValue. Since a number has no closing byte, a caller must
 * handle DoneBefore, where the byte was not taken, and must call finish when the input runs out.
 * check runs that whole sequence over one text.
 */
#include "jsonconv/scanner.h"

#include <cstdio>

namespace jsonconv::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  // The longest result, such as '\x0a', is six characters and a terminator. The cast keeps a byte
  // such as 0xE9 from being sign-extended to ffffffe9.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "'\\x%02x'", static_cast<unsigned char>(c));
  return buffer;
}

}  // namespace

// The error is sticky: later calls to step and finish leave state_ and error_ alone, so the first
// message survives.
Scanner::Step Scanner::fail(char c, std::string_view context) {
  state_ = State::Error;
  error_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  return Step::Error;
}

Scanner::Step Scanner::push(Container container, State next) {
  // Tested before the push, so the 10000th open container is still accepted and the 10001st is
  // refused.
  if (stack_.size() >= maxDepth) {
    state_ = State::Error;
    error_ = "exceeded max depth";
    return Step::Error;
  }
  stack_.push_back(container);
  state_ = next;
  return Step::Continue;
}

// For values whose last byte was taken. A closed container must be popped before this call, or the
// stack would not look empty at top level. Object keys end here too, and their ObjectKey entry
// then makes endValue demand a colon.
Scanner::Step Scanner::valueEnded() {
  if (stack_.empty()) {
    state_ = State::Done;
    return Step::Done;
  }
  state_ = State::EndValue;
  return Step::Continue;
}

// The byte c lies after the number. Inside a container it is handled at once: in [12] the ] both
// ends 12 and closes the array. At top level it is left to the caller.
Scanner::Step Scanner::numberEnded(char c) {
  if (stack_.empty()) {
    state_ = State::Done;
    return Step::DoneBefore;
  }
  state_ = State::EndValue;
  return endValue(c);
}

Scanner::Step Scanner::beginValue(char c) {
  if (isSpace(c)) return Step::Continue;
  switch (c) {
    case '{':
      return push(Container::ObjectKey, State::BeginKeyOrEmpty);
    case '[':
      return push(Container::ArrayValue, State::BeginValueOrEmpty);
    case '"':
      state_ = State::String;
      return Step::Continue;
    case '-':
      state_ = State::Minus;
      return Step::Continue;
    case '0':
      state_ = State::Zero;
      return Step::Continue;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::Integer;
        return Step::Continue;
      }
      return fail(c, "looking for beginning of value");
  }
  // The switch has already matched the first letter, so comparison resumes at index 1.
  literalPos_ = 1;
  state_ = State::Literal;
  return Step::Continue;
}

Scanner::Step Scanner::endValue(char c) {
  if (isSpace(c)) return Step::Continue;
  // EndValue is entered only with a container open, so back() is valid. Assigning through the
  // reference flips an object's entry between key and value without changing the depth.
  Container& top = stack_.back();
  switch (top) {
    case Container::ObjectKey:
      if (c == ':') {
        top = Container::ObjectValue;
        state_ = State::BeginValue;
        return Step::Continue;
      }
      return fail(c, "after object key");
    case Container::ObjectValue:
      if (c == ',') {
        top = Container::ObjectKey;
        // BeginKey, not BeginKeyOrEmpty, so that {"a":1,} is refused; arrays likewise go to
        // BeginValue, which refuses [1,].
        state_ = State::BeginKey;
        return Step::Continue;
      }
      if (c == '}') {
        stack_.pop_back();
        return valueEnded();
      }
      return fail(c, "after object key:value pair");
    case Container::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return Step::Continue;
      }
      if (c == ']') {
        stack_.pop_back();
        return valueEnded();
      }
      return fail(c, "after array element");
  }
  return fail(c, "");
}

Scanner::Step Scanner::step(char c) {
  switch (state_) {
    case State::BeginValueOrEmpty:
      // White space leaves this state unchanged, so [ ] counts as empty just as [] does.
      if (c == ']') {
        stack_.pop_back();
        return valueEnded();
      }
      return beginValue(c);
    case State::BeginValue:
      return beginValue(c);
    case State::BeginKeyOrEmpty:
      if (c == '}') {
        stack_.pop_back();
        return valueEnded();
      }
      [[fallthrough]];
    case State::BeginKey:
      if (isSpace(c)) return Step::Continue;
      if (c == '"') {
        state_ = State::String;
        return Step::Continue;
      }
      return fail(c, "looking for beginning of object key string");
    case State::EndValue:
      return endValue(c);
    case State::String:
      if (c == '"') return valueEnded();
      if (c == '\\') {
        state_ = State::StringEscape;
        return Step::Continue;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters. Whether they form valid UTF-8 is not checked here.
      if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
      return Step::Continue;
    case State::StringEscape:
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          state_ = State::String;
          return Step::Continue;
        case 'u':
          state_ = State::StringHex;
          hexLeft_ = 4;
          return Step::Continue;
        default:
          return fail(c, "in string escape code");
      }
    case State::StringHex:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      if (--hexLeft_ == 0) state_ = State::String;
      return Step::Continue;
    case State::Minus:
      if (c == '0') {
        state_ = State::Zero;
        return Step::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::Integer;
        return Step::Continue;
      }
      return fail(c, "in numeric literal");
    case State::Integer:
      if (isDigit(c)) return Step::Continue;
      [[fallthrough]];
    // Zero takes no further digit, unlike Integer, so 01 is an error: the number ends after 0 and
    // the 1 is out of place.
    case State::Zero:
      if (c == '.') {
        state_ = State::Point;
        return Step::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::Exponent;
        return Step::Continue;
      }
      return numberEnded(c);
    case State::Point:
      if (isDigit(c)) {
        state_ = State::Fraction;
        return Step::Continue;
      }
      return fail(c, "after decimal point in numeric literal");
    case State::Fraction:
      if (isDigit(c)) return Step::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::Exponent;
        return Step::Continue;
      }
      return numberEnded(c);
    case State::Exponent:
      if (c == '+' || c == '-') {
        state_ = State::ExponentSign;
        return Step::Continue;
      }
      // A digit may follow the e directly. After one sign only digits are left, so 1e+5 passes and
      // 1e+-5 fails.
      [[fallthrough]];
    case State::ExponentSign:
      if (isDigit(c)) {
        state_ = State::ExponentDigits;
        return Step::Continue;
      }
      return fail(c, "in exponent of numeric literal");
    case State::ExponentDigits:
      if (isDigit(c)) return Step::Continue;
      return numberEnded(c);
    case State::Literal:
      if (c != literal_[literalPos_]) {
        return fail(c, "in literal " + std::string(literal_) + " (expecting " + quoteChar(literal_[literalPos_]) + ")");
      }
      if (++literalPos_ == literal_.size()) return valueEnded();
      return Step::Continue;
    case State::Done:
      if (isSpace(c)) return Step::Continue;
      return fail(c, "after top-level value");
    case State::Error:
      return Step::Error;
  }
  return Step::Error;
}

bool Scanner::finish() {
  switch (state_) {
    case State::Done:
      return true;
    // Only these number states may stop here; after "-", "1." or "1e" a digit is still owed. An
    // open container or empty input is an error as well.
    case State::Zero: case State::Integer: case State::Fraction: case State::ExponentDigits:
      if (stack_.empty()) {
        state_ = State::Done;
        return true;
      }
      break;
    case State::Error:
      return false;
    default:
      break;
  }
  state_ = State::Error;
  error_ = "unexpected end of JSON input";
  return false;
}

native::Result<void> check(std::string_view text) {
  Scanner scanner;
  for (char c : text) {
    Scanner::Step s = scanner.step(c);
    // For "12 " the space gives DoneBefore; handed in again, it is trailing white space. For "12x"
    // the second call reports the x.
    if (s == Scanner::Step::DoneBefore) s = scanner.step(c);
    if (s == Scanner::Step::Error) return native::fail(scanner.error());
  }
  if (!scanner.finish()) return native::fail(scanner.error());
  return {};
}

}  // namespace jsonconv::detail
