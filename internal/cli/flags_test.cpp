#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

cli::FlagSet guardLike() {
  cli::FlagSet flags("prog");
  flags.addString("config", "", "configuration file");
  flags.addString("action", "verify", "what to do");
  flags.addUint64("parent", 0, "client process");
  return flags;
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  cli::Outcome outcome;
  std::string config = {};        // expected value of -config when parsed
  std::uint64_t parent = 0;       // expected value of -parent when parsed
  std::string failure = {};       // expected reason line when failed
  std::vector<std::string> rest = {};  // expected arguments left
};

void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, FollowsTheConvention) {
  const ParseCase& c = GetParam();
  auto flags = guardLike();
  ASSERT_EQ(flags.parse(c.args), c.outcome) << flags.failure();
  if (c.outcome == cli::Outcome::Parsed) {
    EXPECT_EQ(flags.text("config"), c.config);
    EXPECT_EQ(flags.number("parent"), c.parent);
    EXPECT_EQ(flags.rest(), c.rest);
  }
  EXPECT_EQ(flags.failure(), c.failure);
}

using O = cli::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        ParseCase{"Nothing", {}, O::Parsed},
        ParseCase{"OneDashNextArgument", {"-config", "a.json"}, O::Parsed, "a.json"},
        ParseCase{"TwoDashesNextArgument", {"--config", "a.json"}, O::Parsed, "a.json"},
        ParseCase{"OneDashEquals", {"-config=a.json"}, O::Parsed, "a.json"},
        ParseCase{"TwoDashesEquals", {"--config=a.json"}, O::Parsed, "a.json"},
        ParseCase{"EqualsKeepsLaterEquals", {"-config=a=b"}, O::Parsed, "a=b"},
        ParseCase{"EmptyValueAfterEquals", {"-config="}, O::Parsed, ""},
        ParseCase{"ValueLooksLikeOption", {"-config", "-parent"}, O::Parsed, "-parent"},
        ParseCase{"RepeatedTakesLast", {"-config", "a", "--config=b", "-config", "c"}, O::Parsed, "c"},
        ParseCase{"StopsAtNonOption", {"x", "-config", "a"}, O::Parsed, "", 0, "", {"x", "-config", "a"}},
        ParseCase{"StopsAfterDoubleDash", {"-config", "a", "--", "-bogus"}, O::Parsed, "a", 0, "", {"-bogus"}},
        ParseCase{"LoneDashIsNotAnOption", {"-", "-bogus"}, O::Parsed, "", 0, "", {"-", "-bogus"}},
        ParseCase{"Decimal", {"-parent", "1234"}, O::Parsed, "", 1234},
        ParseCase{"Hex", {"-parent=0x1F"}, O::Parsed, "", 31},
        ParseCase{"HexUpperPrefix", {"-parent=0XfF"}, O::Parsed, "", 255},
        ParseCase{"OctalPrefix", {"-parent=0o17"}, O::Parsed, "", 15},
        ParseCase{"LeadingZeroOctal", {"-parent=017"}, O::Parsed, "", 15},
        ParseCase{"Binary", {"-parent=0b101"}, O::Parsed, "", 5},
        ParseCase{"Zero", {"-parent=0"}, O::Parsed, "", 0},
        ParseCase{"Underscores", {"-parent=1_000_000"}, O::Parsed, "", 1000000},
        ParseCase{"UnderscoreAfterPrefix", {"-parent=0x_ff"}, O::Parsed, "", 255},
        ParseCase{"Max", {"-parent=18446744073709551615"}, O::Parsed, "", std::numeric_limits<std::uint64_t>::max()},
        ParseCase{"MaxHex", {"-parent=0xffffffffffffffff"}, O::Parsed, "", std::numeric_limits<std::uint64_t>::max()},
        ParseCase{"Help", {"-h"}, O::Help},
        ParseCase{"HelpLong", {"--help"}, O::Help},
        ParseCase{"HelpWithValueIgnored", {"-help=x"}, O::Help},
        ParseCase{"HelpAfterOption", {"-config", "a", "-h"}, O::Help},
        ParseCase{"Undefined", {"-bogus"}, O::Failed, "", 0, "flag provided but not defined: -bogus"},
        ParseCase{"UndefinedWithValue", {"--bogus=1"}, O::Failed, "", 0, "flag provided but not defined: -bogus"},
        ParseCase{"NeedsArgument", {"-config"}, O::Failed, "", 0, "flag needs an argument: -config"},
        ParseCase{"NeedsArgumentLong", {"-parent", "1", "--parent"}, O::Failed, "", 0, "flag needs an argument: -parent"},
        ParseCase{"ThreeDashes", {"---config", "a"}, O::Failed, "", 0, "bad flag syntax: ---config"},
        ParseCase{"DashEquals", {"-=x"}, O::Failed, "", 0, "bad flag syntax: -=x"},
        ParseCase{"DoubleDashEquals", {"--=x"}, O::Failed, "", 0, "bad flag syntax: --=x"},
        ParseCase{"NotANumber", {"-parent", "12a"}, O::Failed, "", 0, R"(invalid value "12a" for flag -parent: parse error)"},
        ParseCase{"EmptyNumber", {"-parent="}, O::Failed, "", 0, R"(invalid value "" for flag -parent: parse error)"},
        ParseCase{"Negative", {"-parent=-1"}, O::Failed, "", 0, R"(invalid value "-1" for flag -parent: parse error)"},
        ParseCase{"PlusSign", {"-parent=+1"}, O::Failed, "", 0, R"(invalid value "+1" for flag -parent: parse error)"},
        ParseCase{"BadOctalDigit", {"-parent=08"}, O::Failed, "", 0, R"(invalid value "08" for flag -parent: parse error)"},
        ParseCase{"PrefixWithoutDigits", {"-parent=0x"}, O::Failed, "", 0, R"(invalid value "0x" for flag -parent: parse error)"},
        ParseCase{"BadBinaryDigit", {"-parent=0b2"}, O::Failed, "", 0, R"(invalid value "0b2" for flag -parent: parse error)"},
        ParseCase{"TrailingUnderscore", {"-parent=1_"}, O::Failed, "", 0, R"(invalid value "1_" for flag -parent: parse error)"},
        ParseCase{"DoubleUnderscore", {"-parent=1__0"}, O::Failed, "", 0, R"(invalid value "1__0" for flag -parent: parse error)"},
        ParseCase{"LeadingUnderscore", {"-parent=_1"}, O::Failed, "", 0, R"(invalid value "_1" for flag -parent: parse error)"},
        ParseCase{"Fraction", {"-parent=1.5"}, O::Failed, "", 0, R"(invalid value "1.5" for flag -parent: parse error)"},
        ParseCase{"OverMax", {"-parent=18446744073709551616"}, O::Failed, "", 0, R"(invalid value "18446744073709551616" for flag -parent: value out of range)"},
        ParseCase{"OverMaxHex", {"-parent=0x10000000000000000"}, O::Failed, "", 0, R"(invalid value "0x10000000000000000" for flag -parent: value out of range)"},
        ParseCase{"RangeBeforeLaterSyntaxError", {"-parent=99999999999999999999x"}, O::Failed, "", 0, R"(invalid value "99999999999999999999x" for flag -parent: value out of range)"},
        ParseCase{"ValueQuotedWithEscapes", {"-parent", "1\n\xff"}, O::Failed, "", 0, R"(invalid value "1\n\xff" for flag -parent: parse error)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Usage, ListsOptionsAlphabeticallyWithQuotedDefaults) {
  cli::FlagSet flags("/usr/bin/prog");
  flags.addString("result", "", "optional result file");
  flags.addString("action", "ver\"ify", "action to take");
  flags.addUint64("parent", 0, "ordinary client process to monitor");
  flags.addUint64("count", 7, "two\nlines");
  EXPECT_EQ(flags.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -action string\n"
            "    \taction to take (default \"ver\\\"ify\")\n"
            "  -count uint\n"
            "    \ttwo\n"
            "    \tlines (default 7)\n"
            "  -parent uint\n"
            "    \tordinary client process to monitor\n"
            "  -result string\n"
            "    \toptional result file\n");
}

TEST(Given, TellsWhetherTheOptionAppeared) {
  auto flags = guardLike();
  ASSERT_EQ(flags.parse({"-parent=0"}), cli::Outcome::Parsed);
  EXPECT_TRUE(flags.given("parent"));
  EXPECT_FALSE(flags.given("config"));
  EXPECT_EQ(flags.text("action"), "verify");
}

}  // namespace
