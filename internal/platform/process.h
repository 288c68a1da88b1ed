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
  // What the handle is opened for: waiting alone, or also the query of the executable the process runs
  // (PROCESS_QUERY_LIMITED_INFORMATION on Windows).
  enum class Access { wait, waitAndImage };
  static native::Result<ProcessHandle> open(std::uint32_t pid, Access access = Access::wait);

  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // The zero-time wait: true while the process still runs, false once it has ended, or the wait's error.
  native::Result<bool> running() const;

  // The full path of the executable that the process runs, as the system names it (Windows:
  // QueryFullProcessImageNameW; Linux: /proc/PID/exe, read while the process is known to run, so a
  // reused identifier never lends another process's path). Needs Access::waitAndImage.
  native::Result<std::string> imagePath() const;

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
