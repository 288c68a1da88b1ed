// File operations through the wide-character API: UTF-8 paths arrive as the same names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

class FilesWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("native-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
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

}  // namespace
