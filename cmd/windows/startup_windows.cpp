// Linked into each Windows program, run before anything else of the program:
// - libraries loaded after start (by name, by the program or by a library it uses) come from the system
//   folder alone, never from the program's folder, the current directory or PATH;
// - standard input, output and error carry bytes unchanged. The C runtime starts them in text mode,
//   which would write "\n" as "\r\n" and end reading at a Ctrl-Z byte.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace {

struct SystemLibrariesOnly {
  SystemLibrariesOnly() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }
};

// The first of the program's static constructors, before any that could load a library.
__attribute__((init_priority(101))) const SystemLibrariesOnly systemLibrariesOnly;

struct BinaryStandardStreams {
  BinaryStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  }
};

const BinaryStandardStreams binaryStandardStreams;

}  // namespace
