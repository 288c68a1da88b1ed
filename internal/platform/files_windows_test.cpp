// File operations through the wide-character API: UTF-8 paths arrive as the same names.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/replace_windows.h"
#include "platform/syspath_windows.h"
#include "platform/winapi_windows.h"
#include "platform/winpath.h"

namespace {

namespace fs = std::filesystem;

class FilesWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of each test's own, so that what one test leaves cannot reach the next.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("native-files-" + std::to_string(::GetCurrentProcessId()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const char8_t* name) const {
    auto u8 = (dir_ / name).u8string();
    return std::string(u8.begin(), u8.end());
  }
  fs::path dir_;
};

TEST_F(FilesWindows, WriteReadReplaceAndRemoveUnderNonAsciiNames) {
  const std::string target = path(u8"配置 é.json.response");
  const std::string temp = path(u8"配置 é.json.response.tmp");
  ASSERT_TRUE(platform::writePrivateFile(target, "old"));
  ASSERT_TRUE(platform::writePrivateFile(temp, std::string("new\0bytes", 9)));
  EXPECT_TRUE(fs::exists(dir_ / u8"配置 é.json.response"));  // the name the system sees

  ASSERT_TRUE(platform::replaceFile(temp, target));
  EXPECT_FALSE(platform::exists(temp));
  auto read = platform::readFile(target, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("new\0bytes", 9));

  // Truncated on the next write.
  ASSERT_TRUE(platform::writePrivateFile(target, "x"));
  EXPECT_EQ(platform::readFile(target, 100).value_or(""), "x");

  EXPECT_TRUE(platform::isNonDirectory(target));
  EXPECT_TRUE(platform::exists(path(u8"")));
  EXPECT_FALSE(platform::isNonDirectory(path(u8"")));
  ASSERT_TRUE(platform::removeFile(target));
  EXPECT_FALSE(platform::exists(target));
}

// A file longer than the limit fails after limit + 1 bytes; a device or a directory is refused before
// anything is read; a path with a NUL names no file.
TEST_F(FilesWindows, ReadsOnlyRegularFilesUpToTheLimit) {
  const std::string file = path(u8"limit.json");
  ASSERT_TRUE(platform::writePrivateFile(file, std::string(4097, 'x')));
  auto above = platform::readFile(file, 4096);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().text().rfind("read " + file + ": ", 0), 0u) << above.error().text();
  EXPECT_EQ(platform::readFile(file, 4097).value_or(""), std::string(4097, 'x'));
  for (const std::string& refused : {std::string("NUL"), path(u8""), file + std::string(1, '\0') + ".x"}) {
    auto read = platform::readFile(refused, 4096);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error().text().rfind("open " + refused + ": ", 0), 0u) << read.error().text();
  }
  EXPECT_FALSE(platform::isNonDirectory(file + std::string(1, '\0') + ".x"));
  // A folder reads as what it is, not as "Access is denied" (the system's refusal to open it as a file).
  EXPECT_EQ(platform::readFile(path(u8""), 4096).error().text(), "open " + path(u8"") + ": not a regular file");
}

// A target that its owner marked read-only is replaced all the same (the rename ignores the attribute).
TEST_F(FilesWindows, ReplacesAReadOnlyTarget) {
  const std::string target = path(u8"guard.json.verify.request");
  ASSERT_TRUE(platform::writePrivateFile(target, "old"));
  ASSERT_TRUE(::SetFileAttributesW(platform::systemPath(target).c_str(), FILE_ATTRIBUTE_READONLY));
  auto replaced = platform::replaceWithPrivateFile(target, "new", target + ".tmp");
  EXPECT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(platform::readFile(target, 100).value_or(""), "new");
}

// A file that only the guard's elevated side writes is read only when the owner rule takes its owner.
// Wine keeps no owner and reads every file of its own Unix user as owned by the token's user, which
// the rule takes there in the place of Administrators (owner.h); a file of another Unix user, which
// Wine reads as owned by ANONYMOUS LOGON, is shown by the guard's process tests under Wine.
TEST_F(FilesWindows, OwnFilesByTheirOwner) {
  if (!platform::underWine()) GTEST_SKIP() << "owned by Administrators only when created elevated";
  const std::string response = path(u8"guard.json.response");
  ASSERT_TRUE(platform::createPrivateFile(response, "answer", platform::FileRights::readableByUsers));
  EXPECT_EQ(platform::readOwnFile(response, 4096).value_or(""), "answer");
  EXPECT_EQ(platform::readOwnFile(path(u8"missing"), 4096).error().text().rfind("open ", 0), 0u);
}

