#pragma once
// The name under which the Windows file layer hands a UTF-8 path to the system: the extended-length
// form of its full path ("\\?\C:\..." or "\\?\UNC\host\share\..."), which the system takes as it is and
// without the 260-character limit of plain paths, whatever the machine's long-path setting. A full path
// (a drive path or a UNC path) is converted by the Windows path rules alone (winpath::extendedLength:
// "." and "..", trailing periods and spaces), since the system's own conversion is limited to
// MAX_PATH characters without that setting. A relative one is made full by the system
// (GetFullPathNameW: the current directory, the current directory of another drive, the names of legacy
// devices), or by the path rules against the current directory where the system cannot.
#include <string>

namespace platform {

std::wstring systemPath(const std::string& utf8Path);

}  // namespace platform
