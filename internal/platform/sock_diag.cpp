#include "platform/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::sockdiag {
namespace {

static_assert(sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) == requestSize);

// The reply's bytes may sit anywhere in memory: every structure is copied out, never cast in place.
template <class T>
T copyAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

inet_diag_sockid sockid(const Endpoints& socket) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(socket.srcPort);
  id.idiag_dport = htons(socket.dstPort);
  std::memcpy(id.idiag_src, socket.src.data(), socket.src.size());
  std::memcpy(id.idiag_dst, socket.dst.data(), socket.dst.size());
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return id;
}

// The address bytes that count for the family: an IPv4 reply leaves the rest of each field unspecified.
std::size_t addressBytes(std::uint8_t family) { return family == AF_INET ? 4 : 16; }

}  // namespace

std::array<std::uint8_t, requestSize> request(const Endpoints& socket, std::uint32_t seq) {
  nlmsghdr header{};
  header.nlmsg_len = requestSize;
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = seq;
  inet_diag_req_v2 body{};
  body.sdiag_family = socket.family;
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = ~0U;
  body.id = sockid(socket);
  std::array<std::uint8_t, requestSize> bytes{};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &body, sizeof body);
  return bytes;
}

native::Result<Owner> parseReply(std::span<const std::uint8_t> reply, const Endpoints& socket, std::uint32_t seq) {
  if (reply.size() < sizeof(nlmsghdr)) return native::fail("socket diagnostics: short reply");
  const auto header = copyAt<nlmsghdr>(reply, 0);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size()) {
    return native::fail("socket diagnostics: bad message length");
  }
  if (header.nlmsg_seq != seq) return native::fail("socket diagnostics: reply to another request");
  const auto body = reply.subspan(sizeof header, header.nlmsg_len - sizeof header);
  if (header.nlmsg_type == NLMSG_ERROR) {
    if (body.size() < sizeof(int)) return native::fail("socket diagnostics: short error message");
    // The error is a negated errno; any other value, the most negative one included, is only a number.
    const long long code = -static_cast<long long>(copyAt<int>(body, 0));
    if (code == ENOENT) return native::fail("socket diagnostics: no such socket");
    return native::fail("socket diagnostics: error " + std::to_string(code));
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return native::fail("socket diagnostics: unexpected message");
  if (body.size() < sizeof(inet_diag_msg)) return native::fail("socket diagnostics: short socket record");
  const auto msg = copyAt<inet_diag_msg>(body, 0);
  const auto want = sockid(socket);
  const std::size_t n = addressBytes(socket.family);
  if (msg.idiag_family != socket.family || msg.id.idiag_sport != want.idiag_sport ||
      msg.id.idiag_dport != want.idiag_dport || std::memcmp(msg.id.idiag_src, want.idiag_src, n) != 0 ||
      std::memcmp(msg.id.idiag_dst, want.idiag_dst, n) != 0) {
    return native::fail("socket diagnostics: record of another socket");
  }
  return Owner{msg.idiag_uid, msg.idiag_inode};
}

}  // namespace platform::sockdiag
