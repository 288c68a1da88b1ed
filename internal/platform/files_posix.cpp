// File operations over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/owner.h"
#include "platform/posix_error.h"

namespace platform {

namespace {

// The error of a path that the system cannot be given: it holds a NUL.
std::unexpected<native::Error> unnameable(const std::string& operation, const std::string& path) {
  return sysFail(operation, path, EINVAL);
}

// Writes all of `bytes` to the open file and closes it, reporting a failing close too.
native::Result<void> writeAndClose(UniqueFd fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return sysFail("close", path);
  return {};
}

}  // namespace

namespace {

// Who must own a file for its reader to take it.
enum class Owner { anyone, guard };

native::Result<std::string> readOwnedFile(const std::string& path, std::size_t limit, Owner owner) {
  if (!isPathText(path)) return unnameable("open", path);
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return sysFail("open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysFail("open", path);
  if (!S_ISREG(st.st_mode)) return native::fail("open " + path + ": not a regular file");
  if (owner == Owner::guard && !trustedOwnerUid(st.st_uid, ::geteuid())) {
    return native::fail("open " + path + ": owned by another user");
  }
  // Sized from the file's status, never beyond limit + 1: that one byte more tells a file longer than
  // the limit from one that ends at it.
  const std::size_t cap = limit == std::string::npos ? limit : limit + 1;
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out(std::min(cap, size + 1), '\0');
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return sysFail("read", path, EFBIG);
  out.resize(filled);
  return out;
}

}  // namespace

native::Result<std::string> readFile(const std::string& path, std::size_t limit) {
  return readOwnedFile(path, limit, Owner::anyone);
}

native::Result<std::string> readOwnFile(const std::string& path, std::size_t limit) {
  return readOwnedFile(path, limit, Owner::guard);
}

void removeSquatter(const std::string& path) {
  if (!isPathText(path)) return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(path.c_str()) != 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
      (void)::rename(path.c_str(), squatterName(path).c_str());
    }
  } else {
    (void)::unlink(path.c_str());
  }
}

native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  if (!isPathText(path)) return unnameable("open", path);
  // The path is one that another process names: a symbolic link there is refused, not followed
  // somewhere else; a FIFO without a reader fails at once instead of holding the open; anything but a
  // regular file is refused before it is emptied.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return sysFail("open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysFail("open", path);
  if (!S_ISREG(st.st_mode)) return native::fail("open " + path + ": not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return sysFail("truncate", path);
  return writeAndClose(std::move(fd), path, bytes);
}

native::Result<void> createPrivateFile(const std::string& path, std::string_view bytes, FileRights) {
  if (!isPathText(path)) return unnameable("open", path);
  // O_EXCL: a new file or none; whatever is there, a link or a FIFO included, is refused untouched.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return sysFail("open", path);
  auto written = writeAndClose(std::move(fd), path, bytes);
  if (!written) (void)::unlink(path.c_str());
  return written;
}

native::Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (!isPathText(from) || !isPathText(to)) return unnameable("rename " + from, to);
  if (std::rename(from.c_str(), to.c_str()) != 0) return sysFail("rename " + from, to);
  return {};
}

std::string directoryPart(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string(path.substr(0, slash + 1));
}

std::size_t fileNameLength(std::string_view name) { return name.size(); }

void removeStaleTemporaryFiles(std::string_view prefix) {
  if (!isPathText(prefix)) return;
  const std::string directory = directoryPart(prefix);
  const std::string_view basePrefix = prefix.substr(directory.size());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.empty() ? "." : directory.c_str()), ::closedir);
  if (!dir) return;
  const std::time_t staleBefore = std::time(nullptr) - staleTemporaryAgeSeconds;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name, basePrefix)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < staleBefore) (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

bool exists(const std::string& path) {
  struct stat st{};
  return isPathText(path) && ::stat(path.c_str(), &st) == 0;
}

bool isNonDirectory(const std::string& path) {
  struct stat st{};
  return isPathText(path) && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

native::Result<void> removeFile(const std::string& path) {
  if (!isPathText(path)) return unnameable("remove", path);
  if (::unlink(path.c_str()) != 0) return sysFail("remove", path);
  return {};
}

}  // namespace platform
