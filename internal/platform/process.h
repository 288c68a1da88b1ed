#pragma once
// Processes: waiting on another process, the running executable's own path, and detached children.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// A process opened for waiting only (SYNCHRONIZE on Windows, a process descriptor on Linux). Closed
// when the handle goes away.
class ProcessHandle {
 public:
  static native::Result<ProcessHandle> open(std::uint32_t pid);

  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // The zero-time wait: true while the process still runs, false once it has ended, or the wait's error.
  native::Result<bool> running() const;

  struct Native;  // the operating system's handle, defined by the implementation

 private:
  explicit ProcessHandle(std::unique_ptr<Native> handle);
  std::unique_ptr<Native> native_;
};

// The path of the running executable as the operating system reports it.
native::Result<std::string> executablePath();

// Starts `program` with `args` (not including the program itself) as a detached child: a new session
// without a console window, standard input, output and error on the null device, this process's
// environment and working directory. The child is not waited for and outlives this process; on Windows
// it leaves this process's job where the job allows that.
native::Result<void> startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
