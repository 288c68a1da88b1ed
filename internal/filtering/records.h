#pragma once
// The guard's in-memory forms of the filtering engine's objects (FWPM_PROVIDER0, FWPM_SUBLAYER0,
// FWPM_FILTER0, FWPM_FILTER_CONDITION0) and the engine constants the guard uses.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace filtering {

using platform::Guid;

// Layers (FWPM_LAYER_*).
inline const Guid layerAleAuthConnectV4{0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
inline const Guid layerAleAuthConnectV6{0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};

// Condition fields (FWPM_CONDITION_*).
inline const Guid conditionAleAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
inline const Guid conditionIpRemoteAddress{0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};
inline const Guid conditionIpRemotePort{0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B}};
inline const Guid conditionIpProtocol{0x3971EF2B, 0x623E, 0x4F9A, {0x8C, 0xB1, 0x6E, 0x79, 0xB8, 0x06, 0xB9, 0xA7}};

// Match types, numbered as FWP_MATCH_TYPE.
enum class Match : std::uint32_t {
  Equal = 0,
  Greater = 1,
  Less = 2,
  GreaterOrEqual = 3,
  LessOrEqual = 4,
  Range = 5,
  FlagsAllSet = 6,
  FlagsAnySet = 7,
  FlagsNoneSet = 8,
  EqualCaseInsensitive = 9,
  NotEqual = 10,
  Prefix = 11,
  NotPrefix = 12,
};

// Action types (FWP_ACTION_*).
inline constexpr std::uint32_t actionBlock = 0x1001;
inline constexpr std::uint32_t actionPermit = 0x1002;

// A condition value in the forms the guard's condition fields use: FWP_UINT8 (protocol), FWP_UINT16
// (port), FWP_UINT32 (IPv4 address, first octet highest) and FWP_BYTE_BLOB_TYPE (an application
// identifier, held here as its text). A value of any other form, as other providers' filters hold
// (ranges, masks, security descriptors), is opaque: an Empty value that keeps the engine's type number.
struct ConditionValue {
  enum class Kind : std::uint8_t { Empty, Uint8, Uint16, Uint32, ByteBlob };
  Kind kind = Kind::Empty;
  std::uint32_t number = 0;
  std::string text;

  static ConditionValue uint8(std::uint8_t v) { return {Kind::Uint8, v, {}}; }
  static ConditionValue uint16(std::uint16_t v) { return {Kind::Uint16, v, {}}; }
  static ConditionValue address(std::uint32_t v) { return {Kind::Uint32, v, {}}; }
  static ConditionValue appId(std::string v) { return {Kind::ByteBlob, 0, std::move(v)}; }
  // The value of the engine's type `engineType` (FWP_DATA_TYPE) whose content the guard does not read;
  // it equals no value of the guard's forms. Type 0 (FWP_EMPTY) is the empty value itself.
  static ConditionValue opaque(std::uint32_t engineType) {
    if (engineType == 0) return {};
    return {Kind::Empty, engineType, "engine type " + std::to_string(engineType)};
  }

  bool operator==(const ConditionValue&) const = default;
  // The value's text: a number in decimal, an address in dotted decimal, an identifier as it is.
  std::string display() const;
};

std::string dottedIPv4(std::uint32_t address);

struct Condition {
  Guid Field;
  Match Op = Match::Equal;
  ConditionValue Value;
  bool operator==(const Condition&) const = default;
};

struct Provider {
  Guid ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  std::optional<std::string> Data;  // provider data bytes
  std::string ServiceName;
  bool Disabled = false;  // only read
  bool operator==(const Provider&) const = default;
};

struct Sublayer {
  Guid ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  Guid Provider;
  std::optional<std::string> ProviderData;
  std::uint16_t Weight = 0;
  bool operator==(const Sublayer&) const = default;
};

struct Filter {
  Guid ID;
  std::uint64_t KernelID = 0;  // the engine's filterId
  std::string Name;
  std::string Description;
  Guid Layer;
  Guid Sublayer;
  std::uint64_t Weight = 0;
  std::vector<Condition> Conditions;
  std::uint32_t Action = 0;
  Guid Callout;
  bool PermitIfMissing = false;
  bool HardAction = false;
  bool Persistent = false;
  bool BootTime = false;
  Guid Provider;
  std::optional<std::string> ProviderData;
  bool Disabled = false;  // only read
  bool operator==(const Filter&) const = default;
};

}  // namespace filtering
