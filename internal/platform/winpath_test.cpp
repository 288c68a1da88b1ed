#include "platform/winpath.h"

#include <gtest/gtest.h>

namespace {

TEST(WinPath, AbsoluteTest) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
      {R"(C:\App\client.exe)", true},  {"c:/app/client.exe", true},   {R"(\\server\share\a.exe)", true},
      {"//tmp/x/client.exe", true},    {R"(\/mixed)", true},          {R"(C:relative.exe)", false},
      {R"(\rooted.exe)", false},       {"client.exe", false},         {"", false},
      {R"(1:\digit.exe)", false},      {"C:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::isAbsolute(c.path), c.absolute) << c.path;
}

TEST(WinPath, BaseAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* extension;
  } cases[] = {
      {R"(C:\App\client.exe)", "client.exe", ".exe"},
      {"//tmp/x/qa-broker-1.EXE", "qa-broker-1.EXE", ".EXE"},
      {R"(C:\dir.exe\client)", "client", ""},
      {R"(C:\a\archive.tar.gz)", "archive.tar.gz", ".gz"},
      {R"(C:\a\)", "", ""},
      {"plain", "plain", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::base(c.path), c.base) << c.path;
    EXPECT_EQ(winpath::extension(c.path), c.extension) << c.path;
  }
}

TEST(WinPath, Clean) {
  struct Case {
    const char* path;
    const char* cleaned;
  } cases[] = {
      {R"(C:\App\client.exe)", R"(C:\App\client.exe)"},
      {"C:/App//./client.exe", R"(C:\App\client.exe)"},
      {R"(C:\App\sub\..\client.exe)", R"(C:\App\client.exe)"},
      {R"(C:\..\..\client.exe)", R"(C:\client.exe)"},
      {"//tmp/x/./y/../client.exe", R"(\\tmp\x\client.exe)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(a\..\..\b)", R"(..\b)"},
      {"", "."},
      {"C:", "C:."},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::clean(c.path), c.cleaned) << c.path;
}

TEST(WinPath, ExtendedLength) {
  struct Case {
    const char* path;
    const char* workingDirectory;
    const char* extended;
  } cases[] = {
      // full paths: the working directory plays no part
      {R"(C:\App\guard.json)", R"(D:\work)", R"(\\?\C:\App\guard.json)"},
      {R"(c:/App//sub/./../guard.json)", "", R"(\\?\c:\App\guard.json)"},
      {R"(C:\..\..\guard.json)", "", R"(\\?\C:\guard.json)"},
      {R"(C:\)", "", R"(\\?\C:\)"},
      {R"(\\server\share\dir\guard.json)", "", R"(\\?\UNC\server\share\dir\guard.json)"},
      {"//server/share/dir/../guard.json", "", R"(\\?\UNC\server\share\guard.json)"},
      {R"(\\server\share\..\..\guard.json)", "", R"(\\?\UNC\server\share\guard.json)"},
      // the system drops trailing periods and spaces from the last element, and so does the conversion
      {R"(C:\App\guard.json. . )", "", R"(\\?\C:\App\guard.json)"},
      {R"(C:\App.\guard.json)", "", R"(\\?\C:\App.\guard.json)"},
      // relative paths, against the working directory
      {"guard.json", R"(C:\Program Files\Velmora)", R"(\\?\C:\Program Files\Velmora\guard.json)"},
      {R"(.\conf\..\guard.json)", R"(C:\work\)", R"(\\?\C:\work\guard.json)"},
      {R"(..\..\..\guard.json)", R"(C:\a\b)", R"(\\?\C:\guard.json)"},
      {"conf/guard.json", R"(\\server\share\dir)", R"(\\?\UNC\server\share\dir\conf\guard.json)"},
      {R"(\conf\guard.json)", R"(D:\work\deep)", R"(\\?\D:\conf\guard.json)"},
      {"/tmp/x/guard.json", R"(\\server\share\dir)", R"(\\?\UNC\server\share\tmp\x\guard.json)"},
      {"d:guard.json", R"(D:\work)", R"(\\?\D:\work\guard.json)"},
      {"E:guard.json", R"(D:\work)", R"(\\?\E:\guard.json)"},
      {"guard.json", R"(\\?\C:\work)", R"(\\?\C:\work\guard.json)"},
      {"guard.json", R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share\guard.json)"},
      // already in the device namespace, or not to be made full: as given
      {R"(\\?\C:\App\..\guard.json)", R"(D:\work)", R"(\\?\C:\App\..\guard.json)"},
      {R"(\\?\UNC\server\share\guard.json)", "", R"(\\?\UNC\server\share\guard.json)"},
      {R"(\\.\pipe\guard)", R"(D:\work)", R"(\\.\pipe\guard)"},
      {"guard.json", "", "guard.json"},
      {"guard.json", "work", "guard.json"},
      {R"(\\server)", R"(D:\work)", R"(\\server)"},
      {"", R"(D:\work)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::extendedLength(c.path, c.workingDirectory), c.extended) << c.path << " in " << c.workingDirectory;
  }
}

}  // namespace
