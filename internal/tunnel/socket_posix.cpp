// Socket options and the cross-thread shutdown on POSIX systems.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/use_awaitable.hpp>

#include "tunnel/conn.h"

namespace tunnel {

namespace {
void tuneDescriptor(int fd) {
  int on = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The count of a non-blocking send or receive that moved bytes; else 0, with ec set from errno.
std::size_t moved(ssize_t count, std::error_code& ec) {
  if (count >= 0) {
    ec.clear();
    return static_cast<std::size_t>(count);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ec = asio::error::would_block;
  } else {
    ec = std::error_code(errno, std::system_category());
  }
  return 0;
}
}  // namespace

void tuneSocket(tcp::socket& socket) { tuneDescriptor(socket.native_handle()); }
void tuneListener(tcp::acceptor& acceptor) { tuneDescriptor(acceptor.native_handle()); }
void tuneAccepted(tcp::socket&) {}

std::size_t readArrived(NativeSocket socket, std::span<std::uint8_t> buffer, std::error_code& ec) {
  ssize_t got;
  do {
    got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    ec = asio::error::eof;
    return 0;
  }
  return moved(got, ec);
}

std::size_t discardArrived(NativeSocket socket, std::error_code& ec) {
  // On a TCP socket MSG_TRUNC throws the bytes away in the kernel; the length bounds how many.
  constexpr std::size_t most = std::size_t{1} << 30;
  ssize_t got;
  do {
    got = ::recv(socket, nullptr, most, MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    ec = asio::error::eof;
    return 0;
  }
  return moved(got, ec);
}

asio::awaitable<std::error_code> awaitArrival(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
  co_return ec;
}

std::size_t writeNow(NativeSocket socket, std::span<const std::uint8_t> buffer, std::error_code& ec) {
  ssize_t put;
  do {
    put = ::send(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  return moved(put, ec);
}

asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  // The connect is started here and its end waited for as writability, then read from the socket's
  // error: the same as the library's connect without its extra look at the socket in between.
  std::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return std::error_code(errno, std::system_category());
  // Over loopback the handshake is usually over by the time connect returns: a look without waiting
  // spares the wait. Writable without an error condition is connected.
  pollfd look{socket.native_handle(), POLLOUT, 0};
  if (::poll(&look, 1, 0) == 1 && look.revents == POLLOUT) co_return ec;
  auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, asTuple);
  if (waitError) co_return waitError;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) co_return std::error_code(error, std::system_category());
  co_return ec;
}

void shutdownSocket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

std::error_code reserveListenAddress(tcp::acceptor& acceptor) {
  std::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  return ec;
}

}  // namespace tunnel
