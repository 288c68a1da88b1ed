#pragma once
// Quoting of texts in command-line messages: double quotes around the text, with escapes for what is
// not printable.
#include <string>
#include <string_view>

namespace cli {

// The text in double quotes. The quotation mark and the backslash get a backslash; \a \b \f \n \r \t \v
// stand for their controls; other bytes below 0x20 and DEL are written \xHH; a byte that is not part of
// valid UTF-8 is written \xHH; a character that is not printable is written \uHHHH or \UHHHHHHHH;
// every printable character (letters, marks, numbers, punctuation, symbols, the ASCII space) is
// written as itself in UTF-8.
std::string quote(std::string_view text);

}  // namespace cli
