#include <algorithm>

#include "platform/crypto.h"
#include "policy/set.h"
#include "unicode/unicode.h"

namespace policy {

Guid guid(std::string_view text) {
  auto digest = platform::sha256(unicode::toLower(text));
  std::array<std::uint8_t, 16> first{};
  std::copy_n(digest.begin(), first.size(), first.begin());
  return Guid::fromBytes(first);
}

}  // namespace policy
