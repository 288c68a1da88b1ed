#include "platform/replace_windows.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "platform/winapi_windows.h"

namespace platform::replacing {

namespace {

// The codes with which a system or file system without the POSIX rename refuses it.
bool unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// FILE_RENAME_INFO as Windows 10 1607 and later read it for FileRenameInfoEx: the flags in place of the
// one-byte ReplaceIfExists (the headers declare both only for a newer target version than ours).
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE (Windows 10 1809 and later): a target that another process
// marked read-only is replaced all the same; a system without it refuses the flags as an invalid
// parameter, and the rename is tried again without it.
constexpr DWORD renameReplaceIfExists = 0x1, renamePosixSemantics = 0x2, renameIgnoreReadOnly = 0x40;

bool held(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

DWORD posixRename(const std::wstring& from, const std::wstring& to) {
  // The new name as a full path: the system resolves it without this process's working directory. An
  // extended-length name is full already and is taken as it is.
  std::wstring full = to;
  if (!to.starts_with(LR"(\\?\)")) {
    DWORD size = ::GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (size == 0) return ::GetLastError();
    full.assign(size, L'\0');
    size = ::GetFullPathNameW(to.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return ::GetLastError();
    full.resize(size);
  }

  UniqueHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return ::GetLastError();
  const std::size_t nameBytes = full.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(RenameInfoEx, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = new (buffer.data()) RenameInfoEx{};
  info->Flags = renameReplaceIfExists | renamePosixSemantics | renameIgnoreReadOnly;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, full.c_str(), nameBytes + sizeof(wchar_t));
  auto rename = [&] {
    return ::SetFileInformationByHandle(file.get(), fileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))
               ? ERROR_SUCCESS
               : ::GetLastError();
  };
  DWORD code = rename();
  if (code == ERROR_INVALID_PARAMETER) {  // a system before the read-only flag: POSIX semantics without it
    info->Flags = renameReplaceIfExists | renamePosixSemantics;
    code = rename();
  }
  return code;
}

DWORD plainRename(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

Steps systemSteps() { return Steps{posixRename, plainRename}; }

DWORD replace(const std::wstring& from, const std::wstring& to, const Steps& steps) {
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < steps.attempts; ++attempt) {
    if (attempt > 0) ::Sleep(steps.pauseMs);
    code = steps.posix(from, to);
    if (unsupported(code)) code = steps.plain(from, to);
    if (!held(code)) return code;
  }
  return code;
}

}  // namespace platform::replacing
