// The peer's user on Linux: one exact socket-diagnostics lookup of the peer's socket by its address pair
// (no table dump), whose owner uid is compared with the effective uid.
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/peer_user.h"
#include "platform/posix_error.h"
#include "platform/sock_diag.h"

namespace platform {
namespace {

// The connection's two ends as the peer sees them: its own address first.
native::Result<sockdiag::Endpoints> peerEndpoints(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return sysFail("getsockname", "");
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return sysFail("getpeername", "");
  if (local.ss_family != remote.ss_family) return native::fail("peer lookup: mixed address families");
  sockdiag::Endpoints ends;
  ends.family = static_cast<std::uint8_t>(local.ss_family);
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    std::memcpy(ends.src.data(), &r.sin_addr, 4);
    std::memcpy(ends.dst.data(), &l.sin_addr, 4);
    ends.srcPort = ntohs(r.sin_port);
    ends.dstPort = ntohs(l.sin_port);
  } else if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    std::memcpy(ends.src.data(), &r.sin6_addr, 16);
    std::memcpy(ends.dst.data(), &l.sin6_addr, 16);
    ends.srcPort = ntohs(r.sin6_port);
    ends.dstPort = ntohs(l.sin6_port);
  } else {
    return native::fail("peer lookup: not an internet socket");
  }
  return ends;
}

UniqueFd openDiagnostics() { return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); }

// One request and its reply on a diagnostics socket. The kernel answers an exact lookup while it takes
// the request, so the reply is there already when the send returns; nothing is waited for.
native::Result<sockdiag::Owner> exchange(int fd, const sockdiag::Endpoints& ends, std::uint32_t seq) {
  const auto req = sockdiag::request(ends, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), req.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(req.size())) {
    return sysFail("send", "socket diagnostics request");
  }
  // Records carry a few attributes after the fixed part; 8 KiB holds them all.
  alignas(nlmsghdr) std::array<std::uint8_t, 8192> buffer;
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return sysFail("receive", "socket diagnostics reply");
  return sockdiag::parseReply(std::span(buffer.data(), static_cast<std::size_t>(n)), ends, seq);
}

// A lookup on a socket of its own, closed again at once: it holds a descriptor only while it runs, and
// no earlier reply can meet its request.
native::Result<sockdiag::Owner> lookUpAlone(const sockdiag::Endpoints& ends) {
  UniqueFd fd = openDiagnostics();
  if (!fd) return sysFail("socket", "NETLINK_SOCK_DIAG");
  return exchange(fd.get(), ends, 1);
}

native::Result<bool> ownerIsOwnUser(const native::Result<sockdiag::Owner>& owner) {
  if (!owner) return std::unexpected(owner.error());
  // A socket that no process holds any more reports root as its owner: it tells nothing of a user.
  if (owner->inode == 0) return native::fail("peer lookup: the peer's socket is held by no process");
  static const uid_t self = ::geteuid();  // a process's effective uid is fixed once it serves
  return owner->uid == self;
}

}  // namespace

native::Result<bool> peerIsOwnUser(SocketHandle socket) {
  auto ends = peerEndpoints(socket);
  if (!ends) return std::unexpected(ends.error());
  return ownerIsOwnUser(lookUpAlone(*ends));
}

PeerUserCheck::PeerUserCheck() : diagnostics(openDiagnostics()) {}

native::Result<bool> PeerUserCheck::isOwnUser(SocketHandle socket) {
  auto ends = peerEndpoints(socket);
  if (!ends) return std::unexpected(ends.error());
  return lookUp(*ends);
}

native::Result<bool> PeerUserCheck::isOwnUser(SocketHandle, const ConnectionEnds& known) {
  sockdiag::Endpoints ends;
  ends.family = AF_INET;
  std::memcpy(ends.src.data(), known.peerAddress.data(), 4);
  std::memcpy(ends.dst.data(), known.localAddress.data(), 4);
  ends.srcPort = known.peerPort;
  ends.dstPort = known.localPort;
  return lookUp(ends);
}

native::Result<bool> PeerUserCheck::lookUp(const sockdiag::Endpoints& ends) {
  if (diagnostics) {
    auto owner = exchange(diagnostics.get(), ends, ++sequence);
    if (owner) return ownerIsOwnUser(owner);
    // Every reply is read with its request, so nothing should be left waiting; whatever is, after a
    // failed exchange, is dropped, and the lookup is made once more on a socket of its own.
    alignas(nlmsghdr) std::array<std::uint8_t, 512> stale;
    for (int i = 0; i < 64 && ::recv(diagnostics.get(), stale.data(), stale.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0; ++i) {
    }
  }
  return ownerIsOwnUser(lookUpAlone(ends));
}

}  // namespace platform
