// Socket options and the cross-thread shutdown on Windows.
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "tunnel/conn.h"

#include <array>

#include <asio/use_awaitable.hpp>

namespace tunnel {

namespace {
// The probe count option of Windows 10 (ws2ipdef.h of the Windows SDK; not in every mingw-w64).
constexpr int tcpKeepCount = 16;
}  // namespace

void tuneSocket(tcp::socket& socket) {
  SOCKET s = socket.native_handle();
  // Keep-alive on, first probe after 15 s idle, then every 15 s.
  tcp_keepalive values{1, 15000, 15000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  DWORD count = 9;
  ::setsockopt(s, IPPROTO_TCP, tcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void tuneListener(tcp::acceptor&) {}
void tuneAccepted(tcp::socket& socket) { tuneSocket(socket); }

std::error_code reserveListenAddress(tcp::acceptor& acceptor) {
  // Exclusive use of the address must be asked for before the bind; it cannot be combined with
  // SO_REUSEADDR, which the acceptor never sets here.
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == SOCKET_ERROR) {
    return std::error_code(::WSAGetLastError(), std::system_category());
  }
  return {};
}

std::size_t readArrived(NativeSocket, std::span<std::uint8_t>, std::error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

std::size_t writeNow(NativeSocket, std::span<const std::uint8_t>, std::error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

std::size_t discardArrived(NativeSocket, std::error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

asio::awaitable<std::error_code> awaitArrival(tcp::socket& socket) {
  // What arrives is thrown away, so one buffer serves every connection of the thread.
  thread_local std::array<std::uint8_t, 16 * 1024> discard;
  auto [ec, got] = co_await socket.async_read_some(asio::buffer(discard), asTuple);
  if (!ec && got == 0) ec = asio::error::eof;
  co_return ec;
}

asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, asTuple);
  co_return ec;
}

void shutdownSocket(NativeSocket socket) {
  // A shutdown alone does not end an overlapped receive or accept that is waiting on the socket;
  // cancelling its I/O (issued by any thread) does, and the waiting operation ends as aborted.
  SOCKET s = socket;
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace tunnel
