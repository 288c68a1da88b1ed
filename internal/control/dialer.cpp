#include "control/dialer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace control {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
curl_socket_t newSocket(const curl_sockaddr& a) {
  return ::WSASocketW(a.family, a.socktype, a.protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// True once the TCP connection is established: only then does the socket have a peer.
bool established(curl_socket_t s) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}
#else
curl_socket_t newSocket(const curl_sockaddr& a) {
  return ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
}

bool connectStarted(curl_socket_t s, const curl_sockaddr& a) {
  return ::connect(s, &a.addr, a.addrlen) == 0 || errno == EINPROGRESS;
}

bool settled(curl_socket_t s, Clock::duration left) {
  for (auto until = Clock::now() + left;;) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ms <= 0) return false;
    pollfd p{s, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The connection's outcome once settled: true when it is established.
bool established(curl_socket_t s) {
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Makes the TCP connection within `limit`; closes the socket and gives a bad one when it is refused
// or not made in time.
curl_socket_t connected(curl_socket_t s, const curl_sockaddr& a, std::chrono::milliseconds limit) {
  if (!connectStarted(s, a) || !settled(s, limit) || !established(s)) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}
#endif

}  // namespace

PinnedDialer::PinnedDialer(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds connectLimit)
    : connectLimit_(connectLimit) {
  target_.sin_family = AF_INET;
  target_.sin_port = htons(port);
  inet_pton(AF_INET, ipv4.c_str(), &target_.sin_addr);
}

bool PinnedDialer::permits(int family, int socktype, int protocol, const sockaddr* address,
                           socklen_t length) const {
  if (family != AF_INET || socktype != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP)) return false;
  if (address == nullptr || address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return in->sin_port == target_.sin_port && in->sin_addr.s_addr == target_.sin_addr.s_addr;
}

// Opens the socket and, where the dialer connects itself, makes the TCP connection within the connect
// limit; libcurl then takes it as connected (see `alreadyConnected`). A connection that is refused or
// not made in time is a bad socket, which libcurl reports as a failure to connect. Where libcurl
// connects, the socket is remembered for `watch`.
curl_socket_t PinnedDialer::open(void* self, curlsocktype purpose, curl_sockaddr* a) {
  auto* dialer = static_cast<PinnedDialer*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN ||
      !dialer->permits(a->family, a->socktype, a->protocol, &a->addr, a->addrlen)) {
    dialer->denied_ = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t s = newSocket(*a);
#ifdef _WIN32
  dialer->socket_ = s;
  dialer->opened_ = Clock::now();
  dialer->connected_ = false;
  return s;
#else
  return s == CURL_SOCKET_BAD ? s : connected(s, *a, dialer->connectLimit_);
#endif
}

int PinnedDialer::alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// libcurl's progress callback where libcurl connects: a non-zero answer ends the transfer.
int PinnedDialer::watch([[maybe_unused]] void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
#ifdef _WIN32
  auto* dialer = static_cast<PinnedDialer*>(self);
  if (dialer->socket_ == CURL_SOCKET_BAD || dialer->connected_) return 0;
  if (established(dialer->socket_)) {
    dialer->connected_ = true;
    return 0;
  }
  dialer->overdue_ = Clock::now() - dialer->opened_ >= dialer->connectLimit_;
  return dialer->overdue_ ? 1 : 0;
#else
  return 0;
#endif
}

void PinnedDialer::install(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &PinnedDialer::open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  if (connectsItself) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &PinnedDialer::alreadyConnected);
  } else {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &PinnedDialer::watch);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
}

}  // namespace control
