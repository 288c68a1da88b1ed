// Arguments survive the trip through a command line: quoted here, split again by CommandLineToArgvW.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline_windows.h"

namespace {

std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  // The array and its strings are one block that LocalFree releases, so they are copied out first.
  // On failure the result is empty, and the caller's size checks stop the test before an element
  // is read.
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

struct Case {
  const char* name;
  std::wstring argument;
  std::wstring quoted;
};

TEST(CommandLine, ArgumentsArriveUnchanged) {
  const std::vector<Case> cases = {
      {"plain", L"watch", L"watch"},
      {"empty", L"", L"\"\""},
      {"spaces", L"C:\\Program Files\\Velmora\\guard.json", L"\"C:\\Program Files\\Velmora\\guard.json\""},
      {"tab", L"a\tb", L"\"a\tb\""},
      {"quote inside", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {"quote without blank", L"a\"b", L"\"a\\\"b\""},
      {"backslashes before a quote", L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {"trailing backslash with a blank", L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {"trailing backslash alone", L"C:\\dir\\", L"C:\\dir\\"},
      {"backslashes in the middle", L"\\\\server\\share\\x y", L"\"\\\\server\\share\\x y\""},
      {"only a quote", L"\"", L"\"\\\"\""},
      {"non-ASCII", L"C:\\配置\\guard é.json", L"\"C:\\配置\\guard é.json\""},
  };
  const std::wstring program = L"C:\\Program Files\\Velmora\\guard.exe";
  std::vector<std::wstring> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::quoteArgument(c.argument), c.quoted);
    // The program and four arguments make five elements. Fixed neighbours on both sides show
    // whether the tested argument was split, dropped or ran into the next one, as an empty text or
    // a trailing backslash might.
    auto parsed = split(platform::commandLine(program, {L"--config", c.argument, L"--parent", L"42"}));
    ASSERT_EQ(parsed.size(), 5u);
    EXPECT_EQ(parsed[0], program);
    EXPECT_EQ(parsed[2], c.argument);
    EXPECT_EQ(parsed[3], L"--parent");
    all.push_back(c.argument);
  }
  // All of them on one line, side by side.
  auto parsed = split(platform::commandLine(program, all));
  // Element 0 is the program, so argument i is found at i + 1.
  ASSERT_EQ(parsed.size(), all.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(parsed[i + 1], all[i]) << i;
}

}  // namespace