// What squats a path and keeps a rename out is taken away: a read-only file, an empty folder; a folder
// that holds something is renamed away beside it with what it holds.
TEST_F(FilesWindows, SquattersAreTakenAway) {
  const std::string file = path(u8"file.response"), folder = path(u8"folder.response"),
                    full = path(u8"full.response");
  ASSERT_TRUE(platform::writePrivateFile(file, "squat"));
  ASSERT_TRUE(::SetFileAttributesW(platform::systemPath(file).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateDirectoryW(platform::systemPath(folder).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(platform::systemPath(full).c_str(), nullptr));
  ASSERT_TRUE(platform::writePrivateFile(full + "\\kept", "kept"));
  for (const auto& squatted : {file, folder, full}) {
    platform::removeSquatter(squatted);
    EXPECT_FALSE(platform::exists(squatted)) << squatted;
  }
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(dir_)) moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].filename().string().starts_with("squatter-")) << moved[0];
  EXPECT_EQ(platform::readFile((moved[0] / "kept").string(), 100).value_or(""), "kept");
}

TEST_F(FilesWindows, FailuresNameTheOperationAndThePath) {
  const std::string missing = path(u8"missing.json");
  auto read = platform::readFile(missing, 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text().rfind("open " + missing + ": ", 0), 0u) << read.error().text();
  auto removed = platform::removeFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text().rfind("remove " + missing + ": ", 0), 0u) << removed.error().text();
  EXPECT_FALSE(platform::replaceFile(missing, path(u8"other")));
  EXPECT_FALSE(platform::writePrivateFile(path(u8"no-such-dir/x"), "x"));
}

// The rename over a file: the POSIX rename, the plain one where that is unsupported, and a few attempts
// while the target is held by another handle.
TEST(ReplaceWindows, FallsBackAndRetriesWhileTheTargetIsHeld) {
  struct Row {
    const char* name;
    std::vector<DWORD> posix;  // the POSIX rename's results, one per attempt (the last repeats)
    std::vector<DWORD> plain;  // the plain rename's results
    DWORD result;
    int posixCalls, plainCalls;
  } rows[] = {
      {"POSIX rename", {ERROR_SUCCESS}, {}, ERROR_SUCCESS, 1, 0},
      {"unsupported: the plain rename", {ERROR_INVALID_PARAMETER}, {ERROR_SUCCESS}, ERROR_SUCCESS, 1, 1},
      {"unsupported by the file system", {ERROR_NOT_SUPPORTED}, {ERROR_SUCCESS}, ERROR_SUCCESS, 1, 1},
      {"held, then free", {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_SUCCESS}, {}, ERROR_SUCCESS, 3, 0},
      {"plain rename held, then free", {ERROR_INVALID_FUNCTION},
       {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_SUCCESS}, ERROR_SUCCESS, 3, 3},
      {"held throughout", {ERROR_ACCESS_DENIED}, {}, ERROR_ACCESS_DENIED, 4, 0},
      {"plain rename held throughout", {ERROR_NOT_SUPPORTED}, {ERROR_SHARING_VIOLATION}, ERROR_SHARING_VIOLATION, 4, 4},
      {"another failure is not retried", {ERROR_PATH_NOT_FOUND}, {}, ERROR_PATH_NOT_FOUND, 1, 0},
  };
  for (const auto& row : rows) {
    int posixCalls = 0, plainCalls = 0;
    auto script = [](const std::vector<DWORD>& results, int& calls) {
      return [&results, &calls](const std::wstring& from, const std::wstring& to) {
        EXPECT_EQ(from, L"from");
        EXPECT_EQ(to, L"to");
        const auto i = static_cast<std::size_t>(calls++);
        return results.empty() ? DWORD{ERROR_GEN_FAILURE} : results[std::min(i, results.size() - 1)];
      };
    };
    platform::replacing::Steps steps{script(row.posix, posixCalls), script(row.plain, plainCalls), 4, 1};
    EXPECT_EQ(platform::replacing::replace(L"from", L"to", steps), row.result) << row.name;
    EXPECT_EQ(posixCalls, row.posixCalls) << row.name;
    EXPECT_EQ(plainCalls, row.plainCalls) << row.name;
  }
}

