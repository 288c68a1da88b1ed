// The broker's standard input: the line reader over a source that delivers the bytes in pieces, against
// the line rules (a line ends at "\n", a "\r" before it is dropped, the last line may lack its "\n", a
// line that does not fit into 16384 bytes with its "\n" ends the input); and each line's command.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "lines.h"
#include "support/check.h"

namespace {

std::vector<std::string> model(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::size_t length = nl == std::string_view::npos ? input.size() : nl;
    // The line and its "\n" must fit the buffer; the last line without one only while it is smaller.
    if (length + 1 > broker::LineReader::maxBuffer) break;
    std::string line(input.substr(0, length));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 40000) return 0;
  const std::size_t piece = 1 + data[0] * 97;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string_view rest = input;
  const auto source = [&](char* into, std::size_t room) -> std::ptrdiff_t {
    const std::size_t n = std::min({piece, room, rest.size()});
    std::copy_n(rest.data(), n, into);
    rest.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  };
  std::vector<std::string> lines;
  broker::LineReader reader(source);
  while (auto line = reader.next()) {
    lines.push_back(*line);
    (void)broker::isCheck(*line);
  }
  FUZZ_CHECK(!reader.next());  // the end stays the end
  FUZZ_CHECK(lines == model(input));
  return 0;
}
