#pragma once
// The model client's children. A child's standard input and output are pipes that only this child
// inherits; a reader thread collects its output lines, so that nothing here waits without a deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace client {

// Called once at start: keeps a crashing child from showing a dialog that nobody answers, and puts
// every later child into one job that ends them all when the client process ends (Windows).
void prepareChildren();

std::uint32_t ownProcessId();

class Child {
 public:
  // Starts `program` with `args`, standard input and output piped to this process alone, standard
  // error on the null device.
  static native::Result<std::unique_ptr<Child>> start(const std::string& program, const std::vector<std::string>& args);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the child if it still runs, and reaps it

  std::uint32_t pid() const { return pid_; }
  bool writeLine(std::string_view line);  // the line and "\n"; false once the child stopped reading
  void closeInput();
  // The next output line (without "\n"), or nullopt when the output ended or the deadline passed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool outputEnded();  // true once the child's output has ended and every line was read
  // The exit status once the child has ended within the timeout: its exit code (on Linux 128 + the
  // signal that ended it).
  std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout);
  void kill();
  // The exit status within the timeout; past it the child is killed. 0xFFFFFFFF when it cannot be reaped.
  std::uint32_t waitOrKill(std::chrono::milliseconds timeout);

  struct Native;  // the operating system's handles

 private:
  Child() = default;
  void readAll();
  void finish();  // the destructor's work, shared by both platforms
  std::uint32_t pid_ = 0;
  std::unique_ptr<Native> native_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::optional<std::uint32_t> status_;
  std::thread reader_;
};

// Runs `program` elevated and waits for its exit, up to `timeout` (then it is left running and an
// error returned). On Windows a "runas" launch: a consent prompt, no pipes, the working folder
// `folder`. On Linux a plain start with the standard streams on the null device. The exit code, or
// the error "declined" when the user refused the prompt.
native::Result<std::uint32_t> runElevated(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& folder, std::chrono::milliseconds timeout);

}  // namespace client
