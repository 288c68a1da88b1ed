// build/bin/broker as a process at the end of a connection: what one side sent before it ended reaches
// the other side whole, a failure reply reaches its client before a clean end, never a reset, a cut
// transfer reads as cut, and the lingering close is bounded by its time alone and holds no slot.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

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

// An upstream that accepts the broker's authentication and every CONNECT, and then runs `then`.
brokertest::ScriptedUpstream::Script connected(std::function<void(Peer&)> then) {
  return [then = std::move(then)](Peer& p) {
    brokertest::acceptAuthentication(p);
    if (brokertest::readConnectRequest(p).size() < 10) return;  // the broker's start-up proof
    p.write(hex("05 00 00 01 7f 00 00 01 00 50"));
    then(p);
  };
}

// Reads and drops whatever comes until the end of the stream or a quiet `quiet`.
void drain(Peer& p, std::chrono::milliseconds quiet = 5s) {
  while (!p.read(64 * 1024, quiet).empty()) {
  }
}

// Closes a socket with a reset.
void resetClose(brokertest::Fd& fd) {
  linger abortive{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  fd.reset();
}

// Two busy threads beside the test for its duration, as a loaded machine has them.
class BusyLoops {
 public:
  BusyLoops() {
    for (auto& t : threads_) {
      t = std::thread([this] {
        while (!stop_) {
        }
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread threads_[2];
};

// The upstream sends a large answer and ends its sending side while the client is still uploading (the
// upstream reads the upload only after its end), and the client reads late: every byte arrives, then a
// clean end. The client uploads in paced chunks, or without pause as a browser uploading a large file
// does when its server answers early.
TEST(BrokerRelayTest, AnswerEndedWhileTheClientUploadsArrivesWhole) {
  const Bytes answer = pattern(4'000'000);
  brokertest::ScriptedUpstream upstream(connected([&](Peer& p) {
    p.write(answer);
    shutdown(p.fd(), SHUT_WR);
    drain(p);
  }));
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());

  struct Row {
    std::chrono::milliseconds readDelay;
    std::chrono::milliseconds uploadPause;
  };
  const Row rows[] = {{0ms, 2ms}, {0ms, 2ms}, {0ms, 2ms}, {300ms, 2ms}, {800ms, 2ms}, {500ms, 0ms}, {1500ms, 0ms}};
  for (auto [delay, pause] : rows) {
    auto client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
    std::atomic<bool> stop{false};
    std::thread uploader([&, pause] {
      const Bytes chunk(16 * 1024, 'u');
      while (!stop) {
        pollfd p{client.get(), POLLOUT, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (send(client.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
        if (pause > 0ms) std::this_thread::sleep_for(pause);
      }
    });
    std::this_thread::sleep_for(delay);
    auto got = brokertest::readBytes(client.get(), answer.size() + 1, 10s);
    stop = true;
    uploader.join();
    const auto row = "read after " + std::to_string(delay.count()) + " ms, upload pause " +
                     std::to_string(pause.count()) + " ms";
    EXPECT_EQ(got.size(), answer.size()) << row;
    EXPECT_TRUE(got == answer) << row;
  }
}

// Clients that read their answer to the end, then upload for longer than the lingering close lasts and
// stay open, on a loaded machine: the broker closes every one of them soon after the 2 s bound, whether
// its deadline fell while a read was waiting or while a completed one was on its way.
TEST(BrokerRelayTest, LingeringCloseEndsAtItsBoundUnderAnUpload) {
  const Bytes answer = pattern(100'000);
  brokertest::ScriptedUpstream upstream(connected([&](Peer& p) {
    p.write(answer);
    shutdown(p.fd(), SHUT_WR);
    drain(p, 10s);
  }));
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  BusyLoops load;
  constexpr int kClients = 40;
  std::vector<std::optional<long>> closedAfter(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto client = brokertest::connectTo(broker.port());
      if (!brokertest::socksConnect(client.get(), 80)) return;
      if (brokertest::readBytes(client.get(), answer.size() + 1, 10s) != answer) return;
      const auto ended = Clock::now();
      // About 5 MB over 2.6 s: 8 KiB every 4 ms. A failed send means the broker has closed.
      const Bytes chunk(8 * 1024, 'u');
      for (int k = 0; k < 650; ++k) {
        if (send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(4ms);
      }
      if (brokertest::closedWithin(client.get(), 12s)) {
        closedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(closedAfter[i]) << "client " << i << " still open 12 s after its upload";
    EXPECT_LT(*closedAfter[i], 6000) << "client " << i;
  }
}

// The broker's end of a client connection once the handling is over: the slot is free for a new
// client at once, while the old peer still lingers. Each row fills all 128 slots with connections whose
// peer has got its end of stream and then stays open and silent.
TEST(BrokerRelayTest, LingeringConnectionsHoldNoSlot) {
  std::atomic<bool> release{false};
  brokertest::ScriptedUpstream upstream(connected([&](Peer& p) {
    // Ends its stream, and then ignores the broker's end of stream until the row is over.
    shutdown(p.fd(), SHUT_WR);
    while (!release) std::this_thread::sleep_for(10ms);
  }));
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  struct Row {
    const char* name;
    // Brings one client connection to its end; the client keeps it open.
    std::function<bool(int fd)> end;
  };
  const Row rows[] = {
      {"failure reply",
       [](int fd) {
         return brokertest::sendBytes(fd, hex("05 01 00 05 02 00 01 7f 00 00 01 00 50")) &&
                brokertest::readBytes(fd, 12).size() == 12 && brokertest::closedWithin(fd, 5s);
       }},
      {"relay ended by the upstream",
       [](int fd) { return brokertest::socksConnect(fd, 80) && brokertest::closedWithin(fd, 5s); }},
  };
  for (const auto& row : rows) {
    release = false;
    std::vector<brokertest::Fd> held;
    for (int i = 0; i < 128; ++i) {
      held.push_back(brokertest::connectTo(broker.port()));
      ASSERT_TRUE(row.end(held.back().get())) << row.name << ", client " << i;
    }
    auto fresh = brokertest::connectTo(broker.port());
    EXPECT_TRUE(brokertest::socksConnect(fresh.get(), 80)) << row.name;
    release = true;
  }
}

// A client that ends its sending side gets its end of stream at once, although the upstream ignores
// the broker's end of stream and lingers.
TEST(BrokerRelayTest, ClientThatEndsGetsItsEndWithoutWaitingForTheOtherLinger) {
  brokertest::ScriptedUpstream upstream(connected([](Peer&) { std::this_thread::sleep_for(4s); }));
  brokertest::BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  auto client = brokertest::connectTo(broker.port());
  ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
  ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
  auto after = brokertest::msUntilClosed(client.get(), 5s);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 1000);
}

// How each side sees the end of the other: a clean end stays a clean end, and a connection that fails
// (here: reset) mid-transfer reaches the other side as a reset after every byte it had sent.
TEST(BrokerRelayTest, EachSideSeesHowTheOtherEnded) {
  const Bytes data = pattern(1 << 20);
  struct Row {
    const char* name;
    bool upstreamEnds;  // else the client ends
    bool abortive;
    const char* seen;
  };
  const Row rows[] = {
      {"upstream ends cleanly", true, false, "end"},
      {"upstream resets", true, true, "reset"},
      {"client ends cleanly", false, false, "end"},
      {"client resets", false, true, "reset"},
  };
  for (const auto& row : rows) {
    std::atomic<bool> done{false};
    std::atomic<bool> allRead{false};  // the side that does not end has read everything sent to it
    auto waitAllRead = [&] {
      for (int i = 0; i < 1000 && !allRead; ++i) std::this_thread::sleep_for(10ms);
    };
    std::string seenByUpstream;
    brokertest::ScriptedUpstream upstream(connected([&](Peer& p) {
      if (row.upstreamEnds) {
        p.write(data);
        waitAllRead();
        if (row.abortive) {
          sockaddr unspecified{};
          unspecified.sa_family = AF_UNSPEC;
          connect(p.fd(), &unspecified, sizeof unspecified);  // disconnects with a reset
        } else {
          shutdown(p.fd(), SHUT_WR);
        }
        drain(p);
      } else {
        auto got = p.read(data.size(), 10s);
        allRead = true;
        seenByUpstream = got == data ? howItEnds(p.fd()) : "short: " + std::to_string(got.size());
      }
      done = true;
    }));
    brokertest::BrokerProcess broker(upstream.port());
    ASSERT_TRUE(broker.ready()) << row.name;
    auto client = brokertest::connectTo(broker.port());
    ASSERT_TRUE(brokertest::socksConnect(client.get(), 80)) << row.name;
    if (row.upstreamEnds) {
      auto got = brokertest::readBytes(client.get(), data.size(), 10s);
      allRead = true;
      EXPECT_TRUE(got == data) << row.name << ": " << got.size() << " bytes";
      EXPECT_EQ(howItEnds(client.get()), row.seen) << row.name;
    } else {
      ASSERT_TRUE(brokertest::sendBytes(client.get(), data)) << row.name;
      waitAllRead();
      if (row.abortive) {
        resetClose(client);
      } else {
        shutdown(client.get(), SHUT_WR);
      }
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(seenByUpstream, row.seen) << row.name;
    }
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
