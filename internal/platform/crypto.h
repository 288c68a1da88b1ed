#pragma once
// SHA-256 and the operating system's cryptographically secure random source.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Fills `out` from the secure random source.
native::Result<void> secureRandom(std::span<std::uint8_t> out);

// Lower-case hexadecimal digits ("0123456789abcdef"), two per byte.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace platform
