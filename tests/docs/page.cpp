#include "page.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "guard_fixture.h"
#include "peers.h"

namespace docs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::optional<int> code;  // nullopt: killed at the time limit
  std::string out, err;
};

// Runs the command in its own session. It has returned when its shell has ended; whatever it left running
// in the background ends with it, and so does everything at the time limit.
Outcome runCommand(const std::string& command, const fs::path& dir, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  testsupport::Child child({"/usr/bin/setsid", "/bin/sh", "-c", "cd -- \"$0\" && exec /bin/sh -c \"$1\"",
                            dir.string(), command},
                           env);
  child.closeInput();
  const auto deadline = Clock::now() + limit;
  Outcome outcome;
  do {
    outcome.out += child.readRest(20ms);  // keeps the pipe drained while the command runs
    outcome.code = child.wait(20ms);
  } while (!outcome.code && Clock::now() < deadline);
  ::kill(-child.pid(), SIGKILL);
  outcome.out += child.readRest(2s);  // what the pipe still holds once its writers are gone
  outcome.err = child.stderrText();
  return outcome;
}

// Output as it can be read in a test log: control bytes but the line feed as \xNN, a missing final line
// feed said in words.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (!text.empty() && !text.ends_with('\n')) out += "\n(no line feed at the end)\n";
  if (text.empty()) out = "(nothing)\n";
  return out;
}

int firstDifferentLine(std::string_view a, std::string_view b) {
  int line = 1;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()) && a[i] == b[i]; ++i) {
    if (a[i] == '\n') ++line;
  }
  return line;
}

std::string mismatch(const Command& command, const std::string& expected, const Outcome& outcome,
                     std::chrono::milliseconds limit) {
  std::ostringstream m;
  m << "$ ";
  for (char c : command.text) m << (c == '\n' ? std::string("\n> ") : std::string(1, c));
  m << "\n";
  if (!outcome.code) {
    m << "killed after " << limit.count() / 1000 << " s without ending\n";
  } else if (*outcome.code != command.exitCode) {
    m << "exit status " << *outcome.code << ", expected " << command.exitCode << "\n";
  }
  if (outcome.out != expected) {
    m << "standard output differs from its line " << firstDifferentLine(expected, outcome.out) << "\n";
  }
  m << "--- expected standard output\n" << shown(expected) << "--- actual standard output\n" << shown(outcome.out)
    << "--- standard error (not compared)\n" << shown(outcome.err);
  return m.str();
}

std::vector<std::string> environment(const Variables& variables, const fs::path& programs) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{"PATH=" + programs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

ProgramDir::ProgramDir() {
  for (const char* name : {"control", "guard", "broker"}) fs::create_symlink(testsupport::program(name), dir_ / name);
}

std::vector<Failure> runPage(const std::vector<Step>& steps, const PageOptions& options) {
  std::vector<Failure> failures;
  testsupport::TempDir scratch;
  Fixtures fixtures(scratch.path());
  for (const auto& step : steps) {
    const auto* example = std::get_if<Example>(&step);
    for (const auto& name : example != nullptr ? example->fixtures : std::vector<std::string>{}) {
      if (auto started = fixtures.start(name); !started) failures.push_back({example->line, started.error()});
    }
  }
  if (failures.empty()) {
    for (const auto& step : steps) {
      if (const auto* file = std::get_if<FileBlock>(&step)) {
        const auto target = scratch / file->name;
        fs::create_directories(target.parent_path());
        if (!fs::exists(scratch.write(file->name, substitute(file->content, fixtures.variables())))) {
          failures.push_back({file->line, "cannot write " + file->name});
        }
        continue;
      }
      const auto env = environment(fixtures.variables(), options.programs);
      for (const auto& command : std::get<Example>(step).commands) {
        const auto expected = substitute(command.expected, fixtures.variables());
        const auto outcome = runCommand(command.text, scratch.path(), env, options.commandLimit);
        if (outcome.code != command.exitCode || outcome.out != expected) {
          failures.push_back({command.line, mismatch(command, expected, outcome, options.commandLimit)});
        }
      }
    }
  }
  // Copies of guard that outlive their run (a watch, a scoped cleanup) name a file of the page in their
  // command line.
  for (pid_t pid : guardtest::processesWith(scratch.path().string())) ::kill(pid, SIGKILL);
  return failures;
}

}  // namespace docs
