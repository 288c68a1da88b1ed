#pragma once
// The command-line convention of control and guard.
//
//   cli::FlagSet flags(argv[0]);
//   flags.addString("config", "", "management endpoint configuration");
//   flags.addUint64("parent", 0, "ordinary client process to monitor");
//   if (auto exitCode = cli::parseCommandLine(flags, argc, argv)) return *exitCode;  // help or error
//   std::string path = flags.text("config");
//   std::uint64_t parent = flags.number("parent");
//
// An option is written with one or two dashes, its value as the next argument or after "=". Parsing
// stops at the first argument that is not an option, or after "--"; a repeated option takes its last
// value; -h and -help (unless defined) ask for the usage text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Outcome { Parsed, Help, Failed };

class FlagSet {
 public:
  // `program` is the name the usage text shows ("Usage of <program>:").
  explicit FlagSet(std::string program);

  void addString(std::string name, std::string defaultValue, std::string usage);
  void addUint64(std::string name, std::uint64_t defaultValue, std::string usage);

  // Parses the arguments that follow the program name.
  Outcome parse(const std::vector<std::string>& args);

  // The value of an option: the last one given, else its default. Asking for an option that was never
  // added, or for the other kind, is a programming fault and aborts.
  const std::string& text(std::string_view name) const;
  std::uint64_t number(std::string_view name) const;
  // True when the option appeared on the command line.
  bool given(std::string_view name) const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }
  // The reason line of the last failed parse, without line feed.
  const std::string& failure() const { return failure_; }
  // "Usage of <program>:" and every option in alphabetical order.
  std::string usage() const;

 private:
  enum class Kind { Text, Number };
  struct Option {
    Kind kind;
    std::string usage;
    std::string defaultText;
    std::string textValue;
    std::uint64_t numberValue = 0;
    bool given = false;
  };
  const Option& find(std::string_view name, Kind kind) const;
  // Parses args[i...]: true to go on with the next argument, false once parsing stops or fails.
  bool parseOne(const std::vector<std::string>& args, std::size_t& i, Outcome& outcome);
  Outcome fail(std::string reason);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;  // sorted, so usage() lists them in order
  std::vector<std::string> rest_;
  std::string failure_;
};

// Parses argv[1...] with argv[0] as the program name shown in the usage text. Help: the usage text on
// standard error, returns 0. A failure: the reason line and the usage text on standard error, returns
// 2. Parsed: returns nullopt and the program goes on.
std::optional<int> parseCommandLine(FlagSet& flags, int argc, const char* const* argv);

// An unsigned 64-bit integer as the option reader takes it: decimal, 0x/0X hexadecimal, 0o/0O or a
// leading 0 octal, 0b/0B binary, with "_" allowed between digits. The error text is "parse error" or
// "value out of range".
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::string* error);

}  // namespace cli
