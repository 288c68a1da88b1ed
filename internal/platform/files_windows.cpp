// File operations over the wide-character Windows API; paths arrive as UTF-8 and reach the system in
// their extended-length form (syspath_windows.h), so a long configuration path works as a short one.
// A file written "private" is created with the access rights it inherits from its directory, or with
// the explicit ones its caller names (rights_windows.h): a response written by an elevated process must
// stay readable by the unelevated client that asked for it.
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/owner.h"
#include "platform/replace_windows.h"
#include "platform/rights_windows.h"
#include "platform/syspath_windows.h"
#include "platform/winapi_windows.h"

#include <aclapi.h>
#include <sddl.h>

namespace platform {

namespace {

// The error of a path that the system cannot be given: it holds a NUL.
std::unexpected<native::Error> unnameable(const std::string& operation, const std::string& path) {
  return winFail(operation, path, ERROR_INVALID_NAME);
}

// A file on a volume: not a pipe, a console or another character device, not a directory, not a
// device that presents itself as a disk, and not a reparse point opened as itself.
bool isRegularFile(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Writes all of `bytes` to the open file and closes it, reporting a failing close too.
native::Result<void> writeAndClose(UniqueHandle file, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return winFail("write", path);
    bytes.remove_prefix(n);
  }
  if (!::CloseHandle(file.release())) return winFail("close", path);
  return {};
}

// The text form of a SID ("S-1-5-32-544"); empty when it cannot be had.
std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::unique_ptr<wchar_t, LocalFreeDeleter> held(text);
  return narrow(text);
}

// The user of this process's token, as text; empty when it cannot be read.
std::string ownUserSid() {
  const auto& user = ownProcessUser();
  return user ? sidText(const_cast<std::uint8_t*>(user->data())) : std::string{};
}

// True when the open file's owner passes the owner rule (owner.h). Wine keeps no owner of its own: it
// reports one derived from the file's Unix owner, so there the token's own user counts as the elevated
// writer (every file of Wine's own Unix user reads as owned by it, any other Unix user's as ANONYMOUS
// LOGON).
bool ownedByTheGuard(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SecurityDescriptor held(descriptor);
  static const bool wine = underWine();
  static const std::string ownUser = wine ? ownUserSid() : std::string{};
  return wine ? trustedOwnerSid(sidText(owner), OwnerRecords::derivedFromUnixOwner, ownUser)
              : trustedOwnerSid(sidText(owner), OwnerRecords::kept, {});
}

// Who must own a file for its reader to take it.
enum class Owner { anyone, guard };

native::Result<std::string> readOwnedFile(const std::string& path, std::size_t limit, Owner owner) {
  if (!isPathText(path)) return unnameable("open", path);
  // Opening never waits: a named pipe is connected at once or refused as busy, and its type is refused
  // below before anything is read from it. GENERIC_READ includes READ_CONTROL, which the owner takes.
  UniqueHandle file(::CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // A directory cannot be opened as a file: the system refuses it as access denied, which would send
    // the reader looking at rights instead of at what lies at the path.
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(systemPath(path).c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return native::fail("open " + path + ": not a regular file");
    }
    return winFail("open", path, code);
  }
  if (!isRegularFile(file.get())) return native::fail("open " + path + ": not a regular file");
  if (owner == Owner::guard && !ownedByTheGuard(file.get())) return native::fail("open " + path + ": owned by another user");
  // At most limit + 1 bytes: the one byte more tells a file longer than the limit from one that ends at it.
  const std::size_t cap = limit == std::string::npos ? limit : limit + 1;
  std::string out;
  char buffer[65536];
  while (out.size() < cap) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, cap - out.size()));
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, wanted, &n, nullptr)) return winFail("read", path);
    if (n == 0) break;
    out.append(buffer, n);
  }
  if (out.size() > limit) return winFail("read", path, ERROR_FILE_TOO_LARGE);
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
  const std::wstring name = systemPath(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A junction or a directory link is a directory entry: removing it leaves what it leads to alone.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!::RemoveDirectoryW(name.c_str()) && ::GetLastError() == ERROR_DIR_NOT_EMPTY) {
      (void)::MoveFileExW(name.c_str(), systemPath(squatterName(path)).c_str(), 0);
    }
    return;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) (void)::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
  (void)::DeleteFileW(name.c_str());
}

native::Result<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  if (!isPathText(path)) return unnameable("open", path);
  // The elevated guard writes where an unelevated caller says: a symbolic link or a junction placed at
  // the path is opened as itself and refused, never written through. The file is emptied only once it
  // is known to be a regular file.
  UniqueHandle file(::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return winFail("open", path);
  if (!isRegularFile(file.get())) return native::fail("open " + path + ": not a regular file");
  if (!::SetEndOfFile(file.get())) return winFail("truncate", path);
  return writeAndClose(std::move(file), path, bytes);
}

native::Result<void> createPrivateFile(const std::string& path, std::string_view bytes, FileRights rights) {
  if (!isPathText(path)) return unnameable("open", path);
  auto descriptor = securityDescriptor(rights);
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const std::wstring name = systemPath(path);
  // CREATE_NEW: a new file or none; whatever is there, a link or a junction included, is refused untouched.
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return winFail("open", path);
  auto written = writeAndClose(std::move(file), path, bytes);
  if (!written) (void)::DeleteFileW(name.c_str());
  return written;
}

native::Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (!isPathText(from) || !isPathText(to)) return unnameable("rename " + from, to);
  const DWORD code = replacing::replace(systemPath(from), systemPath(to), replacing::systemSteps());
  if (code != ERROR_SUCCESS) return winFail("rename " + from, to, code);
  return {};
}

std::string directoryPart(std::string_view path) {
  auto end = path.find_last_of("\\/");
  if (end == std::string_view::npos && path.size() >= 2 && path[1] == ':') end = 1;
  return end == std::string_view::npos ? std::string{} : std::string(path.substr(0, end + 1));
}

std::size_t fileNameLength(std::string_view name) { return widen(name).size(); }

void removeStaleTemporaryFiles(std::string_view prefix) {
  if (!isPathText(prefix)) return;
  const std::string directory = directoryPart(prefix);
  const std::string basePrefix(prefix.substr(directory.size()));
  WIN32_FIND_DATAW found{};
  HANDLE first = ::FindFirstFileExW(systemPath(std::string(prefix) + "*").c_str(), FindExInfoBasic, &found,
                                    FindExSearchNameMatch, nullptr, 0);
  if (first == INVALID_HANDLE_VALUE) return;
  std::unique_ptr<void, decltype(&::FindClose)> search(first, ::FindClose);
  FILETIME nowTime{};
  ::GetSystemTimeAsFileTime(&nowTime);
  auto ticks = [](const FILETIME& t) { return (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  const ULONGLONG staleBefore = ticks(nowTime) - ULONGLONG{staleTemporaryAgeSeconds} * 10'000'000;
  do {
    const std::string name = narrow(found.cFileName);
    if (!isTemporaryName(name, basePrefix)) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (ticks(found.ftLastWriteTime) < staleBefore) (void)::DeleteFileW(systemPath(directory + name).c_str());
  } while (::FindNextFileW(search.get(), &found));
}

bool exists(const std::string& path) {
  return isPathText(path) && ::GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isNonDirectory(const std::string& path) {
  if (!isPathText(path)) return false;
  DWORD attributes = ::GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

native::Result<void> removeFile(const std::string& path) {
  if (!isPathText(path)) return unnameable("remove", path);
  if (!::DeleteFileW(systemPath(path).c_str())) return winFail("remove", path);
  return {};
}

}  // namespace platform
