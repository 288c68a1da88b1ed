// The guard's file operations: bounded reads that never wait, private writes, replacement, and paths
// that cannot be named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/files.h"
#include "platform/posix_error.h"
#include "platform/test_scratch.h"

namespace {

using platform::UniqueFd;
using platform::testing::Scratch;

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
  EXPECT_EQ(platform::readFile(target, 100), "one");
  EXPECT_FALSE(platform::exists(tmp));
  EXPECT_TRUE(platform::isNonDirectory(target));
  EXPECT_FALSE(platform::isNonDirectory(scratch.dir.string()));
  ASSERT_TRUE(platform::removeFile(target));
  auto missing = platform::readFile(target, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + target + ": No such file or directory");
}

TEST(Files, ReadsARegularFileUpToItsLimit) {
  Scratch scratch;
  const std::size_t limit = 4096;
  std::filesystem::create_symlink(scratch / "exact", scratch / "link");
  struct Case {
    const char* name;
    std::string file;
    std::size_t size;  // written to `file` first, unless it is the link
    bool read;
  } cases[] = {
      {"empty", "empty", 0, true},
      {"one below the limit", "below", limit - 1, true},
      {"at the limit", "exact", limit, true},
      {"one above the limit", "above", limit + 1, false},
      {"far above the limit", "far", 8 << 20, false},
      {"a symbolic link to a regular file", "link", 0, true},
  };
  for (const auto& c : cases) {
    const std::string path = scratch / c.file.c_str();
    if (c.file != "link") std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    auto read = platform::readFile(path, limit);
    if (c.read) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(*read, std::string(c.file == "link" ? limit : c.size, 'x')) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), "read " + path + ": File too large") << c.name;
    }
  }
}

// Devices, FIFOs and directories are refused before anything is read, and opening never waits for a
// FIFO's writer: each of these comes back at once instead of blocking or filling memory.
TEST(Files, RefusesAnythingButARegularFile) {
  Scratch scratch;
  std::filesystem::create_symlink("/dev/zero", scratch / "zero");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(scratch / "dir");
  std::ofstream(scratch / "file") << "{}";
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"a symbolic link to /dev/zero", scratch / "zero", "open " + (scratch / "zero") + ": not a regular file"},
      {"/dev/zero", "/dev/zero", "open /dev/zero: not a regular file"},
      {"a FIFO without a writer", scratch / "fifo", "open " + (scratch / "fifo") + ": not a regular file"},
      {"a directory", scratch / "dir", "open " + (scratch / "dir") + ": not a regular file"},
      {"a missing file", scratch / "missing", "open " + (scratch / "missing") + ": No such file or directory"},
      {"a NUL after an existing file's name", scratch / "file" + std::string(1, '\0') + "x",
       "open " + (scratch / "file") + std::string(1, '\0') + "x: Invalid argument"},
  };
  for (const auto& c : cases) {
    auto read = platform::readFile(c.path, 1 << 20);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text(), c.error) << c.name;
  }
}

