// Processes on Linux: process descriptors (pidfd) for waiting, /proc/self/exe, and a double fork so that
// a detached child is adopted by init at once and never lingers as a zombie of its starter.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include "platform/posix_error.h"
#include "platform/process.h"

namespace platform {

struct ProcessHandle::Native {
  UniqueFd fd;
  pid_t pid;
};

ProcessHandle::ProcessHandle(std::unique_ptr<Native> handle) : native_(std::move(handle)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

native::Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid, Access) {
  // A pid that does not fit a pid_t names no process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return sysFail("open process", std::to_string(pid), ESRCH);
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return sysFail("open process", std::to_string(pid));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(std::make_unique<Native>(Native{UniqueFd(fd), static_cast<pid_t>(pid)}));
}

native::Result<bool> ProcessHandle::running() const {
  pollfd p{native_->fd.get(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("wait for process", "");
    return n == 0;  // the descriptor becomes readable when the process ends
  }
}

namespace {

native::Result<std::string> readLink(const std::string& link) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return sysFail("read executable path", link);
  if (static_cast<std::size_t>(n) >= buffer.size()) return native::fail("executable path too long");
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

native::Result<std::string> ProcessHandle::imagePath() const {
  // The descriptor holds this very process: if it still runs after the link was read, the identifier
  // named it, and no later process that reused the identifier, while the link was read.
  auto path = readLink("/proc/" + std::to_string(native_->pid) + "/exe");
  if (!path) return path;
  auto running = this->running();
  if (!running) return std::unexpected(running.error());
  if (!*running) return sysFail("read executable path", std::to_string(native_->pid), ESRCH);
  return path;
}

native::Result<std::string> executablePath() { return readLink("/proc/self/exe"); }

namespace {

// Between fork and exec only async-signal-safe calls are made: report an errno through the pipe, exit.
[[noreturn]] void failChild(int reportFd, int code) {
  ssize_t ignored = ::write(reportFd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor above the standard three but `keep`: the child holds nothing of its starter's
// (pipes, sockets, files), so a caller waiting for the end of its own pipe is not kept waiting for the
// child's whole life. close_range where the kernel has it, else one by one up to `maxFd`.
void closeInherited(int keep, int maxFd) {
  auto closeSpan = [&](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (long fd = first; fd <= std::min<long>(last, maxFd); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    closeSpan(3, ~0U);
    return;
  }
  closeSpan(3, static_cast<unsigned>(keep) - 1);
  closeSpan(static_cast<unsigned>(keep) + 1, ~0U);
}

void redirectToNull(int reportFd) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) failChild(reportFd, errno);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(null, target) < 0) failChild(reportFd, errno);
  }
  if (null > 2) ::close(null);
}

}  // namespace

native::Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The highest descriptor the fallback closes, found here: sysconf is no call for a forked child.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax <= INT_MAX ? static_cast<int>(openMax) - 1 : 65535;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sysFail("start", program);
  UniqueFd readEnd(report[0]), writeEnd(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return sysFail("start", program);
  if (middle == 0) {
    // The middle process: a new session, then the real child, then gone.
    if (::setsid() < 0) failChild(writeEnd.get(), errno);
    pid_t child = ::fork();
    if (child < 0) failChild(writeEnd.get(), errno);
    if (child > 0) ::_exit(0);
    redirectToNull(writeEnd.get());
    closeInherited(writeEnd.get(), maxFd);
    ::execv(program.c_str(), argv.data());
    failChild(writeEnd.get(), errno);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when exec succeeds (close-on-exec) or when the failing process exits.
  int code = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) return sysFail("start", program, code);
  return {};
}

}  // namespace platform
