#pragma once
// SOCKS5 address records (ATYP, address, port) as they come over the wire, kept as bytes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tunnel {

using Address = std::vector<std::uint8_t>;  // ATYP first, then the address and the port bytes

// The host text and the port an address record names.
std::pair<std::string, std::int64_t> destination(const Address& address);

// RFC 5952 text of an IPv6 address; an IPv4-mapped address in dotted-decimal.
std::string ipv6Text(const std::uint8_t* bytes);

}  // namespace tunnel
