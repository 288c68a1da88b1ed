#pragma once
// Emptying the entries of an environment array in place.

namespace startup {

// Points every entry of the null-terminated array `envp` at an empty text, keeping the array's length.
// The text is two bytes long: the C library's getenv reads the first two bytes of every entry before it
// compares names.
void emptyEntries(char** envp);

}  // namespace startup
