// The first-run check's system facts and sockets on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/winapi_windows.h"
#include "probe.h"

namespace client::probe {

namespace {

SOCKET raw(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string socketError(int code) { return platform::systemMessage(static_cast<DWORD>(code)) + " (" + std::to_string(code) + ")"; }

sockaddr_in addressOf(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

bool readable(const Socket& s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

}  // namespace

Where where() { return platform::underWine() ? Where::Wine : Where::Windows; }

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool yes = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
  ::CloseHandle(token);
  return yes;
}

bool canOpenForWriting(const std::string& path) {
  HANDLE h = ::CreateFileW(platform::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (valid()) ::closesocket(raw(*this));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (valid()) ::closesocket(raw(*this));
}

Connected connectTo(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  startWinsock();
  Connected result;
  Socket s(static_cast<std::intptr_t>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  u_long nonBlocking = 1;
  ::ioctlsocket(raw(s), FIONBIO, &nonBlocking);
  auto address = addressOf(ip, port);
  int error = 0;
  if (::connect(raw(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      // A refused or blocked connection shows as an exception condition, a made one as writable.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(raw(s), &writable);
      FD_SET(raw(s), &failed);
      timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
      int ready = ::select(0, nullptr, &writable, &failed, &limit);
      int size = sizeof error;
      error = 0;
      if (ready <= 0) {
        error = WSAETIMEDOUT;
      } else if (FD_ISSET(raw(s), &failed)) {
        ::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error == 0) error = WSAECONNREFUSED;
      }
    }
  }
  if (error == 0) {
    nonBlocking = 0;
    ::ioctlsocket(raw(s), FIONBIO, &nonBlocking);
    result.outcome = Connected::Outcome::Connected;
    result.socket = std::move(s);
    return result;
  }
  // A block filter at the connection-authorization layer fails the connection with WSAEACCES.
  result.outcome = error == WSAEACCES ? Connected::Outcome::Blocked : Connected::Outcome::Failed;
  result.detail = socketError(error);
  return result;
}

native::Result<Socket> listenLoopback(std::uint16_t port) {
  startWinsock();
  Socket s(static_cast<std::intptr_t>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  BOOL exclusive = TRUE;
  ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  auto address = addressOf("127.0.0.1", port);
  if (::bind(raw(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(raw(s), 16) != 0) {
    return native::fail("listen on 127.0.0.1:" + std::to_string(port) + ": " + socketError(::WSAGetLastError()));
  }
  return s;
}

std::uint16_t localPort(const Socket& socket) {
  sockaddr_in a{};
  int size = sizeof a;
  ::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

std::optional<Socket> accept(const Socket& listener, std::chrono::milliseconds timeout) {
  if (!readable(listener, timeout)) return std::nullopt;
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  return Socket(static_cast<std::intptr_t>(s));
}

bool sendAll(const Socket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    int put = ::send(raw(socket), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

std::optional<std::size_t> receive(const Socket& socket, std::span<std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (!readable(socket, timeout)) return std::nullopt;
  int got = ::recv(raw(socket), reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace client::probe
