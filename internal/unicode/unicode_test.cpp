#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UnicodeTables, RegeneratedTablesMatchCommittedOnes) {
  const std::filesystem::path data = "/usr/share/unicode";
  if (!std::filesystem::exists(data / "CaseFolding.txt") || !std::filesystem::exists(data / "UnicodeData.txt")) {
    GTEST_SKIP() << "no Unicode data files";
  }
  const std::filesystem::path source = std::filesystem::path(NATIVE_SOURCE_DIR) / "internal/unicode";
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("unicode-tables-" + std::to_string(::getpid()) + ".cpp");
  const std::string command = "python3 '" + (source / "gen_tables.py").string() + "' '" + data.string() + "' '" +
                              out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string regenerated = readFile(out);
  std::filesystem::remove(out);
  EXPECT_EQ(regenerated, readFile(source / "tables.cpp"));
}

struct FoldCase {
  const char* name;
  std::string a, b;
  bool equal;
};

TEST(UnicodeEqualFold, Cases) {
  const FoldCase cases[] = {
      {"ascii", "Operation", "oPERATION", true},
      {"dash and underscore are ordinary", "local_port", "local-port", false},
      {"kelvin sign folds to k", "\u212Aey", "key", true},
      {"kelvin sign folds to capital K", "\u212Aey", "KEY", true},
      {"long s folds to s", "\u017Ftatus", "STATUS", true},
      {"final sigma", "\u03A3\u03C2", "\u03C3\u03C3", true},
      {"capital sigma", "\u039F\u03A3", "\u03BF\u03C2", true},
      {"cyrillic", "\u041F\u0420\u0418", "\u043F\u0440\u0438", true},
      {"deseret", "\U00010400", "\U00010428", true},
      {"dotted capital I has no simple folding", "\u0130", "i", false},
      {"dotless i is not i", "\u0131", "I", false},
      {"different lengths", "abc", "ab", false},
      {"prefix in runes", "k", "\u212A\u212A", false},
      {"invalid bytes compare as U+FFFD", "a\xFF", "a\xFE", true},
      {"invalid byte equals encoded U+FFFD", "\xC0", "\uFFFD", true},
      {"empty", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::equalFold(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(unicode::equalFold(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

TEST(UnicodeSimpleMappings, Points) {
  EXPECT_EQ(unicode::simpleFold(U'A'), U'a');
  EXPECT_EQ(unicode::simpleFold(U'a'), U'a');
  EXPECT_EQ(unicode::simpleFold(0x212A), U'k');
  EXPECT_EQ(unicode::simpleFold(0x1E9E), 0xDF);  // capital sharp s folds simply to sharp s
  EXPECT_EQ(unicode::simpleFold(0x0100), 0x0101);
  EXPECT_EQ(unicode::simpleFold(0x0101), 0x0101);
  EXPECT_EQ(unicode::simpleLower(0x0130), U'i');  // lower-case mapping differs from folding here
  EXPECT_EQ(unicode::simpleFold(0x0130), 0x0130);
  EXPECT_EQ(unicode::simpleLower(0x212A), U'k');
  EXPECT_EQ(unicode::simpleLower(0x10400), 0x10428);
  EXPECT_EQ(unicode::simpleLower(U'a'), U'a');
  EXPECT_EQ(unicode::simpleLower(0x10FFFF), 0x10FFFF);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t rune;
  std::size_t length;
};

TEST(UnicodeDecodeRune, Cases) {
  const DecodeCase cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE4\xB8\xAD", 0x4E2D, 3},
      {"four bytes", "\xF0\x90\x90\x80", 0x10400, 4},
      {"max", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"past max", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"overlong two", "\xC0\xAF", 0xFFFD, 1},
      {"overlong three", "\xE0\x80\xAF", 0xFFFD, 1},
      {"overlong four", "\xF0\x80\x80\xAF", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"stray continuation", "\x80", 0xFFFD, 1},
      {"cut off", "\xE4\xB8", 0xFFFD, 1},
      {"bad continuation", "\xE4\x41\xAD", 0xFFFD, 1},
      {"FF", "\xFF", 0xFFFD, 1},
      {"empty", "", 0xFFFD, 0},
  };
  for (const auto& c : cases) {
    std::size_t length = 99;
    EXPECT_EQ(unicode::decodeRune(c.bytes, length), c.rune) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

TEST(UnicodeAppendUtf8, RoundTripsAndReplacesInvalid) {
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    unicode::appendUtf8(s, c);
    std::size_t n;
    EXPECT_EQ(unicode::decodeRune(s, n), c);
    EXPECT_EQ(n, s.size());
  }
  std::string s;
  unicode::appendUtf8(s, 0xD800);
  unicode::appendUtf8(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

TEST(UnicodeToLower, Cases) {
  EXPECT_EQ(unicode::toLower("C:\\Program Files\\App.EXE"), "c:\\program files\\app.exe");
  EXPECT_EQ(unicode::toLower("\u0130\u212A\u0400\u03A3"), "i" "k" "\u0450\u03C3");
  EXPECT_EQ(unicode::toLower("\U00010400x"), "\U00010428x");
  EXPECT_EQ(unicode::toLower("A\xFF" "B\xE4\xB8"), "a\uFFFD" "b\uFFFD\uFFFD");
  EXPECT_EQ(unicode::toLower(""), "");
}

}  // namespace
