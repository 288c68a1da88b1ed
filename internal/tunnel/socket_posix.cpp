// Socket options and the cross-thread shutdown on POSIX systems.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tunnel/conn.h"

namespace tunnel {

void tuneSocket(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void shutdownSocket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

std::error_code reserveListenAddress(tcp::acceptor& acceptor) {
  std::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  return ec;
}

}  // namespace tunnel
