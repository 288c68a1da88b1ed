#pragma once
// The user at the other end of a loopback TCP connection: whether the process that holds the peer's
// socket runs as the same user as this process.
#include <array>
#include <cstdint>

#include "common/error.h"
#ifndef _WIN32
#include "platform/posix_error.h"
#endif

namespace platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

// For a connected TCP socket whose peer is on this machine: true when the process holding the peer's
// socket runs as this process's user (Linux: the socket owner's uid against the effective uid; Windows:
// the owning process's token user against this process's), false when it runs as another user. An
// error when that cannot be told: the peer's socket is not found or is held by no process, or its
// process may not be queried. Callers count an error as another user. Nothing in it waits: on Linux it
// is one exact query of the kernel, on Windows one read of the connection table and of the owner's token.
native::Result<bool> peerIsOwnUser(SocketHandle socket);

#ifndef _WIN32
namespace sockdiag {
struct Endpoints;
}
#endif

// The two ends of an accepted IPv4 connection as the accepting side knows them already: its own (the
// listener's address) and the peer's (as the accept returned it). Addresses in network byte order.
struct ConnectionEnds {
  std::array<std::uint8_t, 4> localAddress{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 4> peerAddress{};
  std::uint16_t peerPort = 0;
};

// The same check for a server that makes it on every connection it accepts: what each lookup needs is
// opened once, with the server (Linux: one socket-diagnostics socket, so that a lookup is one request
// and one reply, not a socket's creation and teardown besides). Lookups work without it too: when it
// cannot be opened, or fails, a lookup opens its own. One thread at a time.
class PeerUserCheck {
 public:
  PeerUserCheck();
  PeerUserCheck(const PeerUserCheck&) = delete;
  PeerUserCheck& operator=(const PeerUserCheck&) = delete;

  native::Result<bool> isOwnUser(SocketHandle socket);
  // The same for a connection whose ends the caller knows, so that they need not be asked for.
  native::Result<bool> isOwnUser(SocketHandle socket, const ConnectionEnds& ends);

 private:
#ifndef _WIN32
  native::Result<bool> lookUp(const sockdiag::Endpoints& ends);
  UniqueFd diagnostics;
  std::uint32_t sequence = 0;
#endif
};

}  // namespace platform
