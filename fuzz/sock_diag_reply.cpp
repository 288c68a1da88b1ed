// The socket-diagnostics reply parser against a model read at the fixed offsets of the kernel's
// netlink header and inet_diag_msg: an owner comes back exactly when the message is a socket record of
// the request's sequence number naming the socket asked for, with the uid and inode at their offsets;
// bytes after the message's own length change nothing. The first input byte picks the socket asked
// for (IPv4 or IPv6 loopback), the rest is the reply.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sock_diag.h"
#include "support/check.h"

namespace {

using platform::sockdiag::Endpoints;

constexpr std::uint32_t kSeq = 7;

Endpoints asked(bool v6) {
  Endpoints e;
  e.family = v6 ? AF_INET6 : AF_INET;
  if (v6) {
    e.src[15] = 1;
    e.dst[15] = 1;
  } else {
    e.src = {127, 0, 0, 1};
    e.dst = {127, 0, 0, 1};
  }
  e.srcPort = 40001;
  e.dstPort = 1080;
  return e;
}

std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Whether the bytes are a record of the socket asked for.
bool modelAccepts(const std::vector<std::uint8_t>& b, const Endpoints& e) {
  constexpr std::size_t header = 16, record = 72;
  if (b.size() < header) return false;
  const std::uint32_t len = u32(&b[0]);
  if (len < header || len > b.size()) return false;
  if (u32(&b[8]) != kSeq || u16(&b[4]) != 20 /* SOCK_DIAG_BY_FAMILY */) return false;
  if (len - header < record) return false;
  const std::uint8_t* m = &b[header];
  const std::size_t n = e.family == AF_INET ? 4 : 16;
  return m[0] == e.family && u16(m + 4) == htons(e.srcPort) && u16(m + 6) == htons(e.dstPort) &&
         std::memcmp(m + 8, e.src.data(), n) == 0 && std::memcmp(m + 24, e.dst.data(), n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Endpoints e = asked(data[0] & 1);
  // An exactly sized copy, so that a read past the end is caught.
  const std::vector<std::uint8_t> reply(data + 1, data + size);
  const auto owner = platform::sockdiag::parseReply(reply, e, kSeq);
  FUZZ_CHECK(owner.has_value() == modelAccepts(reply, e));
  if (!owner) return 0;
  FUZZ_CHECK(owner->uid == u32(&reply[16 + 64]));
  FUZZ_CHECK(owner->inode == u32(&reply[16 + 68]));
  auto longer = reply;
  longer.insert(longer.end(), {0xff, 0x00, 0x14, 0x00});
  const auto again = platform::sockdiag::parseReply(longer, e, kSeq);
  FUZZ_CHECK(again && again->uid == owner->uid && again->inode == owner->inode);
  return 0;
}
