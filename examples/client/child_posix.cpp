// Children on Linux: posix_spawn with pipes made close-on-exec, so that only the child's duplicated
// standard streams survive into it (nothing of ours leaks into other children).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child.h"
#include "child_native.h"

extern char** environ;

namespace client {

struct Child::Native {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input
  int out = -1;  // our end of the child's standard output
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts the program with the given descriptors as its standard streams (-1: the null device).
native::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, -1};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  auto argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return native::fail("start " + program + ": " + std::strerror(rc));
  return pid;
}

std::optional<std::uint32_t> reap(pid_t pid, int flags) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, flags);
  while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

}  // namespace

void prepareChildren() {
  // A broker whose standard input we close while it writes must not end us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

std::uint32_t ownProcessId() { return static_cast<std::uint32_t>(::getpid()); }

native::Result<std::unique_ptr<Child>> Child::start(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return native::fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return native::fail(std::string("pipe: ") + std::strerror(errno));
  }
  auto pid = spawn(program, args, in[0], out[1]);
  ::close(in[0]), ::close(out[1]);
  if (!pid) {
    ::close(in[1]), ::close(out[0]);
    return std::unexpected(pid.error());
  }
  std::unique_ptr<Child> child(new Child());
  child->native_ = std::make_unique<Native>(Native{*pid, in[1], out[0]});
  child->pid_ = static_cast<std::uint32_t>(*pid);
  child->reader_ = std::thread([c = child.get()] { c->readAll(); });
  return child;
}

Child::~Child() { finish(); }

namespace native_process {

std::size_t read(Child::Native& n, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(n.out, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool write(Child::Native& n, std::string_view bytes) {
  while (!bytes.empty()) {
    if (n.in < 0) return false;
    ssize_t put = ::write(n.in, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

void closeInput(Child::Native& n) { closeFd(n.in); }

std::optional<std::uint32_t> exited(Child::Native& n) { return reap(n.pid, WNOHANG); }

void kill(Child::Native& n) { ::kill(n.pid, SIGKILL); }

void release(Child::Native& n) {
  closeFd(n.in);
  closeFd(n.out);
}

}  // namespace native_process

native::Result<std::uint32_t> runElevated(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& folder, std::chrono::milliseconds timeout) {
  (void)folder;  // the programs take absolute paths; the working folder matters to the Windows launch only
  auto pid = spawn(program, args, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = reap(*pid, WNOHANG)) return *status;
    if (std::chrono::steady_clock::now() >= until) return native::fail("elevated run outlived its deadline");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace client
