// SHA-256 and secure random numbers from OpenSSL's libcrypto.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/crypto.h"

namespace platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // EVP_Digest with SHA-256 fails only when the library cannot allocate; the digest then stays zero.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

native::Result<void> secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    int chunk = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
    if (RAND_bytes(out.data(), chunk) != 1) {
      return native::fail("secure random source failed: error " + std::to_string(ERR_get_error()));
    }
    out = out.subspan(static_cast<std::size_t>(chunk));
  }
  return {};
}

}  // namespace platform
