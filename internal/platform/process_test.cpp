#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/test_scratch.h"

namespace {

using namespace std::chrono_literals;

using platform::testing::Scratch;

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, OwnExecutablePath) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(Process, ZeroTimeWaitSeesTheEnd) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto handle = platform::ProcessHandle::open(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->running(), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(handle->running(), false);
}

// The executable a process runs, as the system names it: the copy it was started from, not the program
// copied; once the process has ended, nothing.
TEST(Process, ImagePathNamesTheExecutableWhileItRuns) {
  Scratch scratch;
  const std::string copy = scratch / "client.exe";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(copy.c_str(), copy.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(waitFor([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe") == copy; }));
  auto handle = platform::ProcessHandle::open(static_cast<std::uint32_t>(child),
                                              platform::ProcessHandle::Access::waitAndImage);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->imagePath().value_or(""), copy);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(handle->imagePath());
}

TEST(Process, OpeningAMissingProcessFails) {
  for (std::uint32_t pid : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
    auto handle = platform::ProcessHandle::open(pid);
    ASSERT_FALSE(handle) << pid;
    EXPECT_NE(handle.error().text().find("open process"), std::string::npos);
  }
}

TEST(Process, DetachedChildRunsInItsOwnSessionWithNullStreams) {
  Scratch scratch;
  std::string out = scratch / "report";
  // The child reports its session id, its parent and where its standard streams point.
  std::string script = "echo $(ps -o sid= -p $$) $PPID $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) > " +
                       out + ".tmp && mv " + out + ".tmp " + out;
  ASSERT_TRUE(platform::startDetached("/bin/sh", {"-c", script}));
  ASSERT_TRUE(waitFor([&] { return platform::exists(out); }));
  std::istringstream report(*platform::readFile(out, 4096));
  long sid = 0, parent = 0;
  std::string in, stdoutTarget;
  report >> sid >> parent >> in >> stdoutTarget;
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(parent, static_cast<long>(::getpid()));  // not our child: nothing of ours to reap
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(stdoutTarget, "/dev/null");
  // No child of ours is left behind, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A pipe of the starter's without close-on-exec, as a caller may hold one: the child must not keep it
// open, or the caller waiting for the pipe's end would wait for the child's whole life.
TEST(Process, DetachedChildHoldsNoDescriptorOfItsStarter) {
  Scratch scratch;
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  std::string pidFile = scratch / "pid";
  ASSERT_TRUE(platform::startDetached("/bin/sh", {"-c", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " +
                                                          pidFile + " && exec sleep 60"}));
  ::close(pipeEnds[1]);
  pollfd end{pipeEnds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 10000), 1);  // at once: nobody else holds the write end
  char byte = 0;
  EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
  ::close(pipeEnds[0]);
  ASSERT_TRUE(waitFor([&] { return platform::exists(pidFile); }));
  ::kill(static_cast<pid_t>(std::stol(platform::readFile(pidFile, 64).value())), SIGKILL);
}

TEST(Process, StartingAMissingProgramFails) {
  auto started = platform::startDetached("/nonexistent/guard", {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("No such file"), std::string::npos) << started.error().text();
}

}  // namespace
