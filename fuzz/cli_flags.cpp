// The option parser, fed argument vectors, against a model of the command-line convention; and the
// unsigned-integer parser against the C library for plain decimals and against its own round trips.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "cli/flags.h"
#include "cli/quote.h"
#include "support/check.h"

namespace {

// The options of guard, the larger of the two programs.
const char* const textOptions[] = {"config", "action", "result", "finish"};
const char* const numberOptions[] = {"parent"};

void define(cli::FlagSet& flags) {
  for (const char* name : textOptions) flags.addString(name, "", "text option");
  for (const char* name : numberOptions) flags.addUint64(name, 0, "number option");
}

bool isNumber(const std::string& name) { return name == "parent"; }
bool isDefined(const std::string& name) {
  for (const char* n : textOptions) if (name == n) return true;
  return isNumber(name);
}

// The convention, written out on its own: what a command line gives.
struct Model {
  cli::Outcome outcome = cli::Outcome::Parsed;
  std::string failure;
  std::map<std::string, std::string> values;  // the last value of each option given
  std::vector<std::string> rest;
};

Model model(const std::vector<std::string>& args) {
  Model m;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      m.outcome = cli::Outcome::Failed;
      m.failure = "bad flag syntax: " + arg;
      return m;
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (!isDefined(name)) {
      m.outcome = name == "h" || name == "help" ? cli::Outcome::Help : cli::Outcome::Failed;
      if (m.outcome == cli::Outcome::Failed) m.failure = "flag provided but not defined: -" + name;
      return m;
    }
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      m.outcome = cli::Outcome::Failed;
      m.failure = "flag needs an argument: -" + name;
      return m;
    }
    if (isNumber(name)) {
      std::string why;
      if (!cli::parseUnsigned(*value, &why)) {
        m.outcome = cli::Outcome::Failed;
        m.failure = "invalid value " + cli::quote(*value) + " for flag -" + name + ": " + why;
        return m;
      }
    }
    m.values[name] = *value;
  }
  m.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return m;
}

void checkFlags(const std::vector<std::string>& args) {
  cli::FlagSet flags("guard");
  define(flags);
  const cli::Outcome outcome = flags.parse(args);
  const Model m = model(args);
  FUZZ_CHECK(outcome == m.outcome);
  FUZZ_CHECK(flags.failure() == m.failure);
  FUZZ_CHECK(flags.usage().starts_with("Usage of guard:\n"));
  if (outcome != cli::Outcome::Parsed) return;
  FUZZ_CHECK(flags.rest() == m.rest);
  for (const char* name : textOptions) {
    auto it = m.values.find(name);
    FUZZ_CHECK(flags.given(name) == (it != m.values.end()));
    FUZZ_CHECK(flags.text(name) == (it != m.values.end() ? it->second : ""));
  }
  auto parent = m.values.find("parent");
  FUZZ_CHECK(flags.given("parent") == (parent != m.values.end()));
  FUZZ_CHECK(flags.number("parent") == (parent != m.values.end() ? *cli::parseUnsigned(parent->second, nullptr) : 0));
}

void checkUnsigned(const std::string& text, std::uint64_t number, unsigned baseChoice) {
  std::string why;
  auto parsed = cli::parseUnsigned(text, &why);
  FUZZ_CHECK(parsed.has_value() || why == "parse error" || why == "value out of range");

  // A plain decimal without a leading zero reads as the C library reads it.
  const bool plainDecimal = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                            (text[0] != '0' || text.size() == 1);
  if (plainDecimal) {
    errno = 0;
    const unsigned long long expected = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      FUZZ_CHECK(!parsed && why == "value out of range");
    } else {
      FUZZ_CHECK(parsed && *parsed == expected);
    }
  }
  // Underscores between digits change no value.
  if (parsed && text.find('_') != std::string::npos) {
    std::string plain = text;
    std::erase(plain, '_');
    auto without = cli::parseUnsigned(plain, nullptr);
    FUZZ_CHECK(without && *without == *parsed);
  }

  // Every number written in each base the reader knows reads back as itself.
  static constexpr struct {
    const char* prefix;
    unsigned base;
  } forms[] = {{"", 10}, {"0x", 16}, {"0X", 16}, {"0o", 8}, {"0", 8}, {"0b", 2}, {"0B", 2}};
  const auto& form = forms[baseChoice % std::size(forms)];
  std::string digits;
  for (std::uint64_t n = number; n > 0 || digits.empty(); n /= form.base) {
    digits.insert(digits.begin(), "0123456789abcdef"[n % form.base]);
  }
  auto back = cli::parseUnsigned(form.prefix + digits, nullptr);
  FUZZ_CHECK(back && *back == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint64_t number = input.ConsumeIntegral<std::uint64_t>();
  const unsigned baseChoice = input.ConsumeIntegral<std::uint8_t>();
  // The rest is the argument vector, arguments separated by NUL bytes.
  const std::string rest = input.ConsumeRemainingBytesAsString();
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\0') {
      args.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  checkFlags(args);
  for (const auto& arg : args) checkUnsigned(arg, number, baseChoice);
  return 0;
}
