#pragma once
// The name under which the Windows file layer hands a UTF-8 path to the system: the extended-length
// form of its full path ("\\?\C:\..." or "\\?\UNC\host\share\..."), which the system takes as it is
// and without the 260-character limit of plain paths, whatever the machine's long-path setting. The
// path is made full by the Windows path rules alone (winpath::extendedLength: the current directory for
// a relative path, "." and "..", trailing periods and spaces), never by GetFullPathNameW, which is
// limited to MAX_PATH characters without that setting. So a relative name of a legacy device ("NUL",
// "CON") names a file of that name in the current directory, not the device. A path already in the
// device namespace ("\\?\", "\\.\") is taken as it is; one that has no full form (a UNC path without
// a share, or a relative path while the current directory cannot be read) is handed over unchanged, for
// the system to resolve or refuse as it does a plain path.
#include <string>

namespace platform {

std::wstring systemPath(const std::string& utf8Path);

}  // namespace platform
