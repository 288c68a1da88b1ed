#pragma once
// Replacing a file by renaming another one over it, on Windows. A plain rename over a file fails with
// ERROR_ACCESS_DENIED while any other handle has the target open, even one that shares deletion, and
// the two ends of the verification handshake poll-read each other's files (as scanners open new files).
// The rename with POSIX semantics (Windows 10 1709 and later, on NTFS) replaces a target that is open
// with FILE_SHARE_DELETE; where the system or the file system refuses it, MoveFileExW does the rename.
// A target held without FILE_SHARE_DELETE refuses both for as long as it is held: then the rename is
// tried again a few times, a short pause apart.
#include <windows.h>

#include <functional>
#include <string>

namespace platform::replacing {

// One rename attempt: ERROR_SUCCESS or the system's error code.
using Rename = std::function<DWORD(const std::wstring& from, const std::wstring& to)>;

struct Steps {
  Rename posix;         // SetFileInformationByHandle(FileRenameInfoEx), replacing and with POSIX semantics
  Rename plain;         // MoveFileExW(MOVEFILE_REPLACE_EXISTING)
  int attempts = 8;     // rename attempts while the target is held
  DWORD pauseMs = 25;   // between two attempts
};

// The system's steps.
Steps systemSteps();

// Renames `from` over `to`: the POSIX rename, or the plain one where that is refused as unsupported; a
// refusal because the target is held (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION) is retried up to the
// attempts' bound. ERROR_SUCCESS or the last error code.
DWORD replace(const std::wstring& from, const std::wstring& to, const Steps& steps);

}  // namespace platform::replacing
