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

}  // namespace
