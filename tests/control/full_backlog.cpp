#include "full_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace controltest {

FullBacklog::FullBacklog() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  // Connect until the accept queue is over its limit, which TCP_INFO of a listener reports: queued
  // connections as tcpi_unacked, the limit as tcpi_sacked. Each connection is waited for until the queue
  // holds it (the client may see its handshake done a moment before the listener queues it).
  for (unsigned queued = 0; queued < 16 && !full_; ++queued) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    waiting_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10000) != 1 || (p.revents & POLLERR) != 0) return;
    }
    tcp_info info{};
    for (int wait = 0; wait < 10000 && info.tcpi_unacked <= queued; ++wait) {
      socklen_t size = sizeof info;
      if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
      if (info.tcpi_unacked <= queued) ::usleep(1000);
    }
    full_ = info.tcpi_unacked > info.tcpi_sacked;
  }
}

FullBacklog::~FullBacklog() {
  for (int fd : waiting_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace controltest
