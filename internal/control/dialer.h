#pragma once
// The pinned dialer: the only way the HTTP client opens a connection.
#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>

namespace control {

class PinnedDialer {
 public:
  // Whether the dialer makes the TCP connection itself. On Linux it does, and waits for it at most
  // `connectLimit`. On Windows libcurl connects the socket: the libcurl it links connects a socket
  // again even when it was handed over connected, which Winsock refuses (Linux completes it). There
  // the dialer watches the socket from libcurl's progress callback, which libcurl calls at least once
  // a second while it connects, and ends the transfer when the socket is still not connected after
  // `connectLimit`. Either way what follows the TCP connection (the TLS handshake included) is the
  // transfer's, under the transfer's own time limit.
#ifdef _WIN32
  static constexpr bool connectsItself = false;
#else
  static constexpr bool connectsItself = true;
#endif

  // Every connection must go to `ipv4` (dotted text) at `port`, over TCP and IPv4.
  PinnedDialer(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds connectLimit);

  // True when a socket of this family, type and protocol to this address is the pinned one.
  bool permits(int family, int socktype, int protocol, const sockaddr* address, socklen_t length) const;
  // True once a connection was refused ("destination denied").
  bool denied() const { return denied_; }
  // True when the dialer ended the transfer because the TCP connection was not made in time.
  bool overdue() const { return overdue_; }

  // Installs the dialer on a libcurl handle; the dialer must outlive the transfer.
  void install(CURL* easy);

 private:
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int alreadyConnected(void* self, curl_socket_t socket, curlsocktype purpose);
  static int watch(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  sockaddr_in target_{};
  std::chrono::milliseconds connectLimit_;
  bool denied_ = false;
  bool overdue_ = false;
  // The socket being connected by libcurl and when it was opened; connected_ once it was seen so.
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point opened_;
  bool connected_ = false;
};

}  // namespace control
