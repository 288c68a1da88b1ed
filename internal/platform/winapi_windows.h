#pragma once
// Helpers of the Windows implementations: UTF-8/UTF-16 conversion at the seam, an owned kernel handle,
// and errors named after the failing call with the system's message for the status.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

// UTF-8 to UTF-16 and back; ill-formed sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a status code, without the trailing period and line break.
std::string systemMessage(DWORD code);

// "<operation> <subject>: <system message>", the way the programs report operating-system errors.
native::Error winError(const std::string& operation, const std::string& subject, DWORD code = ::GetLastError());

inline std::unexpected<native::Error> winFail(const std::string& operation, const std::string& subject,
                                              DWORD code = ::GetLastError()) {
  return std::unexpected(winError(operation, subject, code));
}

// True when the program runs under Wine rather than Windows: Wine's ntdll exports wine_get_version,
// Windows' own has no such export. Where Wine differs from Windows in a way the programs must meet
// (it names no owner processes in its connection table, it keeps no owner of a file), the code asks
// this, and the pages say what Wine shows there.
bool underWine();

// The user SID of a process's token, copied out of the token's information (`subject` names the
// process in the error).
native::Result<std::vector<std::uint8_t>> processUser(HANDLE process, const char* subject);
// This process's user, read once.
const native::Result<std::vector<std::uint8_t>>& ownProcessUser();

// A kernel handle closed with CloseHandle when it goes away. Both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  explicit operator bool() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform
