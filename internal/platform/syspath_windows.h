#pragma once
// The name under which the Windows file layer hands a UTF-8 path to the system: the extended-length
// form of its full path ("\\?\C:\..." or "\\?\UNC\host\share\..."), which the system takes as it is and
// without the 260-character limit of plain paths. The full path is the system's own
// (GetFullPathNameW: the current directory, the current directory of another drive, "." and "..",
// trailing periods and spaces, the names of legacy devices), so both forms name the same file.
#include <string>

namespace platform {

std::wstring systemPath(const std::string& utf8Path);

}  // namespace platform
