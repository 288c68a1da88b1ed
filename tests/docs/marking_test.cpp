// The marking parser of the checked examples: what a page's marked blocks turn into.
#include <gtest/gtest.h>

#include <string>

#include "marking.h"

namespace {

// The steps in a form that a table can hold: "file@LINE NAME=CONTENT", "example@LINE" and
// per command "$@LINE TEXT => OUTPUT [exit N]".
std::string render(std::string_view page) {
  auto steps = docs::parsePage(page);
  if (!steps) return "error@" + std::to_string(steps.error().line) + " " + steps.error().text;
  std::string out;
  for (const auto& step : *steps) {
    if (const auto* file = std::get_if<docs::FileBlock>(&step)) {
      out += "file@" + std::to_string(file->line) + " " + file->name + "=" + file->content + "|";
      continue;
    }
    const auto& example = std::get<docs::Example>(step);
    out += "example@" + std::to_string(example.line) + "|";
    for (const auto& c : example.commands) {
      out += "$@" + std::to_string(c.line) + " " + c.text + " => " + c.expected + "[exit " +
             std::to_string(c.exitCode) + "]|";
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string page;
  std::string steps;
};

TEST(Marking, PagesTurnIntoSteps) {
  const Case cases[] = {
      {"multi-line command: a here-document, an empty continuation, two output lines",
       "text\n<!-- example -->\n```console\n$ cat <<'EOF'\n> a\n>\n> EOF\na\n\n```\n",
       "example@2|$@4 cat <<'EOF'\na\n\nEOF => a\n\n[exit 0]|"},
      {"an exit status after the output, a command that prints nothing, a '> ' line as output",
       "<!-- example -->\n```\n$ false\n[exit 1]\n$ printf 'a\\n> x\\n'\na\n> x\n```\n",
       "example@1|$@3 false => [exit 1]|$@5 printf 'a\\n> x\\n' => a\n> x\n[exit 0]|"},
      {"a file block keeps its lines and final line feed; the block is found after blank lines",
       "<!-- file: conf/a.json -->\n\n```json\n{\"a\": 1}\n\n  x\n```\n",
       "file@1 conf/a.json={\"a\": 1}\n\n  x\n|"},
      {"an unmarked block is not read, not even the markers inside it; a longer fence holds a shorter one",
       "````markdown\n<!-- example -->\n```\n$ false\n```\n````\n<!-- example -->\n```\n$ true\n```\n",
       "example@7|$@9 true => [exit 0]|"},
      {"no fenced block after the marker", "<!-- example -->\nprose\n", "error@1 a marker must be followed by a fenced block"},
      {"no closing fence", "\n<!-- file: x -->\n```\nx\n", "error@2 the fenced block has no closing fence"},
      {"output before the first command", "<!-- example -->\n```\nhello\n$ true\n```\n",
       "error@3 expected output before the first command"},
      {"an exit line that is no status", "<!-- example -->\n```\n$ true\n[exit 0]\n```\n",
       "error@3 malformed exit line: [exit 0]"},
      {"an option (the examples take none)", "<!-- example fixture=engine -->\n```\n$ true\n```\n",
       "error@1 unknown example option: fixture=engine"},
      {"a file outside the scratch directory", "<!-- file: ../x -->\n```\n```\n",
       "error@1 a file name must be a relative path inside the page's directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.page), c.steps) << c.name;
}

TEST(Marking, SubstitutesKnownVariablesOnly) {
  const docs::Variables variables{{"PORT", "8080"}, {"EMPTY", ""}};
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:${PORT}/${PORT}", "http://127.0.0.1:8080/8080"},
      {"[${EMPTY}]", "[]"},
      {"${OTHER} $PORT ${PORT", "${OTHER} $PORT ${PORT"},
      {"${${PORT}}", "${8080}"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(docs::substitute(text, variables), expected) << text;
}

}  // namespace
