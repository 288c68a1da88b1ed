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
  std::wstring wide = widen(utf8Path);
  if (wide.starts_with(LR"(\\?\)") || wide.starts_with(LR"(\\.\)") || wide.empty()) return wide;
  // A full path is made extended-length here, without the system: without the long-path setting the
  // system's own conversion is limited to MAX_PATH characters.
  if (winpath::isAbsolute(utf8Path)) return widen(winpath::extendedLength(utf8Path, ""));
  std::wstring full = fullPath(wide);
  if (full.empty()) return widen(winpath::extendedLength(utf8Path, currentDirectory()));
  // Already full, so the conversion only cleans it and puts the prefix in front; a device name the
  // system resolved ("\\.\NUL") stays as it is.
  return widen(winpath::extendedLength(narrow(full), ""));
}

}  // namespace platform
