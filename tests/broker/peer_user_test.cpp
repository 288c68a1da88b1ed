// build/bin/broker serves only its own user: a connection from a process of another user (a child that
// drops to nobody; the tests run as root) is closed without a byte of reply and without touching the
// upstream, while the broker's own user is served before and after it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using brokertest::BrokerProcess;
using brokertest::hex;

constexpr uid_t kNobody = 65534;

// How the connection of another user's process went, as its exit status says.
enum Outcome { ClosedUnanswered = 0, Answered = 1, LeftOpen = 2, SetupFailed = 3 };

// Forks a child that runs as nobody, connects to the port, writes a greeting and waits up to 10 s for
// the end of the connection. Only system calls after the fork.
int connectAsNobody(std::uint16_t port) {
  const pid_t child = ::fork();
  if (child < 0) return SetupFailed;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(SetupFailed);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(SetupFailed);
    const unsigned char greeting[] = {0x05, 0x01, 0x00};
    // A write that finds the connection already gone is as good as its end.
    (void)::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(LeftOpen);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n > 0 ? Answered : n == 0 || errno == ECONNRESET ? ClosedUnanswered : SetupFailed);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return SetupFailed;
  return WEXITSTATUS(status);
}

void servedAsOwnUser(std::uint16_t brokerPort, std::uint16_t targetPort) {
  auto fd = brokertest::connectTo(brokerPort);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(brokertest::socksConnect(fd.get(), targetPort));
  ASSERT_TRUE(brokertest::sendBytes(fd.get(), "ping"));
  EXPECT_EQ(brokertest::readBytes(fd.get(), 4), "ping");
}

TEST(BrokerPeerUser, AnotherUserIsClosedUnansweredAndTheOwnUserServed) {
  if (::geteuid() == kNobody || ::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as nobody";
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  servedAsOwnUser(broker.port(), target.port());
  EXPECT_EQ(connectAsNobody(broker.port()), ClosedUnanswered);
  EXPECT_EQ(connectAsNobody(broker.port()), ClosedUnanswered);
  servedAsOwnUser(broker.port(), target.port());
  // The refusals printed nothing: the next line is the answer to a command.
  broker.child().write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.child().readLine(10s), brokertest::kHealthOkLine);
}

TEST(BrokerPeerUser, RefusalLeavesTheUpstreamUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as nobody";
  brokertest::ScriptedUpstream upstream([](brokertest::Peer& peer) { brokertest::acceptAuthentication(peer); });
  BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  const int atStart = upstream.accepted();  // the start-up check
  EXPECT_EQ(connectAsNobody(broker.port()), ClosedUnanswered);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(upstream.accepted(), atStart);
}

}  // namespace
