#pragma once
// Helpers of the POSIX implementations: an owned file descriptor and errors named after the failing call.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/error.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// "<operation> <subject>: <strerror(errno)>", the way the programs report operating-system errors.
inline native::Error sysError(const std::string& operation, const std::string& subject, int code = errno) {
  std::string text = operation;
  if (!subject.empty()) text += " " + subject;
  return native::Error(text + ": " + std::strerror(code));
}

inline std::unexpected<native::Error> sysFail(const std::string& operation, const std::string& subject,
                                              int code = errno) {
  return std::unexpected(sysError(operation, subject, code));
}

}  // namespace platform
