// The head of control's responses, line by line as libcurl hands it over: any bytes, cut into lines at
// each line feed, never crash it, a refusal is final, and what it reports agrees with the lines it took.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/response_head.h"
#include "support/check.h"

namespace {

bool startsWithName(std::string_view line, std::string_view lowerName) {
  if (line.size() <= lowerName.size() || line[lowerName.size()] != ':') return false;
  for (std::size_t i = 0; i < lowerName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  control::ResponseHead head;
  bool refused = false;
  bool atStart = true;
  bool lengthSeen = false;
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed == std::string_view::npos ? bytes.size() : feed + 1);
    bytes.remove_prefix(line.size());
    auto taken = head.take(line);
    if (refused) {
      FUZZ_CHECK(!taken);  // a refusal is final
      continue;
    }
    if (!taken) {
      refused = true;
      continue;
    }
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    switch (*taken) {
      case control::ResponseHead::Line::status:
        FUZZ_CHECK(atStart && text.starts_with("HTTP/"));
        FUZZ_CHECK(head.encodings().empty() && !head.contentLength() && head.closeDelimited());
        atStart = false;
        lengthSeen = false;
        break;
      case control::ResponseHead::Line::end:
        FUZZ_CHECK(!atStart && text.empty());
        FUZZ_CHECK(head.contentLength().has_value() == lengthSeen);
        atStart = true;
        break;
      case control::ResponseHead::Line::field:
        FUZZ_CHECK(!atStart && !text.empty());
        if (startsWithName(text, "content-length")) {
          // Taken only when every value in it is the one length.
          lengthSeen = true;
          FUZZ_CHECK(head.contentLength().has_value());
          FUZZ_CHECK(text.find_first_not_of("0123456789 \t,", 15) == std::string_view::npos);
        }
        break;
    }
  }
  return 0;
}
