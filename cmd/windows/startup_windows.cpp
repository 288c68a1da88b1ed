// Linked into each Windows program: standard input, output and error carry bytes unchanged. The C
// runtime starts them in text mode, which would write "\n" as "\r\n" and end reading at a Ctrl-Z byte.
#include <fcntl.h>
#include <io.h>

namespace {

struct BinaryStandardStreams {
  BinaryStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  }
};

const BinaryStandardStreams binaryStandardStreams;

}  // namespace
