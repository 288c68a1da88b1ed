// The peer's user on Windows, as far as Wine models the TCP table and process tokens: the row of a
// connection of this process is found (Windows names this process as its owner, Wine names none and the
// check is skipped there); a suspended child of this process runs as this user; a process that cannot be opened and
// a connection that is not in the table are errors, which the broker counts as another user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/peer_user.h"
#include "platform/peer_user_windows.h"
#include "platform/winapi_windows.h"

namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok) ::WSACleanup();
  }
  bool ok = false;
};

struct Socket {
  SOCKET s = INVALID_SOCKET;
  explicit Socket(SOCKET v) : s(v) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

sockaddr_in nameOf(SOCKET s, bool peer) {
  sockaddr_in a{};
  int len = sizeof a;
  if (peer) {
    ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return a;
}

// A loopback connection of this process: the listener, the client's end and the accepted end.
struct Pair {
  Socket listener{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  Socket client{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  Socket accepted{INVALID_SOCKET};

  Pair() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.s, 4) != 0) return;
    a = nameOf(listener.s, false);
    if (::connect(client.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    accepted.s = ::accept(listener.s, nullptr, nullptr);
  }
};


TEST(PeerUserWindows, OwnConnectionIsFoundAsThisProcessAndServed) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok);
  Pair pair;
  ASSERT_NE(pair.accepted.s, INVALID_SOCKET);
  // The client's end is the row whose local end is the accepted socket's peer.
  auto pid = platform::tcpOwnerProcess(nameOf(pair.accepted.s, true), nameOf(pair.accepted.s, false));
  ASSERT_TRUE(pid) << pid.error().text();
  auto own = platform::peerIsOwnUser(static_cast<platform::SocketHandle>(pair.accepted.s));
  if (platform::underWine()) {
    // Wine names no owner; the broker skips the check there, where every process is one user.
    EXPECT_EQ(*pid, 0u);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_TRUE(*own);
    return;
  }
  EXPECT_EQ(*pid, ::GetCurrentProcessId());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(*own);
}

TEST(PeerUserWindows, ConnectionNotInTheTable) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ok);
  Pair pair;
  ASSERT_NE(pair.accepted.s, INVALID_SOCKET);
  // The listener's address with the client's port swapped in names no connection.
  sockaddr_in nowhere = nameOf(pair.accepted.s, true);
  nowhere.sin_port = htons(static_cast<u_short>(ntohs(nowhere.sin_port) ^ 0x4000));
  auto pid = platform::tcpOwnerProcess(nowhere, nameOf(pair.accepted.s, false));
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text(), "peer lookup: no such connection");
  // A listener has no peer.
  EXPECT_FALSE(platform::peerIsOwnUser(static_cast<platform::SocketHandle>(pair.listener.s)));
}

TEST(PeerUserWindows, ProcessesOfThisUser) {
  auto self = platform::processIsOwnUser(::GetCurrentProcessId());
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(*self);
  // A child that never runs: it exists, with this user's token, until it is ended.
  wchar_t path[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  std::wstring line = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  auto child = platform::processIsOwnUser(pi.dwProcessId);
  ::TerminateProcess(pi.hProcess, 0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE(*child);
}

TEST(PeerUserWindows, ProcessThatCannotBeQueriedIsAnError) {
  // The idle process (0) cannot be opened; a process id that no process has, neither.
  for (DWORD pid : {DWORD{0}, DWORD{0xFFFFFFF0}}) {
    auto user = platform::processIsOwnUser(pid);
    EXPECT_FALSE(user) << pid;
  }
}

}  // namespace
