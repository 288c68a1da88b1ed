#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char tmpl[] = "/tmp/platform-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const char* name) const { return (dir / name).string(); }
};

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
  std::istringstream report(*platform::readFile(out));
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

TEST(Process, StartingAMissingProgramFails) {
  auto started = platform::startDetached("/nonexistent/guard", {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("No such file"), std::string::npos) << started.error().text();
}

TEST(Files, PrivateWriteReplaceAndRemove) {
  Scratch scratch;
  std::string target = scratch / "target", tmp = scratch / "target.tmp";
  mode_t oldMask = ::umask(0);  // the mode must not depend on the umask being strict
  auto written = platform::writePrivateFile(tmp, "one");
  ::umask(oldMask);
  ASSERT_TRUE(written);
  struct stat st{};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(platform::writePrivateFile(target, "old contents"));
  ASSERT_TRUE(platform::replaceFile(tmp, target));
  EXPECT_EQ(platform::readFile(target), "one");
  EXPECT_FALSE(platform::exists(tmp));
  EXPECT_TRUE(platform::isNonDirectory(target));
  EXPECT_FALSE(platform::isNonDirectory(scratch.dir.string()));
  ASSERT_TRUE(platform::removeFile(target));
  auto missing = platform::readFile(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + target + ": No such file or directory");
}

}  // namespace
