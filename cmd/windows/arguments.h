#pragma once
// The program's command line as UTF-8, on every system. Linux hands the arguments over as bytes, which
// pass unchanged. Windows keeps them as UTF-16: the narrow ones that the C runtime gives `main` are in the
// process code page, which is the system's ANSI code page (GBK on a Chinese system) wherever the
// manifest's UTF-8 setting is not honoured (Windows 10 before 1903), so a path outside that code page
// would not arrive. There they are read again from the UTF-16 command line and converted to UTF-8; file
// names reach the system through its UTF-16 interface (platform::readFile).
#include <string>

namespace startup {

struct Arguments {
  int count;
  char** values;
};

#ifdef _WIN32
// The arguments of the UTF-16 command line as UTF-8 (an unpaired surrogate becomes U+FFFD); the given
// ones when it cannot be read. The texts live until the process ends.
Arguments utf8Arguments(int argc, char** argv);
#else
inline Arguments utf8Arguments(int argc, char** argv) { return {argc, argv}; }
#endif

}  // namespace startup
