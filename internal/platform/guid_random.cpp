// New random keys (version 4) from the secure random source, where there is no CoCreateGuid.
#include "platform/crypto.h"
#include "platform/guid.h"

namespace platform {

native::Result<Guid> newGuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = secureRandom(bytes); !r) return std::unexpected(r.error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid::fromBytes(bytes);
}

}  // namespace platform
