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

// True when the file name `name` is `basePrefix` followed by exactly 16 lower-case hexadecimal digits:
// a temporary file of replaceWithPrivateFile.
bool isTemporaryName(std::string_view name, std::string_view basePrefix);

// Reads a file that another process may have written or replaced: the open never waits (a FIFO or a
// device does not hold it up), anything but a regular file is refused (a symbolic link to a regular
// file is followed), and at most limit + 1 bytes are read: a file longer than `limit` fails with
// "read <path>: File too large".
native::Result<std::string> readFile(const std::string& path, std::size_t limit);

// readFile for a file that only the guard's own elevated side writes, in a folder where others may
// create files: its owner must pass the owner rule (owner.h: on Windows Administrators or SYSTEM, on
// Linux root or this process's effective user), else it fails with "open <path>: owned by another user".
native::Result<std::string> readOwnFile(const std::string& path, std::size_t limit);

// Removes whatever another process put at `path` and left there so that no file can be renamed over it:
// a file (also one marked read-only), a symbolic link or junction (itself, not what it leads to), an
// empty directory. A directory that holds something is not deleted but renamed away beside it, with
// what it holds, to squatterName(path). Failures are ignored: a file held open without delete sharing.
void removeSquatter(const std::string& path);

// The fresh name to which removeSquatter renames a directory that holds something: "squatter-" and 16
// random hexadecimal digits, in the directory of `path` (short, so that it fits wherever `path` does).
std::string squatterName(std::string_view path);

// Creates or truncates `path` with permission mode 0600 (owner only) and writes `bytes` to it. A symbolic
// link (or on Windows a junction) at `path` is refused, never written through, and so is anything but a
// regular file; the open never waits (a FIFO without a reader does not hold it up).
native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes);

// Who may read and replace a file that the guard writes for another process. POSIX files are private
// (0600) in every case; on Windows the file carries these rights from its creation on.
enum class FileRights {
  inherited,           // what its directory passes on to new files
  replaceableByUsers,  // Administrators, SYSTEM and its owner in full; Users read it and replace it
  readableByUsers,     // Administrators, SYSTEM and its owner in full; Users only read it; owned by
                       // Administrators, which only an elevated writer can set (readOwnFile)
};

// Creates a new file at `path` with permission mode 0600 (on Windows with `rights`) and writes `bytes`
// to it. Anything already at `path`, a link of either kind included, is refused and left alone; a file
// created here and not completely written is removed again.
native::Result<void> createPrivateFile(const std::string& path, std::string_view bytes,
                                       FileRights rights = FileRights::inherited);

// Renames `from` over `to`, replacing an existing `to` in one step.
native::Result<void> replaceFile(const std::string& from, const std::string& to);

// Replaces `path` in one step with a private file holding `bytes`: creates a new temporary file of this
// writer's own, `temporaryPrefix` + 16 random hexadecimal digits (writers side by side never touch each
// other's), and renames it over `path`; the prefix names a file in the directory of `path`. Whatever was
// at `path` is replaced, never written through: a hard link there keeps the file it shares untouched, a
// symbolic link is replaced itself. The temporary file is removed on every failure, and regular files of
// the same name pattern that a writer killed halfway left behind (older than staleTemporaryAgeSeconds) are
// removed first.
native::Result<void> replaceWithPrivateFile(const std::string& path, std::string_view bytes,
                                            std::string_view temporaryPrefix,
                                            FileRights rights = FileRights::inherited);

// A writer holds its temporary file for a write and a rename: one this old was left by a writer that died.
inline constexpr int staleTemporaryAgeSeconds = 120;

// Removes the regular files named `prefix` + exactly 16 hexadecimal digits (in the directory that the
// prefix names) whose last write lies more than `staleTemporaryAgeSeconds` back; failures are ignored.
void removeStaleTemporaryFiles(std::string_view prefix);

// The directory part of `path` with its final separator ("dir/" of "dir/name"); empty when `path` names
// a file in the working directory. On Windows `\`, `/` and a drive's colon end it.
std::string directoryPart(std::string_view path);

// The length of a file name (one path element) as the file system counts it against its limit of 255:
// UTF-16 units on Windows, bytes elsewhere.
std::size_t fileNameLength(std::string_view name);

// True when `path` names an existing object of any kind; a failing query counts as absent.
bool exists(const std::string& path);

// True when `path` names an existing object that is not a directory; a failing query counts as absent.
bool isNonDirectory(const std::string& path);

// Deletes the file at `path`.
native::Result<void> removeFile(const std::string& path);

}  // namespace platform
