// The file operations common to every system, over the system's own ones.
#include <array>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/files.h"

namespace platform {

bool isPathText(std::string_view path) { return path.find('\0') == std::string_view::npos; }

bool isTemporaryName(std::string_view name, std::string_view basePrefix) {
  if (!name.starts_with(basePrefix)) return false;
  name.remove_prefix(basePrefix.size());
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string squatterName(std::string_view path) {
  std::array<std::uint8_t, 8> suffix{};
  (void)secureRandom(suffix);  // a failed draw leaves zeros: the rename then fails if that name is taken
  return directoryPart(path) + "squatter-" + hexLower(suffix);
}

native::Result<void> replaceWithPrivateFile(const std::string& path, std::string_view bytes,
                                            std::string_view temporaryPrefix, FileRights rights) {
  removeStaleTemporaryFiles(temporaryPrefix);
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = secureRandom(suffix); !r) return r;
  std::string temporary = std::string(temporaryPrefix) + hexLower(suffix);
  if (auto created = createPrivateFile(temporary, bytes, rights); !created) return created;
  auto replaced = replaceFile(temporary, path);
  if (!replaced) (void)removeFile(temporary);  // our unrenamed file
  return replaced;
}

}  // namespace platform
