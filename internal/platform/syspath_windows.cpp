#include "platform/syspath_windows.h"

#include <windows.h>

#include "platform/winapi_windows.h"
#include "platform/winpath.h"

namespace platform {

namespace {

// The system's full path of `path`; empty when it has none.
std::wstring fullPath(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && size != 0; ++attempt) {  // the current directory may change between calls
    std::wstring full(size, L'\0');
    DWORD written = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (written != 0 && written < size) {
      full.resize(written);
      return full;
    }
    size = written;
  }
  return {};
}

}  // namespace

std::wstring systemPath(const std::string& utf8Path) {
  std::wstring wide = widen(utf8Path);
  if (wide.starts_with(LR"(\\?\)") || wide.starts_with(LR"(\\.\)") || wide.empty()) return wide;
  std::wstring full = fullPath(wide);
  if (full.empty()) return wide;  // the system reports what is wrong with it when it is used
  // Already full, so the conversion only cleans it and puts the prefix in front; a device name the
  // system resolved ("\\.\NUL") stays as it is.
  return widen(winpath::extendedLength(narrow(full), ""));
}

}  // namespace platform
