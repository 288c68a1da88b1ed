#include "cli/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/quote.h"
#include "jsonconv/json.h"

namespace cli {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::addString(std::string name, std::string defaultValue, std::string usage) {
  Option o{Kind::Text, std::move(usage), defaultValue, defaultValue};
  options_.insert_or_assign(std::move(name), std::move(o));
}

void FlagSet::addUint64(std::string name, std::uint64_t defaultValue, std::string usage) {
  Option o{Kind::Number, std::move(usage), defaultValue == 0 ? "" : std::to_string(defaultValue), {},
           defaultValue};
  options_.insert_or_assign(std::move(name), std::move(o));
}

const FlagSet::Option& FlagSet::find(std::string_view name, Kind kind) const {
  auto it = options_.find(name);
  if (it == options_.end() || it->second.kind != kind) std::abort();
  return it->second;
}

const std::string& FlagSet::text(std::string_view name) const { return find(name, Kind::Text).textValue; }

std::uint64_t FlagSet::number(std::string_view name) const { return find(name, Kind::Number).numberValue; }

bool FlagSet::given(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.given;
}

Outcome FlagSet::fail(std::string reason) {
  failure_ = std::move(reason);
  return Outcome::Failed;
}

Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  failure_.clear();
  std::size_t i = 0;
  Outcome outcome = Outcome::Parsed;
  while (i < args.size() && parseOne(args, i, outcome)) {
  }
  if (outcome == Outcome::Parsed) rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

bool FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i, Outcome& outcome) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') return false;  // not an option ("-" alone included)
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    outcome = fail("bad flag syntax: " + arg);
    return false;
  }
  ++i;
  std::optional<std::string> value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    name = name.substr(0, eq);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "h" || name == "help") {
      outcome = Outcome::Help;
    } else {
      outcome = fail("flag provided but not defined: -" + std::string(name));
    }
    return false;
  }
  if (!value) {
    if (i == args.size()) {
      outcome = fail("flag needs an argument: -" + std::string(name));
      return false;
    }
    value = args[i++];
  }
  Option& option = it->second;
  if (option.kind == Kind::Number) {
    std::string error;
    auto number = parseUnsigned(*value, &error);
    if (!number) {
      outcome = fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " + error);
      return false;
    }
    option.numberValue = *number;
  } else {
    option.textValue = std::move(*value);
  }
  option.given = true;
  return true;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option.kind == Kind::Text ? " string" : " uint") + "\n    \t";
    for (char c : option.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!option.defaultText.empty()) {
      out += " (default " + (option.kind == Kind::Text ? quote(option.defaultText) : option.defaultText) + ")";
    }
    out += '\n';
  }
  return out;
}

std::optional<int> parseCommandLine(FlagSet& flags, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.parse(args)) {
    case Outcome::Parsed:
      return std::nullopt;
    case Outcome::Help:
      (void)jsonconv::detail::writeAll(STDERR_FILENO, flags.usage());
      return 0;
    case Outcome::Failed:
      (void)jsonconv::detail::writeAll(STDERR_FILENO, flags.failure() + "\n" + flags.usage());
      return 2;
  }
  return 2;
}

}  // namespace cli
