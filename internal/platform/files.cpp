// The file operations common to every system, over the system's own ones.
#include <array>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/files.h"

namespace platform {

bool isPathText(std::string_view path) { return path.find('\0') == std::string_view::npos; }

native::Result<void> replaceWithPrivateFile(const std::string& path, std::string_view bytes,
                                            std::string_view temporaryInfix, FileRights rights) {
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = secureRandom(suffix); !r) return r;
  std::string temporary = path + std::string(temporaryInfix) + hexLower(suffix);
  if (auto created = createPrivateFile(temporary, bytes, rights); !created) return created;
  auto replaced = replaceFile(temporary, path);
  if (!replaced) (void)removeFile(temporary);  // our unrenamed file
  return replaced;
}

}  // namespace platform
