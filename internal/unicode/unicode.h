#pragma once
// Case mapping and UTF-8 helpers, with the tables generated from the Unicode data files.
#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t replacement = 0xFFFD;

// The simple case folding of `c` (CaseFolding statuses C and S); `c` itself when it has none.
char32_t simpleFold(char32_t c);

// The simple lower-case mapping of `c`; `c` itself when it has none.
char32_t simpleLower(char32_t c);

// True for the printable code points: general categories L, M, N, P, S, and the ASCII space.
bool printable(char32_t c);

// Decodes the rune at the start of `s`. An invalid byte (a stray continuation byte, an overlong form,
// a surrogate, a value past U+10FFFF, a cut-off sequence) gives U+FFFD with length 1; an empty `s`
// gives U+FFFD with length 0.
char32_t decodeRune(std::string_view s, std::size_t& length);

// Appends `c` in UTF-8; a surrogate or a value past U+10FFFF is appended as U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// `s` with every rune replaced by its simple lower-case mapping; each invalid byte becomes U+FFFD.
std::string toLower(std::string_view s);

// True when `a` and `b` are equal under simple case folding; invalid bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace unicode
