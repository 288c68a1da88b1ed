#pragma once
// The socket-diagnostics netlink exchange that finds the owner of one TCP socket by its exact address
// pair: the request bytes, and the reply parsed as a pure function of the bytes the kernel sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace platform::sockdiag {

// One TCP socket named by its own address and port and its peer's (the socket looked up is the one
// whose local end is `src`). Addresses in network byte order (IPv4: the first 4 bytes), ports in host
// byte order.
struct Endpoints {
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
};

// What the kernel says of the socket: its owner's uid and its inode, 0 when no process holds it (a
// closed socket still in the table, a connection not yet accepted).
struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// A netlink header and an inet_diag_req_v2.
constexpr std::size_t requestSize = 16 + 56;

// The exact lookup of one socket (no dump), sequence number `seq`.
std::array<std::uint8_t, requestSize> request(const Endpoints& socket, std::uint32_t seq);

// The kernel's reply to request(socket, seq): the owner of exactly that socket, or an error (an error
// message from the kernel, a reply to another request, one that names another socket, a short or
// malformed message).
native::Result<Owner> parseReply(std::span<const std::uint8_t> reply, const Endpoints& socket, std::uint32_t seq);

}  // namespace platform::sockdiag
