#pragma once
// String escaping in both directions.
#include <string>
#include <string_view>

namespace jsonconv::detail {

// The decoded text of a checked string literal (quotes included): escapes resolved, a \u escape of a
// lone surrogate as U+FFFD, each byte that is not valid UTF-8 as U+FFFD.
std::string unquote(std::string_view literal);

// Appends `text` as a string literal under the writing rules.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace jsonconv::detail
