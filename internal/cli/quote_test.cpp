#include "cli/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

void PrintTo(const QuoteCase& row, std::ostream* os) { *os << row.name; }

class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesWhatIsNotPrintable) { EXPECT_EQ(cli::quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Plain", "abc 123", R"("abc 123")"},
        QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControlsAndDel", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        QuoteCase{"ChineseKept", "管理服务", "\"管理服务\""},
        QuoteCase{"InvalidUtf8Bytes", "a\xff\xc3", R"("a\xff\xc3")"},
        QuoteCase{"OverlongSlash", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"ReplacementCharacterKept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"EmojiKept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"PrivateUseAstral", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"CombiningMarkKept", "e\xcc\x81", "\"e\xcc\x81\""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
