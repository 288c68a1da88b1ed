// build/bin/broker as a process at the end of a connection: what one side sent before it ended reaches
// the other side whole, and a failure reply reaches its client before a clean end, never a reset.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using brokertest::Bytes;
using brokertest::hex;
using brokertest::Peer;
using Clock = std::chrono::steady_clock;

// "end" when the peer ended its side cleanly, "reset" when it reset the connection, "bytes" when more
// data came, "timeout" when nothing happened within the timeout.
std::string howItEnds(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "timeout";
  char byte;
  ssize_t got = recv(fd, &byte, 1, 0);
  if (got == 0) return "end";
  if (got > 0) return "bytes";
  return errno == ECONNRESET ? "reset" : "error";
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
  return bytes;
}

// The upstream sends a large answer and ends its sending side while the client is still uploading (the
// upstream reads the upload only after its end), and the client reads late: every byte arrives, then a
// clean end.
TEST(BrokerRelayTest, AnswerEndedWhileTheClientUploadsArrivesWhole) {
  const Bytes answer = pattern(4'000'000);
  brokertest::ScriptedUpstream upstream([&](Peer& p) {
    brokertest::acceptAuthentication(p);
    if (brokertest::readConnectRequest(p).size() < 10) return;  // the broker's start-up proof
    p.write(hex("05 00 00 01 7f 00 00 01 00 50") + answer);
    shutdown(p.fd(), SHUT_WR);
    while (!p.read(64 * 1024, 5s).empty()) {
    }
  });
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());

  const std::chrono::milliseconds readDelays[] = {0ms, 0ms, 0ms, 300ms, 800ms};
  for (auto delay : readDelays) {
    auto client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
    std::atomic<bool> stop{false};
    std::thread uploader([&] {
      const Bytes chunk(16 * 1024, 'u');
      while (!stop) {
        (void)send(client.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(delay);
    auto got = brokertest::readBytes(client.get(), answer.size() + 1, 10s);
    stop = true;
    uploader.join();
    EXPECT_EQ(got.size(), answer.size()) << "read after " << delay.count() << " ms";
    EXPECT_TRUE(got == answer) << "read after " << delay.count() << " ms";
  }
}

// An urgent byte (MSG_OOB) amid relayed bytes, from the client and from the upstream: the bytes after
// it arrive, and the relay goes on.
TEST(BrokerRelayTest, UrgentByteDoesNotStopARelayEitherWay) {
  std::atomic<bool> upstreamGotAll{false};
  brokertest::ScriptedUpstream upstream([&](Peer& p) {
    brokertest::acceptAuthentication(p);
    if (brokertest::readConnectRequest(p).size() < 10) return;
    p.write(hex("05 00 00 01 7f 00 00 01 00 50"));
    if (p.read(6, 3s) != "abcdef") return;
    upstreamGotAll = true;
    p.write("abc");
    std::this_thread::sleep_for(50ms);
    (void)send(p.fd(), "!", 1, MSG_OOB);
    std::this_thread::sleep_for(50ms);
    p.write("def");
    if (p.read(4, 3s) == "ping") p.write("pong");
    p.waitClosed(3s);
  });
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  auto client = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
  ASSERT_TRUE(brokertest::sendBytes(client.get(), "abc"));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(send(client.get(), "!", 1, MSG_OOB), 1);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(brokertest::sendBytes(client.get(), "def"));
  EXPECT_EQ(brokertest::readBytes(client.get(), 6, 3s), "abcdef");
  EXPECT_TRUE(upstreamGotAll);
  ASSERT_TRUE(brokertest::sendBytes(client.get(), "ping"));
  EXPECT_EQ(brokertest::readBytes(client.get(), 4, 3s), "pong");
}

// A client that sends more than the broker reads before a failure reply gets the reply and then a clean
// end of stream, not a reset that may throw the reply away before it is read.
TEST(BrokerRelayTest, FailureRepliesEndCleanlyAfterUnreadInput) {
  brokertest::Microsocks upstream;
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  const Bytes extra(2000, 'x');
  struct Row {
    const char* name;
    Bytes sent;
    Bytes replyStart;
    std::size_t replySize;
  };
  const Row rows[] = {
      {"no acceptable method", hex("05 01 02") + extra, hex("05 ff"), 2},
      {"command not supported", hex("05 01 00 05 02 00 01 7f 00 00 01 00 50") + extra,
       hex("05 00 05 07 00 01 00 00 00 00 00 00"), 12},
      {"destination refused", hex("05 01 00") + brokertest::connectRequestIPv4(testsupport::freePort()) + extra,
       hex("05 00 05"), 12},
  };
  for (const auto& row : rows) {
    auto client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::sendBytes(client.get(), row.sent)) << row.name;
    std::this_thread::sleep_for(200ms);  // the reply and the end, if any, are there before it is read
    auto reply = brokertest::readBytes(client.get(), row.replySize);
    EXPECT_EQ(reply.size(), row.replySize) << row.name;
    EXPECT_TRUE(reply.starts_with(row.replyStart)) << row.name;
    EXPECT_EQ(howItEnds(client.get()), "end") << row.name;
  }
}

}  // namespace
