#pragma once
// File operations of the guard: whole-file reads, private (0600) writes, replacement by rename, status
// queries and deletion. Paths are UTF-8 texts as the programs receive them.
#include <string>

#include "common/error.h"

namespace platform {

native::Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` with permission mode 0600 (owner only) and writes `bytes` to it.
native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes);

// Renames `from` over `to`, replacing an existing `to` in one step.
native::Result<void> replaceFile(const std::string& from, const std::string& to);

// True when `path` names an existing object of any kind; a failing query counts as absent.
bool exists(const std::string& path);

// True when `path` names an existing object that is not a directory; a failing query counts as absent.
bool isNonDirectory(const std::string& path);

// Deletes the file at `path`.
native::Result<void> removeFile(const std::string& path);

}  // namespace platform
