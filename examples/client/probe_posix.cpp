// The first-run check's system facts and sockets on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "probe.h"

namespace client::probe {

namespace {

// True when the descriptor is ready, and also on an error or hang-up, which poll reports unasked;
// the caller's next call then finds out which. A signal restarts the wait, and a negative timeout
// would wait without end.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Takes any dotted IPv4 address, not just loopback ones; host names are not resolved.
sockaddr_in loopbackAddress(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

Where where() { return Where::Linux; }

bool elevated() { return ::geteuid() == 0; }

// Without O_CREAT a missing file gives false instead of being created, and without O_TRUNC the
// content stays. O_NONBLOCK keeps a pipe with no reader from hanging the open, and O_NOFOLLOW
// refuses a symbolic link as the last path part.
bool canOpenForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Self-assignment must not close the descriptor it keeps. Otherwise the old one is closed first
  // and the source set to -1, so that one object alone closes the new one.
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (valid()) ::close(static_cast<int>(handle_));
}

Connected connectTo(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  Connected result;
  // Non-blocking, so that connect returns at once and the timeout, not the system's own limit,
  // bounds the wait.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto address = loopbackAddress(ip, port);
  int error = 0;
  if (::connect(static_cast<int>(s.handle()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      socklen_t size = sizeof error;
      // Readiness alone does not mean success: SO_ERROR holds the outcome, 0 when connected or for
      // instance ECONNREFUSED. getsockopt overwrites error before the conditional reads it; a wait
      // that runs out gives ETIMEDOUT.
      error = waitFor(static_cast<int>(s.handle()), POLLOUT, timeout) &&
                      ::getsockopt(static_cast<int>(s.handle()), SOL_SOCKET, SO_ERROR, &error, &size) == 0
                  ? error
                  : ETIMEDOUT;
    }
  }
  if (error == 0) {
    ::fcntl(static_cast<int>(s.handle()), F_SETFL, 0);  // blocking again
    result.outcome = Connected::Outcome::Connected;
    result.socket = std::move(s);
    return result;
  }
  // Only a permission error counts as Blocked; a refused port or a timeout is Failed.
  result.outcome = error == EACCES || error == EPERM ? Connected::Outcome::Blocked : Connected::Outcome::Failed;
  result.detail = std::strerror(error);
  return result;
}

native::Result<Socket> listenLoopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopbackAddress("127.0.0.1", port);
  if (::bind(static_cast<int>(s.handle()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(static_cast<int>(s.handle()), 16) != 0) {
    // The message is built from errno before the destructor of s closes the descriptor.
    return native::fail("listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return s;
}

// Gives the port the system chose when listenLoopback() was asked for port 0; if the query fails,
// the zeroed address yields 0.
std::uint16_t localPort(const Socket& socket) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(static_cast<int>(socket.handle()), reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

std::optional<Socket> accept(const Socket& listener, std::chrono::milliseconds timeout) {
  if (!waitFor(static_cast<int>(listener.handle()), POLLIN, timeout)) return std::nullopt;
  int fd = ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Socket(fd);
}

bool sendAll(const Socket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // send may take only part: of 10 bytes it may accept 4, and the loop goes on with the other 6.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t put = ::send(static_cast<int>(socket.handle()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

std::optional<std::size_t> receive(const Socket& socket, std::span<std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (!waitFor(static_cast<int>(socket.handle()), POLLIN, timeout)) return std::nullopt;
  // A single recv, so fewer bytes than the span holds may come back; a caller that needs more
  // calls again.
  ssize_t got = ::recv(static_cast<int>(socket.handle()), bytes.data(), bytes.size(), 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace client::probe
