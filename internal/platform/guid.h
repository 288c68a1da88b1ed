#pragma once
// A 16-byte key as the filtering engine and COM know it (GUID): Data1 to Data3 as numbers, Data4 as
// eight bytes, and the braced upper-case text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
  bool isZero() const { return *this == Guid{}; }

  // Reads Data1 to Data3 big-endian from the first 8 bytes and Data4 from the next 8.
  static Guid fromBytes(const std::array<std::uint8_t, 16>& bytes);
  // The braced text form, upper-case hexadecimal digits.
  std::string text() const;
  // Parses the braced text form (either letter case); nullopt for anything else.
  static std::optional<Guid> parse(std::string_view text);
};

struct GuidHash {
  std::size_t operator()(const Guid& g) const noexcept;
};

// A new random key (version 4, as CoCreateGuid makes them), drawn from the secure random source.
native::Result<Guid> newGuid();

}  // namespace platform
