#include "lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace broker {
namespace {

std::vector<std::string> linesOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  EXPECT_FALSE(reader.next());
  close(fds[0]);
  return lines;
}

TEST(LineReaderTest, Table) {
  const std::string fits(16383, 'x');
  const std::string tooLong(16384, 'y');
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return elsewhere kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nc\n", {"", "", "c"}},
      {"line filling the largest buffer with its line feed", fits + "\nnext\n", {fits, "next"}},
      {"line too long ends the input", "first\n" + tooLong + "\nnever\n", {"first"}},
      {"too long without line feed", tooLong, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(linesOf(row.input), row.lines) << row.name;
}

}  // namespace
}  // namespace broker
