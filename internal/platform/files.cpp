// The file operations common to every system, over the system's own ones.
#include <array>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/files.h"

namespace platform {

bool isPathText(std::string_view path) { return path.find('\0') == std::string_view::npos; }

native::Result<void> replaceWithPrivateFile(const std::string& path, std::string_view bytes,
                                            std::string_view temporaryInfix) {
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = secureRandom(suffix); !r) return r;
  std::string temporary = path + std::string(temporaryInfix) + hexLower(suffix);
  auto replaced = writePrivateFile(temporary, bytes);
  if (replaced) replaced = replaceFile(temporary, path);
  if (!replaced) (void)removeFile(temporary);  // a partly written or unrenamed file of ours
  return replaced;
}

}  // namespace platform
