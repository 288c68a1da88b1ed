#include "control/dialer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

namespace control {

PinnedDialer::PinnedDialer(const std::string& ipv4, std::uint16_t port) {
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

curl_socket_t PinnedDialer::open(void* self, curlsocktype purpose, curl_sockaddr* a) {
  auto* dialer = static_cast<PinnedDialer*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN ||
      !dialer->permits(a->family, a->socktype, a->protocol, &a->addr, a->addrlen)) {
    dialer->denied_ = true;
    return CURL_SOCKET_BAD;
  }
#ifdef _WIN32
  return ::WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#endif
}

void PinnedDialer::install(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &PinnedDialer::open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
}

}  // namespace control
