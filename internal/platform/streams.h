#pragma once
// The standard streams of a program that may have been started without them.

namespace platform {

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is not open, so that no
// descriptor the program opens later lands there and gets written to as standard output or error.
// Called first thing in main, before anything else opens a descriptor.
void openMissingStandardStreams();

}  // namespace platform
