#include "page.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "guard_fixture.h"

namespace docs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Outcome {
  int code = 0;
  std::string out, err;
};

// One bash session in its own process session, reading the commands on its standard input the way a
// terminal would get them pasted. Each command runs with its standard input on /dev/null (so that it
// cannot read the commands after it) and is followed by markers on both output streams that carry its
// exit status. SIGPIPE has its default action, as in a terminal (the test process ignores it), so that
// the writer of a pipe whose reader is gone ends quietly. The destructor ends the session and everything it left running.
class Session {
 public:
  Session(const fs::path& dir, const std::vector<std::string>& env)
      : shell_({"/usr/bin/setsid", "/usr/bin/env", "--default-signal=PIPE", "/bin/sh", "-c",
                "cd -- \"$0\" && exec /bin/bash --noprofile --norc -s", dir.string()},
               env) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { ::kill(-shell_.pid(), SIGKILL); }

  // The command's outcome, or nullopt when it did not end within the limit or the session ended.
  std::optional<Outcome> run(const std::string& command, std::chrono::milliseconds limit) {
    const std::string script = "{\n" + command +
                               "\n} </dev/null\n__docs_status=$?; printf '\\036\\n' >&2; "
                               "printf '\\036%d\\036\\n' \"$__docs_status\"\n";
    if (!shell_.write(script)) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    Outcome outcome;
    for (;;) {
      if (Clock::now() > deadline) return std::nullopt;
      auto line = shell_.readLine(50ms);
      shell_.stderrText();  // keeps that pipe drained too
      if (!line) {
        if (shell_.wait(0ms)) return std::nullopt;  // the shell has ended
        continue;
      }
      const auto mark = line->find('\036');
      if (mark == std::string::npos) {
        outcome.out += *line + "\n";
        continue;
      }
      outcome.out += line->substr(0, mark);
      outcome.code = std::atoi(line->c_str() + mark + 1);
      break;
    }
    // The marker on standard error was written before the one on standard output.
    for (auto until = Clock::now() + 2s;; std::this_thread::sleep_for(5ms)) {
      const std::string err = shell_.stderrText();
      const auto mark = err.find("\036\n", errSeen_);
      if (mark != std::string::npos) {
        outcome.err = err.substr(errSeen_, mark - errSeen_);
        errSeen_ = mark + 2;
        break;
      }
      if (Clock::now() > until) return std::nullopt;
    }
    return outcome;
  }

  // The values of the session's variables that ${NAME} in the text names.
  Variables variablesIn(std::string_view text, std::chrono::milliseconds limit) {
    Variables variables;
    for (auto at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
      const auto close = text.find('}', at);
      if (close == std::string_view::npos) break;
      const std::string name(text.substr(at + 2, close - at - 2));
      const bool identifier = !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_';
      });
      if (!identifier || variables.contains(name)) continue;
      if (auto value = run("printf '%s' \"${" + name + "}\"", limit)) variables[name] = value->out;
    }
    return variables;
  }

 private:
  testsupport::Child shell_;
  std::size_t errSeen_ = 0;
};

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

std::string commandText(const Command& command) {
  std::string text = "$ ";
  for (char c : command.text) text += c == '\n' ? std::string("\n> ") : std::string(1, c);
  return text + "\n";
}

std::string mismatch(const Command& command, const std::string& expected, const Outcome& outcome) {
  std::ostringstream m;
  m << commandText(command);
  if (outcome.code != command.exitCode) m << "exit status " << outcome.code << ", expected " << command.exitCode << "\n";
  if (outcome.out != expected) {
    m << "standard output differs from its line " << firstDifferentLine(expected, outcome.out) << "\n";
  }
  if (!outcome.err.empty()) m << "standard error is not empty\n";
  m << "--- expected standard output\n" << shown(expected) << "--- actual standard output\n" << shown(outcome.out)
    << "--- standard error\n" << shown(outcome.err);
  return m.str();
}

std::vector<std::string> environment(const PageOptions& options) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + options.programs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
          "BUILD=" + options.build.string()};
}

void runSteps(Session& session, const fs::path& scratch, const std::vector<Step>& steps, const PageOptions& options,
              std::vector<Failure>& failures) {
  for (const auto& step : steps) {
    if (const auto* file = std::get_if<FileBlock>(&step)) {
      fs::create_directories((scratch / file->name).parent_path());
      std::FILE* out = std::fopen((scratch / file->name).c_str(), "wb");
      const bool written = out != nullptr && std::fwrite(file->content.data(), 1, file->content.size(), out) ==
                                                 file->content.size();
      if (out == nullptr || std::fclose(out) != 0 || !written) failures.push_back({file->line, "cannot write " + file->name});
      continue;
    }
    for (const auto& command : std::get<Example>(step).commands) {
      const auto outcome = session.run(command.text, options.commandLimit);
      if (!outcome) {
        failures.push_back({command.line, commandText(command) + "did not end within " +
                                              std::to_string(options.commandLimit.count() / 1000) +
                                              " s (or the shell ended); the page's later commands did not run"});
        return;
      }
      const auto expected = substitute(command.expected, session.variablesIn(command.expected, options.commandLimit));
      if (outcome->code != command.exitCode || outcome->out != expected || !outcome->err.empty()) {
        failures.push_back({command.line, mismatch(command, expected, *outcome)});
      }
    }
  }
}

}  // namespace

ProgramDir::ProgramDir() {
  for (const char* name : {"control", "guard", "broker"}) fs::create_symlink(testsupport::program(name), dir_ / name);
}

std::vector<Failure> runPage(const std::vector<Step>& steps, const PageOptions& options) {
  std::vector<Failure> failures;
  testsupport::TempDir scratch;
  {
    Session session(scratch.path(), environment(options));
    runSteps(session, scratch.path(), steps, options, failures);
  }
  // Copies of guard that outlive their run (a watch, a scoped cleanup) leave the session; they name a
  // file of the page in their command line.
  for (pid_t pid : guardtest::processesWith(scratch.path().string())) ::kill(pid, SIGKILL);
  return failures;
}

}  // namespace docs
