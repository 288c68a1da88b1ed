// The Windows path forms of the paths guard and control are given: the extended-length conversion,
// fed a path and a working directory (separated by the first line break), keeps its promises whatever
// the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winpath.h"
#include "support/check.h"

namespace {

constexpr std::string_view prefix = R"(\\?\)";

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && winpath::isSeparator(p[2]);
}

// After the prefix: backslashes only, no "." or ".." element, and no empty element but the root's
// (the root of a drive, C:\, or of a share, UNC\host\share\, at the end).
bool isCleanExtended(std::string_view extended) {
  std::string_view rest = extended.substr(prefix.size());
  const bool unc = rest.starts_with(R"(UNC\)");
  if (unc) rest.remove_prefix(4);
  if (rest.find('/') != std::string_view::npos) return false;
  const std::size_t rootElements = unc ? 2 : 1;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t end = rest.find('\\', start);
    const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
    const std::string_view element = rest.substr(start, length);
    if (element == "." || element == "..") return false;
    if (element.empty() && !(end == std::string_view::npos && index == rootElements)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The path, a line break, the working directory.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t lineBreak = bytes.find('\n');
  const std::string path(bytes.substr(0, lineBreak));
  const std::string workingDirectory(lineBreak == std::string_view::npos ? std::string_view{}
                                                                         : bytes.substr(lineBreak + 1));

  const std::string extended = winpath::extendedLength(path, workingDirectory);
  if (extended == path) return 0;  // as given: already a device path, or not to be made full
  FUZZ_CHECK(extended.starts_with(prefix));
  FUZZ_CHECK(isCleanExtended(extended));
  FUZZ_CHECK(winpath::extendedLength(extended, workingDirectory) == extended);
  FUZZ_CHECK(winpath::extendedLength(extended, "") == extended);
  if (isDriveAbsolute(path)) FUZZ_CHECK(winpath::extendedLength(path, "") == extended);
  return 0;
}
