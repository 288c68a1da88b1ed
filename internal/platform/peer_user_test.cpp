// The peer's user on Linux, against real loopback connections: this process's own, one from a child
// that runs as another user, and one whose peer is gone before it is looked at.
#include "platform/peer_user.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/loopback_testing.h"

namespace {

using platform::UniqueFd;

constexpr uid_t kNobody = 65534;

using Listener = platform::testing::LoopbackListener;

TEST(PeerUser, OwnConnectionIsOwnUser) {
  Listener listener;
  ASSERT_TRUE(listener.fd);
  auto client = listener.connect();
  ASSERT_TRUE(client);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  auto own = platform::peerIsOwnUser(accepted.get());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(*own);
}

TEST(PeerUser, ConnectionOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as nobody";
  Listener listener;
  ASSERT_TRUE(listener.fd);
  int connected[2], done[2];
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork: drop to nobody, connect, say so, hold on until told.
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&listener.addr), sizeof listener.addr) != 0) ::_exit(3);
    char byte = 1;
    if (::write(connected[1], &byte, 1) != 1) ::_exit(4);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(connected[1]);
  ::close(done[0]);
  UniqueFd doneWrite(done[1]);
  UniqueFd connectedRead(connected[0]);
  char byte = 0;
  ASSERT_EQ(::read(connectedRead.get(), &byte, 1), 1);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  auto own = platform::peerIsOwnUser(accepted.get());
  doneWrite.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_FALSE(*own);
}

TEST(PeerUser, PeerGoneBeforeTheLookUp) {
  // A socket that its process has closed is owned by no one, which the kernel reports as root: with the
  // tests running as root, only the missing owner keeps it from passing.
  Listener listener;
  ASSERT_TRUE(listener.fd);
  auto client = listener.connect();
  ASSERT_TRUE(client);
  client.reset();
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  auto own = platform::peerIsOwnUser(accepted.get());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "peer lookup: the peer's socket is held by no process");
}

TEST(PeerUser, NotAConnection) {
  Listener listener;
  ASSERT_TRUE(listener.fd);
  EXPECT_FALSE(platform::peerIsOwnUser(listener.fd.get()));
  UniqueFd unix(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_FALSE(platform::peerIsOwnUser(unix.get()));
}

// The ends of an accepted connection as the accepting side knows them.
platform::ConnectionEnds endsOf(int accepted) {
  sockaddr_in local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLen);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  platform::ConnectionEnds ends;
  std::memcpy(ends.localAddress.data(), &local.sin_addr, 4);
  std::memcpy(ends.peerAddress.data(), &peer.sin_addr, 4);
  ends.localPort = ntohs(local.sin_port);
  ends.peerPort = ntohs(peer.sin_port);
  return ends;
}

TEST(PeerUser, ManyLookUpsOnOneThread) {
  // A one-off lookup opens and closes its own diagnostics socket; a kept check uses one for every
  // lookup. Either way a lookup that fails (no socket has those ends) leaves nothing behind that a
  // later lookup would take for its own reply.
  platform::PeerUserCheck check;
  Listener listener;
  ASSERT_TRUE(listener.fd);
  for (int i = 0; i < 50; ++i) {
    auto client = listener.connect();
    auto accepted = listener.accept();
    ASSERT_TRUE(client && accepted);
    const auto ends = endsOf(accepted.get());
    auto oneOff = platform::peerIsOwnUser(accepted.get());
    ASSERT_TRUE(oneOff && *oneOff) << i;
    EXPECT_FALSE(platform::peerIsOwnUser(listener.fd.get())) << i;
    auto own = check.isOwnUser(accepted.get(), ends);
    ASSERT_TRUE(own && *own) << i;
    auto asked = check.isOwnUser(accepted.get());
    ASSERT_TRUE(asked && *asked) << i;
    auto nobodys = ends;
    nobodys.peerPort = static_cast<std::uint16_t>(ends.peerPort ^ 1);
    EXPECT_FALSE(check.isOwnUser(accepted.get(), nobodys)) << i;
    EXPECT_FALSE(check.isOwnUser(listener.fd.get())) << i;
  }
}

}  // namespace
