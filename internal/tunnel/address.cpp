#include "tunnel/address.h"

#include <algorithm>
#include <cstdio>

namespace tunnel {
namespace {

std::string ipv4Text(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string ipv6Text(const std::uint8_t* bytes) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(bytes, bytes + 12, mapped)) return ipv4Text(bytes + 12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups is written "::" (the first of equal runs).
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  return text;
}

std::pair<std::string, std::int64_t> destination(const Address& address) {
  std::string host;
  switch (address.at(0)) {
    case 0x01: host = ipv4Text(&address[1]); break;
    case 0x03: host.assign(address.begin() + 2, address.end() - 2); break;
    case 0x04: host = ipv6Text(&address[1]); break;
    default: break;
  }
  auto n = address.size();
  return {host, static_cast<std::int64_t>(address[n - 2] << 8 | address[n - 1])};
}

}  // namespace tunnel
