#include "marking.h"

#include <charconv>
#include <cstddef>
#include <optional>

namespace docs {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::size_t backticks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '`') ++n;
  return n;
}

struct Block {
  int marker = 0;                        // line of the marker
  std::vector<std::string_view> lines;   // between the fences
  int firstLine = 0;                     // page line of lines[0]
};

// The fenced block that follows the marker at `at` (blank lines between them allowed); `at` ends past it.
std::expected<Block, MarkingError> fencedBlock(const std::vector<std::string_view>& lines, std::size_t& at) {
  Block block;
  block.marker = static_cast<int>(at) + 1;
  std::size_t i = at + 1;
  while (i < lines.size() && trim(lines[i]).empty()) ++i;
  const std::size_t fence = i < lines.size() ? backticks(lines[i]) : 0;
  if (fence < 3) return std::unexpected(MarkingError{block.marker, "a marker must be followed by a fenced block"});
  block.firstLine = static_cast<int>(i) + 2;
  for (++i; i < lines.size(); ++i) {
    if (backticks(lines[i]) >= fence && trim(lines[i].substr(backticks(lines[i]))).empty()) {
      at = i + 1;
      return block;
    }
    block.lines.push_back(lines[i]);
  }
  return std::unexpected(MarkingError{block.marker, "the fenced block has no closing fence"});
}

std::optional<int> exitLine(std::string_view line) {
  if (!line.starts_with("[exit ") || !line.ends_with("]")) return std::nullopt;
  auto digits = line.substr(6, line.size() - 7);
  int code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || code < 1 || code > 255) {
    return std::nullopt;
  }
  return code;
}

std::expected<Example, MarkingError> example(const Block& block, std::string_view options) {
  Example ex;
  ex.line = block.marker;
  options = trim(options);
  if (!options.empty()) {
    return std::unexpected(MarkingError{block.marker, "unknown example option: " + std::string(options)});
  }
  bool continuing = false;  // the previous line was the command or its continuation
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    const auto line = block.lines[i];
    const int number = block.firstLine + static_cast<int>(i);
    if (line.starts_with("$ ")) {
      ex.commands.push_back(Command{number, std::string(line.substr(2)), "", 0});
      continuing = true;
    } else if (continuing && (line.starts_with("> ") || line == ">")) {
      ex.commands.back().text += "\n" + std::string(line.substr(line.size() > 1 ? 2 : 1));
    } else if (ex.commands.empty()) {
      return std::unexpected(MarkingError{number, "expected output before the first command"});
    } else {
      continuing = false;
      ex.commands.back().expected += std::string(line) + "\n";
    }
  }
  if (ex.commands.empty()) return std::unexpected(MarkingError{block.marker, "an example without a command"});
  for (auto& command : ex.commands) {
    auto& out = command.expected;
    const auto lastStart = out.empty() ? 0 : out.rfind('\n', out.size() - 2) + 1;  // npos + 1 == 0
    const std::string_view last = std::string_view(out).substr(lastStart, out.size() - lastStart - 1);
    if (!last.starts_with("[exit")) continue;
    auto code = exitLine(trim(last));
    if (!code) {
      return std::unexpected(MarkingError{command.line, "malformed exit line: " + std::string(trim(last))});
    }
    command.exitCode = *code;
    out.erase(lastStart);
  }
  return ex;
}

}  // namespace

std::expected<std::vector<Step>, MarkingError> parsePage(std::string_view markdown) {
  const auto lines = splitLines(markdown);
  std::vector<Step> steps;
  for (std::size_t i = 0; i < lines.size();) {
    const auto line = lines[i];
    if (!line.starts_with("<!-- file:") && !line.starts_with("<!-- example")) {
      // A fenced block without a marker is skipped whole, so that it may show marker text itself.
      if (const auto fence = backticks(line); fence >= 3) {
        for (++i; i < lines.size(); ++i) {
          if (backticks(lines[i]) >= fence && trim(lines[i].substr(backticks(lines[i]))).empty()) break;
        }
      }
      ++i;
      continue;
    }
    const int number = static_cast<int>(i) + 1;
    const auto body = trim(line);
    if (!body.ends_with("-->")) return std::unexpected(MarkingError{number, "a marker must end with -->"});
    const auto inner = body.substr(4, body.size() - 7);
    auto block = fencedBlock(lines, i);
    if (!block) return std::unexpected(block.error());
    if (inner.starts_with(" file:")) {
      const std::string name(trim(inner.substr(6)));
      if (name.empty() || name.starts_with('/') || name == ".." || name.starts_with("../") ||
          name.find("/../") != std::string::npos || name.ends_with("/..")) {
        return std::unexpected(MarkingError{number, "a file name must be a relative path inside the page's directory"});
      }
      FileBlock file{number, name, ""};
      for (auto content : block->lines) file.content += std::string(content) + "\n";
      steps.emplace_back(std::move(file));
      continue;
    }
    const auto options = inner.substr(8);  // after " example"
    if (!options.empty() && options.front() != ' ') {
      return std::unexpected(MarkingError{number, "unknown marker: " + std::string(body)});
    }
    auto ex = example(*block, options);
    if (!ex) return std::unexpected(ex.error());
    steps.emplace_back(std::move(*ex));
  }
  return steps;
}

std::string substitute(std::string_view text, const Variables& variables) {
  std::string out;
  while (!text.empty()) {
    const auto at = text.find("${");
    const auto close = at == std::string_view::npos ? at : text.find('}', at);
    if (close == std::string_view::npos) break;
    out += text.substr(0, at);
    const auto found = variables.find(std::string(text.substr(at + 2, close - at - 2)));
    if (found != variables.end()) {
      out += found->second;
      text.remove_prefix(close + 1);
    } else {
      out += "${";
      text.remove_prefix(at + 2);
    }
  }
  out += text;
  return out;
}

}  // namespace docs
