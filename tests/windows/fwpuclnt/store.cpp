#include "store.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <string>

#include "jsonconv/json.h"
#include "platform/winapi_windows.h"

namespace standin {

namespace {

constexpr DWORD rpcServerUnavailable = 1722;
constexpr std::size_t storeLimit = std::size_t{256} << 20;

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

platform::UniqueHandle openLock(const std::wstring& path, DWORD disposition) {
  return platform::UniqueHandle(::CreateFileW((path + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

class Held {
 public:
  Held(HANDLE file, bool exclusive) : file_(file) {
    OVERLAPPED at{};
    ok_ = ::LockFileEx(file_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &at) != 0;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    OVERLAPPED at{};
    if (ok_) ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &at);
  }
  bool ok() const { return ok_; }

 private:
  HANDLE file_;
  bool ok_ = false;
};

DWORD load(const std::wstring& path, Store& out) {
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ERROR_INVALID_DATA;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_INVALID_DATA;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return ERROR_INVALID_DATA;
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > storeLimit) return ERROR_INVALID_DATA;
  }
  Store store;
  if (!jsonconv::decode(text, store)) return ERROR_INVALID_DATA;
  out = std::move(store);
  return 0;
}

DWORD save(const std::wstring& path, const Store& store) {
  const std::string text = jsonconv::encode(store);
  const std::wstring temporary =
      path + L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(::GetTickCount64());
  bool written = false;
  {
    platform::UniqueHandle file(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      DWORD put = 0;
      written = ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
                put == text.size();
    }
  }
  if (written && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  ::DeleteFileW(temporary.c_str());
  return ERROR_ACCESS_DENIED;
}

}  // namespace

std::wstring storePath() {
  wchar_t value[32768];
  DWORD n = ::GetEnvironmentVariableW(L"SIMULATED_BFE_STORE", value, 32768);
  if (n == 0 || n >= 32768) return L"/var/lib/simulated-bfe/store.json";
  return std::wstring(value, n);
}

DWORD pauseAfterAdd(DWORD status) {
  static std::atomic<long> adds{0};
  if (status != 0) return status;
  const long count = ++adds;
  platform::UniqueHandle file(::CreateFileW((storePath() + L".pause-after-adds").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return status;
  char text[32];
  DWORD got = 0;
  if (!::ReadFile(file.get(), text, sizeof text, &got, nullptr)) return status;
  long n = 0;
  if (std::from_chars(text, text + got, n).ec != std::errc{} || count < n) return status;
  platform::UniqueHandle paused(::CreateFileW((storePath() + L".paused").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string id = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD put = 0;
  if (paused) ::WriteFile(paused.get(), id.data(), static_cast<DWORD>(id.size()), &put, nullptr);
  paused = platform::UniqueHandle();
  for (;;) ::Sleep(INFINITE);
}

DWORD StoreFile::open(StoreFile& out) {
  StoreFile file;
  file.path_ = storePath();
  if (exists(file.path_ + L".stopped")) return rpcServerUnavailable;
  std::error_code ec;
  auto directory = std::filesystem::path(file.path_).parent_path();
  if (!directory.empty()) std::filesystem::create_directories(directory, ec);
  platform::UniqueHandle lock = openLock(file.path_, OPEN_ALWAYS);
  if (!lock) return ERROR_ACCESS_DENIED;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(lock.get(), &info)) return ERROR_ACCESS_DENIED;
  file.volume_ = info.dwVolumeSerialNumber;
  file.indexHigh_ = info.nFileIndexHigh;
  file.indexLow_ = info.nFileIndexLow;
  Held held(lock.get(), true);
  if (!held.ok()) return ERROR_ACCESS_DENIED;
  if (!exists(file.path_)) {
    if (DWORD s = save(file.path_, Store{}); s != 0) return s;
  }
  platform::UniqueHandle probe(::CreateFileW(file.path_.c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe) return ERROR_ACCESS_DENIED;
  out = std::move(file);
  return 0;
}

DWORD StoreFile::locked(bool exclusive, const std::function<DWORD()>& work) const {
  if (exists(path_ + L".stopped")) return rpcServerUnavailable;
  platform::UniqueHandle lock = openLock(path_, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!lock || !::GetFileInformationByHandle(lock.get(), &info) || info.dwVolumeSerialNumber != volume_ ||
      info.nFileIndexHigh != indexHigh_ || info.nFileIndexLow != indexLow_) {
    return rpcServerUnavailable;
  }
  Held held(lock.get(), exclusive);
  if (!held.ok()) return rpcServerUnavailable;
  return work();
}

DWORD StoreFile::read(Store& out) const {
  return locked(false, [&] { return load(path_, out); });
}

DWORD StoreFile::modify(const std::function<DWORD(Store&)>& change) const {
  return locked(true, [&]() -> DWORD {
    Store store;
    if (DWORD s = load(path_, store); s != 0) return s;
    if (DWORD s = change(store); s != 0) return s;
    return save(path_, store);
  });
}

}  // namespace standin