// A private write goes where a caller of another account names: a symbolic link there is refused, not
// followed into somewhere else (an existing file or one it would create), a FIFO does not hold the open
// whether or not a reader waits, and a device or directory is refused before anything is emptied.
TEST(Files, PrivateWritesRefuseLinksFifosAndDevices) {
  Scratch scratch;
  const std::string elsewhere = scratch / "elsewhere", absent = scratch / "absent";
  std::ofstream(elsewhere) << "kept";
  std::filesystem::create_symlink(elsewhere, scratch / "link");
  std::filesystem::create_symlink(absent, scratch / "dangling");
  std::filesystem::create_symlink("/dev/null", scratch / "null");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((scratch / "read-fifo").c_str(), 0600), 0);
  UniqueFd reader(::open((scratch / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::filesystem::create_directory(scratch / "dir");
  struct Case {
    const char* name;
    std::string file;
    std::string errorEnd;
  } cases[] = {
      {"a symbolic link to a file", "link", ": Too many levels of symbolic links"},
      {"a symbolic link to a missing file", "dangling", ": Too many levels of symbolic links"},
      {"a symbolic link to /dev/null", "null", ": Too many levels of symbolic links"},
      {"a FIFO without a reader", "fifo", ": No such device or address"},
      {"a FIFO with a reader", "read-fifo", ": not a regular file"},
      {"a directory", "dir", ": Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string path = scratch / c.file.c_str();
    auto written = platform::writePrivateFile(path, "written");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().text(), "open " + path + c.errorEnd) << c.name;
  }
  EXPECT_EQ(platform::readFile(elsewhere, 100), "kept");
  EXPECT_FALSE(std::filesystem::exists(absent));
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing written into the FIFO";
}

// A path with a NUL names no file: nothing is created, found, renamed or deleted under the part before it.
TEST(Files, APathWithANulNamesNoFile) {
  Scratch scratch;
  const std::string file = scratch / "file";
  std::ofstream(file) << "kept";
  const std::string withNul = file + std::string(1, '\0') + ".tmp";
  EXPECT_FALSE(platform::exists(withNul));
  EXPECT_FALSE(platform::isNonDirectory(withNul));
  EXPECT_FALSE(platform::writePrivateFile(withNul, "lost"));
  EXPECT_FALSE(platform::replaceFile(file, withNul));
  EXPECT_FALSE(platform::replaceFile(withNul, scratch / "other"));
  EXPECT_FALSE(platform::removeFile(withNul));
  EXPECT_FALSE(platform::replaceWithPrivateFile(withNul, "lost", withNul + ".tmp"));
  EXPECT_EQ(platform::readFile(file, 100), "kept");
  EXPECT_EQ(scratch.entries(), 1);
}

TEST(Files, ReplaceWithPrivateFileLeavesNoTemporaryFileBehind) {
  Scratch scratch;
  const std::string target = scratch / "target";
  ASSERT_TRUE(platform::replaceWithPrivateFile(target, "new", target + ".tmp"));
  EXPECT_EQ(platform::readFile(target, 100), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(scratch.entries(), 1);

  // The rename fails over a directory that holds something, the write in a directory that is missing.
  std::filesystem::create_directories(scratch / "busy/inside");
  for (const std::string& path : {scratch / "busy", scratch / "missing/target"}) {
    for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(platform::replaceWithPrivateFile(path, "x", path + ".tmp")) << path;
  }
  EXPECT_EQ(scratch.entries(), 2);  // the target and the directory: not one temporary file
}

// A writer killed between creating its temporary file and renaming it leaves the file behind; the next
// writer of the same target removes such leftovers, and nothing else: not a fresh one (a writer beside
// it may be about to rename it), not a directory, not a name of another pattern.
TEST(Files, StaleTemporaryFilesOfTheSamePatternAreRemoved) {
  Scratch scratch;
  const std::string target = scratch / "target", prefix = target + ".tmp";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    std::string path;
    bool directory, stale, removed;
  } cases[] = {
      {"a stale leftover", prefix + "0123456789abcdef", false, true, true},
      {"a fresh temporary file", prefix + "fedcba9876543210", false, false, false},
      {"fifteen digits", prefix + "0123456789abcde", false, true, false},
      {"upper-case digits", prefix + "0123456789ABCDEF", false, true, false},
      {"another prefix", target + ".old0123456789abcdef", false, true, false},
      {"a directory", prefix + "00000000000000aa", true, true, false},
  };
  for (const auto& c : cases) {
    if (c.directory) {
      std::filesystem::create_directory(c.path);
    } else {
      std::ofstream(c.path) << "";
    }
    if (c.stale) std::filesystem::last_write_time(c.path, old);
  }
  ASSERT_TRUE(platform::replaceWithPrivateFile(target, "new", prefix));
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.name;
  EXPECT_EQ(platform::readFile(target, 100), "new");
}

TEST(Files, DirectoryPart) {
  EXPECT_EQ(platform::directoryPart("name"), "");
  EXPECT_EQ(platform::directoryPart("dir/name"), "dir/");
  EXPECT_EQ(platform::directoryPart("/a/b/"), "/a/b/");
  EXPECT_EQ(platform::directoryPart("//tmp/x"), "//tmp/");
}

// What another process placed at the path: a new file is created beside nothing at all, and a
// replacement takes the place of the thing itself, never writing into what it links to.
TEST(Files, NewAndReplacingWritesNeverGoThroughWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> place;
  } cases[] = {
      {"a file", [](const std::string& p, const std::string&) { std::ofstream(p) << "kept"; }},
      {"a hard link", [](const std::string& p, const std::string& e) { std::filesystem::create_hard_link(e, p); }},
      {"a symbolic link", [](const std::string& p, const std::string& e) { std::filesystem::create_symlink(e, p); }},
      {"a dangling symbolic link",
       [](const std::string& p, const std::string& e) { std::filesystem::create_symlink(e + ".absent", p); }},
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const std::string path = scratch / "target", elsewhere = scratch / "elsewhere";
    std::ofstream(elsewhere) << "kept";
    c.place(path, elsewhere);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;

    auto created = platform::createPrivateFile(path, "new");
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().text(), "open " + path + ": File exists") << c.name;
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;

    ASSERT_TRUE(platform::replaceWithPrivateFile(path, "new", path + ".tmp")) << c.name;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_nlink, 1u) << c.name;
    EXPECT_EQ(after.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(platform::readFile(path, 100), "new") << c.name;
    EXPECT_EQ(platform::readFile(elsewhere, 100), "kept") << c.name;
    EXPECT_FALSE(std::filesystem::exists(elsewhere + ".absent")) << c.name;
    EXPECT_EQ(scratch.entries(), 2) << c.name;
  }
}

}  // namespace
