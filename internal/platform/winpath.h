#pragma once
// The Windows path rules the guard applies to the paths it is given, on every host: `\` and `/` both
// separate elements.
#include <string>
#include <string_view>

namespace winpath {

bool isSeparator(char c);

// Absolute by the Windows rules: a drive designation (one ASCII letter and a colon) followed by a
// separator, or two leading separators (a UNC or device path).
bool isAbsolute(std::string_view path);

// The last path element: everything after the last separator.
std::string_view base(std::string_view path);

// The extension of the last element, from its last "." to the end; empty when the element has no ".".
std::string_view extension(std::string_view path);

// The lexically cleaned form: separators turned into `\`, repeated separators and "." elements dropped,
// ".." elements resolved against the element before them and dropped at the root; the volume (drive
// or UNC host and share) kept in front. An empty result is ".".
std::string clean(std::string_view path);

// The extended-length form of `path`, which the file system receives unchanged and without the
// 260-character limit: "\\?\C:\..." for a drive path, "\\?\UNC\host\share\..." for a UNC path. A
// relative path is first made full against `workingDirectory` (a full path; a drive-relative "D:x" on
// another drive than it resolves at the root of D:), then cleaned as by `clean`, and trailing periods
// and spaces are dropped from the last element, as the system's own normalisation does. A path already
// in the device namespace ("\\?\", "\\.\") and one that cannot be made full (a relative path without a
// full working directory, a UNC path without a share) are returned as they are.
std::string extendedLength(std::string_view path, std::string_view workingDirectory);

}  // namespace winpath
