// The page runner: one shell per page, commands in order, standard error compared, ${NAME} taken from
// the shell's variables.
#include <gtest/gtest.h>

#include <string>

#include "marking.h"
#include "page.h"

namespace {

using namespace std::chrono_literals;

// The failures as "LINE: first line of the message's last part" joined by "|", or "" when none.
std::string failures(const std::string& page, std::chrono::milliseconds limit = 10s) {
  auto steps = docs::parsePage(page);
  if (!steps) return "malformed: " + steps.error().text;
  docs::ProgramDir programs;
  std::string out;
  for (const auto& f : docs::runPage(*steps, {programs.path(), NATIVE_BUILD_DIR, limit})) {
    std::string why = "output";
    if (f.message.find("standard error is not empty") != std::string::npos) why = "stderr";
    if (f.message.find("exit status") != std::string::npos) why = "status";
    if (f.message.find("did not end") != std::string::npos) why = "unfinished";
    out += std::to_string(f.line) + ":" + why + "|";
  }
  return out;
}

std::string example(const std::string& body) { return "<!-- example -->\n```console\n" + body + "```\n"; }

TEST(Page, RunsAsOneTerminalWould) {
  const struct {
    const char* name;
    std::string page;
    std::string failures;
  } cases[] = {
      {"variables, functions and the folder carry from one example to the next",
       example("$ X=1; f() { echo \"f$1\"; }; mkdir sub\n") + "text\n" +
           example("$ echo $X; f 2; cd sub; basename \"$PWD\"\n1\nf2\nsub\n"),
       ""},
      {"a file block lands in the folder where the page started",
       "<!-- file: a.txt -->\n```\nhello\n```\n" + example("$ cat a.txt\nhello\n"), ""},
      {"${NAME} in the expected output is the shell's variable; the programs are on PATH",
       example("$ P=$((6 * 7))\n$ echo port $P; command -v guard >/dev/null && echo found\nport ${P}\nfound\n"), ""},
      {"standard error must stay empty, also of a command whose output matches",
       example("$ echo shown; echo stray >&2\nshown\n$ echo fine 2>&1\nfine\n"), "3:stderr|"},
      {"a command that reads standard input gets its end at once, and the next command still runs",
       example("$ cat; echo after\nafter\n"), ""},
      {"exit status and a missing final line feed",
       example("$ printf x\nx\n$ false\n$ (exit 3)\n[exit 3]\n"), "3:output|5:status|"},
      {"a command past the limit ends the page; the commands after it do not run",
       example("$ sleep 10\n$ echo never\nnever\n"), "3:unfinished|"},
      {"a command that ends the shell ends the page", example("$ exit 0\n$ true\n"), "3:unfinished|"},
  };
  for (const auto& c : cases) EXPECT_EQ(failures(c.page, 2s), c.failures) << c.name;
}

}  // namespace
