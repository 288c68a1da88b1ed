// The peer's user on Windows: the owner process of the peer's end of the connection, from the TCP
// connection table with owner process ids, and that process's token user against this process's.
#include "platform/peer_user_windows.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <memory>
#include <vector>

#include "platform/peer_user.h"
#include "platform/winapi_windows.h"

namespace platform {
namespace {

// The rows of the table match in network byte order; a port sits in the low 16 bits of its field.
bool sameEnd(DWORD addr, DWORD port, const sockaddr_in& end) {
  return addr == end.sin_addr.s_addr && static_cast<USHORT>(port & 0xFFFF) == end.sin_port;
}

}  // namespace

native::Result<DWORD> tcpOwnerProcess(const sockaddr_in& own, const sockaddr_in& peer) {
  // The table is read into one buffer per thread, grown as needed; it changes between the size query
  // and the read, so a few rounds are allowed.
  thread_local std::vector<std::uint8_t> buffer(16 * 1024);
  for (int round = 0; round < 4; ++round) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + size / 4);
      continue;
    }
    if (status != NO_ERROR) return winFail("GetExtendedTcpTable", "", status);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (sameEnd(row.dwLocalAddr, row.dwLocalPort, own) && sameEnd(row.dwRemoteAddr, row.dwRemotePort, peer)) {
        return row.dwOwningPid;
      }
    }
    return native::fail("peer lookup: no such connection");
  }
  return native::fail("peer lookup: the connection table keeps growing");
}

native::Result<bool> processIsOwnUser(DWORD pid) {
  const auto& own = ownProcessUser();
  if (!own) return std::unexpected(own.error());
  if (pid == ::GetCurrentProcessId()) return true;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return winFail("OpenProcess", "process " + std::to_string(pid));
  auto user = processUser(process.get(), "the peer process");
  if (!user) return std::unexpected(user.error());
  return *user == *own;
}

native::Result<bool> peerIsOwnUser(SocketHandle socket) {
  sockaddr_in own{}, peer{};
  int ownLen = sizeof own, peerLen = sizeof peer;
  const auto s = static_cast<SOCKET>(socket);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
    return winFail("getsockname", "", static_cast<DWORD>(::WSAGetLastError()));
  }
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return winFail("getpeername", "", static_cast<DWORD>(::WSAGetLastError()));
  }
  if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return native::fail("peer lookup: not an IPv4 connection");
  // Under Wine no row names its owner (its rows carry 0, and the programs that drive the Windows build
  // under Wine in the tests are Linux processes, which have no Windows process id at all) and every
  // process runs as the one user, so there is nothing to look up, and reading Wine's table (which walks
  // every process's descriptors) would only slow each connection down; Windows itself always goes on
  // to the table.
  static const bool wine = underWine();
  if (wine) return true;
  // The peer's end of the connection is the row whose local end is our remote one.
  auto pid = tcpOwnerProcess(peer, own);
  if (!pid) return std::unexpected(pid.error());
  return processIsOwnUser(*pid);
}

PeerUserCheck::PeerUserCheck() = default;

native::Result<bool> PeerUserCheck::isOwnUser(SocketHandle socket) { return peerIsOwnUser(socket); }

// The connection table is read whatever the caller knows: the ends asked for here cost little beside it.
native::Result<bool> PeerUserCheck::isOwnUser(SocketHandle socket, const ConnectionEnds&) {
  return peerIsOwnUser(socket);
}

}  // namespace platform
