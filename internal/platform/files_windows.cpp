// File operations over the wide-character Windows API; paths arrive as UTF-8 and are converted here.
// A file written "private" is created with the access rights it inherits from its directory: a response
// written by an elevated process must stay readable by the unelevated client that asked for it.
#include "platform/files.h"
#include "platform/winapi_windows.h"

namespace platform {

native::Result<std::string> readFile(const std::string& path) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return winFail("open", path);
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return winFail("read", path);
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return winFail("open", path);
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return winFail("write", path);
    bytes.remove_prefix(n);
  }
  if (!::CloseHandle(file.release())) return winFail("close", path);
  return {};
}

native::Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return winFail("rename " + from, to);
  }
  return {};
}

bool exists(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isNonDirectory(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

native::Result<void> removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return winFail("remove", path);
  return {};
}

}  // namespace platform
