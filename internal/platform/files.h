#pragma once
// File operations of the guard: bounded reads of files that other processes write, private (0600)
// writes, replacement by rename, status queries and deletion. Paths are UTF-8 texts as the programs
// receive them; a path with an embedded NUL names no file (the system's interface would end the name
// there) and every operation refuses it.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// True when `path` can be handed to the system as it is: it holds no NUL.
bool isPathText(std::string_view path);

// Reads a file that another process may have written or replaced: the open never waits (a FIFO or a
// device does not hold it up), anything but a regular file is refused (a symbolic link to a regular
// file is followed), and at most limit + 1 bytes are read: a file longer than `limit` fails with
// "read <path>: File too large".
native::Result<std::string> readFile(const std::string& path, std::size_t limit);

// Creates or truncates `path` with permission mode 0600 (owner only) and writes `bytes` to it. A symbolic
// link (or on Windows a junction) at `path` is refused, never written through, and so is anything but a
// regular file; the open never waits (a FIFO without a reader does not hold it up).
native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes);

// Renames `from` over `to`, replacing an existing `to` in one step.
native::Result<void> replaceFile(const std::string& from, const std::string& to);

// Replaces `path` in one step with a private file holding `bytes`: writes a temporary file of this
// writer's own, `path` + `temporaryInfix` + 16 random hexadecimal digits (writers side by side never
// touch each other's), and renames it over `path`. The temporary file is removed on every failure.
native::Result<void> replaceWithPrivateFile(const std::string& path, std::string_view bytes,
                                            std::string_view temporaryInfix);

// True when `path` names an existing object of any kind; a failing query counts as absent.
bool exists(const std::string& path);

// True when `path` names an existing object that is not a directory; a failing query counts as absent.
bool isNonDirectory(const std::string& path);

// Deletes the file at `path`.
native::Result<void> removeFile(const std::string& path);

}  // namespace platform
