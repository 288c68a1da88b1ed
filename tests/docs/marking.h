#pragma once
// The checked examples of a documentation page, read out of its Markdown.
//
// A file the examples use:                 A command with its expected standard output:
//
//   <!-- file: control.json -->              <!-- example -->
//   ```json                                  ```console
//   {"origin": "..."}                        $ control -config control.json <<'EOF'
//   ```                                      > {"operation":"login"}
//                                            > EOF
//                                            {"status":200,"body":{}}
//                                            ```
//
// In an example block a "$ " line starts a command and the "> " lines right after it continue it
// (joined with line feeds). The other lines up to the next command are its expected standard output,
// each ending in a line feed; a last line "[exit N]" is the expected exit status instead (0 when absent).
// Markers and fences start at the beginning of a line. Blocks without a marker are not read.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace docs {

struct FileBlock {
  int line = 0;          // line of the marker in the page (1-based)
  std::string name;      // relative path in the page's scratch directory
  std::string content;   // the lines between the fences, each with its line feed
};

struct Command {
  int line = 0;          // line of its "$ " in the page
  std::string text;      // the shell command, continuation lines joined with line feeds
  std::string expected;  // expected standard output
  int exitCode = 0;
};

struct Example {
  int line = 0;  // line of the marker
  std::vector<Command> commands;
};

using Step = std::variant<FileBlock, Example>;

struct MarkingError {
  int line = 0;
  std::string text;
};

// The page's steps in page order, or the first malformed marking.
std::expected<std::vector<Step>, MarkingError> parsePage(std::string_view markdown);

using Variables = std::map<std::string, std::string>;

// The text with every ${NAME} of a known variable replaced by its value; other text stays as it is.
std::string substitute(std::string_view text, const Variables& variables);

}  // namespace docs