// A reader of the handshake file that shares reading and writing but not deletion (as scanners and other
// programs open files) holds the replacement off only while it has the file open; the temporary file is
// gone whether the replacement succeeded or not.
TEST_F(FilesWindows, ReplacesAFileThatAnotherHandleHolds) {
  const std::string target = path(u8"guard.json.verify.response");
  ASSERT_TRUE(platform::writePrivateFile(target, "old"));
  auto holdTarget = [&] {
    return platform::UniqueHandle(::CreateFileW(platform::widen(target).c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  {
    auto held = holdTarget();
    ASSERT_TRUE(held);
    EXPECT_FALSE(platform::replaceWithPrivateFile(target, "refused", target + ".tmp"));
  }
  {
    auto held = holdTarget();
    ASSERT_TRUE(held);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      held.reset();
    });
    auto replaced = platform::replaceWithPrivateFile(target, "new", target + ".tmp");
    release.join();
    EXPECT_TRUE(replaced) << replaced.error().text();
  }
  EXPECT_EQ(platform::readFile(target, 100).value_or(""), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

// The system receives the extended-length form of the full path, made by the path rules alone (a
// relative one against the current directory, also far beyond 260 characters, and a legacy device's
// name as a file in it); a name that is in the device namespace already is left as it is.
TEST_F(FilesWindows, SystemPathsAreFullAndExtended) {
  wchar_t buffer[32768];
  const DWORD n = ::GetCurrentDirectoryW(32768, buffer);
  ASSERT_GT(n, 0u);
  const std::string current = platform::narrow(std::wstring_view(buffer, n));
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"guard.json", winpath::extendedLength(current + "\\guard.json", "")},
      {"./conf/../guard.json", winpath::extendedLength(current + "\\guard.json", "")},
      {std::string(300, 'r') + "\\guard.json", winpath::extendedLength(current + "\\" + std::string(300, 'r') + "\\guard.json", "")},
      {"NUL", winpath::extendedLength(current + "\\NUL", "")},
      {R"(C:\App\.\guard.json)", R"(\\?\C:\App\guard.json)"},
      {"C:/App/sub/../guard.json", R"(\\?\C:\App\guard.json)"},
      {R"(\\server\share\guard.json)", R"(\\?\UNC\server\share\guard.json)"},
      {R"(\\?\C:\App\..\guard.json)", R"(\\?\C:\App\..\guard.json)"},
      {R"(\\.\pipe\guard)", R"(\\.\pipe\guard)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::narrow(platform::systemPath(c.path)), c.expected) << c.path;
  EXPECT_TRUE(platform::narrow(platform::systemPath("guard.json")).starts_with(R"(\\?\)"));
}

// Far beyond the 260 characters of a plain path, every operation works.
TEST_F(FilesWindows, PathsLongerThanThePlainLimit) {
  std::string folder = path(u8"");
  std::vector<std::string> folders;
  // However long the temporary folder's own path, the file's path ends up beyond 500 characters.
  while (folder.size() < 440) {
    folder += "\\" + std::string(60, 'd') + std::to_string(folders.size());
    ASSERT_TRUE(::CreateDirectoryW(platform::systemPath(folder).c_str(), nullptr)) << folder;
    folders.push_back(folder);
  }
  const std::string target = folder + "\\guard.json.verify-" + std::string(64, 'a') + ".request";
  ASSERT_GT(target.size(), 500u);
  ASSERT_TRUE(platform::createPrivateFile(target, "first"));
  EXPECT_TRUE(platform::exists(target));
  EXPECT_TRUE(platform::isNonDirectory(target));
  ASSERT_TRUE(platform::replaceWithPrivateFile(target, "second", target + ".tmp", platform::FileRights::replaceableByUsers));
  EXPECT_EQ(platform::readFile(target, 100).value_or(""), "second");
  ASSERT_TRUE(platform::writePrivateFile(target, "third"));
  EXPECT_EQ(platform::readFile(target, 100).value_or(""), "third");
  ASSERT_TRUE(platform::removeFile(target));
  EXPECT_FALSE(platform::exists(target));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    EXPECT_TRUE(::RemoveDirectoryW(platform::systemPath(*it).c_str())) << *it;
  }
}

// A hard link at the path shares its file with another name: a new file is refused there, and a
// replacement takes the link's place without writing into the file it shares.
TEST_F(FilesWindows, ReplacingAHardLinkLeavesItsOtherNameAlone) {
  const std::string kept = path(u8"kept"), link = path(u8"result.json");
  ASSERT_TRUE(platform::writePrivateFile(kept, "kept"));
  ASSERT_TRUE(::CreateHardLinkW(platform::widen(link).c_str(), platform::widen(kept).c_str(), nullptr));
  auto created = platform::createPrivateFile(link, "new");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text().rfind("open " + link + ": ", 0), 0u) << created.error().text();
  for (auto rights : {platform::FileRights::inherited, platform::FileRights::readableByUsers}) {
    ASSERT_TRUE(platform::replaceWithPrivateFile(link, "new", link + ".tmp", rights));
    EXPECT_EQ(platform::readFile(link, 100).value_or(""), "new");
    EXPECT_EQ(platform::readFile(kept, 100).value_or(""), "kept");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "no temporary file left";
}

}  // namespace

