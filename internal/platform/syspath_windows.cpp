#include "platform/syspath_windows.h"

#include <windows.h>

#include "platform/winapi_windows.h"
#include "platform/winpath.h"

namespace platform {

namespace {

// The current directory, full; empty when it cannot be had.
std::string currentDirectory() {
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {  // it may change between the calls
    std::wstring current(size, L'\0');
    DWORD written = ::GetCurrentDirectoryW(size, current.data());
    if (written != 0 && written < size) {
      current.resize(written);
      return narrow(current);
    }
    size = written;
  }
  return {};
}

}  // namespace

std::wstring systemPath(const std::string& utf8Path) {
  // A full path is made extended-length by the path rules alone, a relative one against the current
  // directory (which the system keeps full); neither asks the system to convert the path, whose own
  // conversion is limited to MAX_PATH characters without the long-path setting.
  const std::string directory = winpath::isAbsolute(utf8Path) ? std::string{} : currentDirectory();
  return widen(winpath::extendedLength(utf8Path, directory));
}

}  // namespace platform
