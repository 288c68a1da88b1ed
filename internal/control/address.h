#pragma once
// The IP address of the configuration.
#include <optional>
#include <string>
#include <string_view>

namespace control {

// The address as dotted IPv4 text when `text` is an IPv4 address (four decimal parts from 0 to 255
// without leading zeros) or an IPv4-mapped IPv6 address in any IPv6 text form; nullopt for anything
// else (another IPv6 address, a zone suffix, a malformed text, a NUL anywhere).
std::optional<std::string> ipv4Address(std::string_view text);

}  // namespace control
