// SHA-256 and secure random numbers from the system's cryptography API (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/crypto.h"

namespace platform {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm provider and the hash object, closed on every way out.
struct Sha256Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~Sha256Provider() {
    if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};
struct HashObject {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~HashObject() {
    if (handle != nullptr) ::BCryptDestroyHash(handle);
  }
};

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  // The provider fails only when the system cannot allocate; the digest then stays zero.
  Sha256Provider provider;
  if (!succeeded(::BCryptOpenAlgorithmProvider(&provider.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return digest;
  HashObject hash;
  if (!succeeded(::BCryptCreateHash(provider.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) return digest;
  auto* data = reinterpret_cast<UCHAR*>(const_cast<char*>(bytes.data()));
  for (std::size_t left = bytes.size(); left > 0;) {
    ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    if (!succeeded(::BCryptHashData(hash.handle, data, chunk, 0))) return Sha256Digest{};
    data += chunk;
    left -= chunk;
  }
  if (!succeeded(::BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return Sha256Digest{};
  }
  return digest;
}

native::Result<void> secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ULONG chunk = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) {
      char text[64];
      std::snprintf(text, sizeof text, "secure random source failed: status 0x%08lX",
                    static_cast<unsigned long>(status));
      return native::fail(text);
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace platform
