/*
 * Drives a real server over loopback TCP and checks what a SOCKS5 client, the upstream proxy and
 * the owner's failure callback each see. In most tests a scripted or real upstream starts first,
 * then a server on its own thread is pointed at that upstream's port, and raw client sockets send
 * handshake bytes and compare the answers byte for byte. Failures travel from the server thread to
 * the test thread through a locked queue. Upstream threads write into variables of the test, so
 * those variables are declared before the upstream and outlive it.
 */
#include "tunnel/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "fixtures.h"
#include "tunnel/address.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using brokertest::Bytes;
using brokertest::closedWithin;
using brokertest::connectTo;
using brokertest::Fd;
using brokertest::hex;
using brokertest::Peer;
using brokertest::readBytes;
using brokertest::ScriptedUpstream;
using brokertest::sendBytes;
using Clock = std::chrono::steady_clock;

// The handshake bound of 500 ms stays below the client deadline of 600 ms, so an upstream that
// goes silent can be reported as an authentication timeout before the client's own deadline ends
// the connection. The linger time keeps its default of 2 s.
const ServerTiming kShort{.client = 600ms, .auth = {.dial = 500ms, .handshake = 500ms}};

// A server running on its own thread, with the failures it reported.
class RunningServer {
 public:
  explicit RunningServer(std::uint16_t upstreamPort, ServerTiming timing = kShort) {
    // Another process can take the port between freePort() choosing it and Listen() binding it, so
    // a failed attempt starts again with a new port and a new Server, at most five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testsupport::freePort();
      server = Server::New(Config{"127.0.0.1", upstreamPort, brokertest::kUser, brokertest::kPass, port}, timing);
      if (server->Listen()) break;
    }
    // Set before the thread starts, because the callback is then read on the server's thread
    // without a lock.
    server->OnFailure = [this](Failure f) { return record(std::move(f)); };
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~RunningServer() { stop(); }
  // May be called repeatedly: after the first join the thread is no longer joinable and the call
  // returns at once. Close() has to come before join(), since it is what makes Serve() return.
  void stop() {
    if (!thread.joinable()) return;
    server->Close();
    thread.join();
  }
  // Takes the oldest report off the queue, waiting for one if there is none yet; nullopt after the
  // timeout. Taking it also lowers failureCount(), which counts only the reports not yet taken.
  std::optional<Failure> nextFailure(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu);
    // The predicate covers both a report that arrived before the wait began and a spurious
    // wake-up.
    if (!cv.wait_for(lock, timeout, [&] { return !reported.empty(); })) return std::nullopt;
    auto f = reported.front();
    reported.erase(reported.begin());
    return f;
  }
  std::size_t failureCount() {
    std::lock_guard lock(mu);
    return reported.size();
  }

  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  // Written by the server's thread when Serve() returns, so it may be read only after stop() has
  // joined that thread.
  native::Error served;

 private:
  // Runs on the server's thread. It never suspends, so the lock is held only for the push and the
  // connection that reported goes on at once. The failure is taken by value because it has to live
  // in the coroutine's frame.
  asio::awaitable<void> record(Failure f) {
    std::lock_guard lock(mu);
    reported.push_back(std::move(f));
    cv.notify_all();
    co_return;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Failure> reported;
  std::thread thread;
};

// After the CONNECT request: success, then echo.
void answerAndEcho(Peer& p) {
  p.write(hex("05 00 00 01 7f 00 00 01 04 38"));
  for (;;) {
    auto b = p.read(1, 10s);
    // An empty read means the stream ended or nothing came for 10 s; either ends the echo, as does
    // a failed write.
    if (b.empty() || !p.write(b)) return;
  }
}

// The upstream side of a good relay: authentication, CONNECT answered with success, then echo.
void relayingUpstream(Peer& p) {
  brokertest::acceptAuthentication(p);
  // Fewer than four bytes is not even the fixed head of a request (version, command, reserved
  // byte, address type), so nothing is answered.
  if (brokertest::readConnectRequest(p).size() < 4) return;
  answerAndEcho(p);
}

// An upstream that authenticates, keeps the CONNECT request it reads, then answers with the script.
class RecordingUpstream {
 public:
  explicit RecordingUpstream(std::function<void(Peer&)> answer)
      : upstream_([this, answer = std::move(answer)](Peer& p) {
          brokertest::acceptAuthentication(p);
          auto got = brokertest::readConnectRequest(p);
          {
            std::lock_guard lock(mu_);
            // Stored before the answer is sent, so a test that has seen the answer's effect at the
            // client can call request() without waiting for the upstream's thread.
            request_ = got;
          }
          answer(p);
        }) {}
  std::uint16_t port() const { return upstream_.port(); }
  // Returns a copy made under the lock, since the upstream's thread may be writing the request.
  Bytes request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  std::mutex mu_;
  Bytes request_;
  ScriptedUpstream upstream_;  // last: its threads use the members above
};

// Code, Reason and Reply stay empty or 0. Tests compare whole Failure values, so a field the
// server fills in unexpectedly fails the comparison as well.
Failure failureOf(std::string kind, std::string stage, std::string host, std::int64_t port) {
  Failure f;
  f.Kind = std::move(kind);
  f.Stage = std::move(stage);
  f.Host = std::move(host);
  f.Port = port;
  return f;
}

TEST(DestinationTest, Table) {
  struct Row {
    const char* name;
    Bytes address;
    std::string host;
    std::int64_t port;
  };
  // Each address is the tail of a SOCKS5 request: type, address, then the port with its high byte
  // first, so 01 bb is 256 + 187 = 443. The IPv6 rows fix the text form: the longest run of zero
  // groups becomes "::", the first one when two are equally long (2001:db8:0:0:1:0:0:1 gives
  // 2001:db8::1:0:0:1), a single zero group is written out, and an IPv4-mapped address appears as
  // plain IPv4.
  const Row rows[] = {
      {"ipv4", hex("01 0a 00 00 01 00 50"), "10.0.0.1", 80},
      {"domain", hex("03 07") + "example" + hex("01 bb"), "example", 443},
      {"domain bytes unexamined", hex("03 01 ff 00 00"), "\xff", 0},
      {"ipv6 loopback", hex("04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 16"), "::1", 22},
      {"ipv6 documentation", hex("04 20 01 0d b8 00 00 00 00 00 01 00 00 00 00 00 01 ff ff"), "2001:db8::1:0:0:1",
       65535},
      {"ipv6 longest zero run", hex("04 20 01 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 01"), "2001:0:0:1::1", 1},
      {"ipv6 single zero group", hex("04 20 01 0d b8 00 00 00 01 00 01 00 01 00 01 00 01 00 01"),
       "2001:db8:0:1:1:1:1:1", 1},
      {"ipv4 mapped", hex("04 00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01 00 50"), "192.0.2.1", 80},
      {"all zero", hex("04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 50"), "::", 80},
  };
  for (const auto& row : rows) {
    Address address(row.address.begin(), row.address.end());
    auto [host, port] = destination(address);
    EXPECT_EQ(host, row.host) << row.name;
    EXPECT_EQ(port, row.port) << row.name;
  }
}

TEST(ServerTest, ListenRefusesBadConfiguration) {
  // New() accepts the configuration as it is; the refusal comes only from Listen(), before any
  // socket matters.
  auto bad = Server::New(Config{"::1", 1080, "u", "p", 1081});
  EXPECT_EQ(bad->Listen().error().text(), "invalid proxy configuration");
}

// A socket of another owner on the port, as the second server finds it.
struct PortHolder {
  Fd socket;
  std::unique_ptr<RunningServer> server;
};

// How many connections with this local port on 127.0.0.1 are in TIME_WAIT (/proc/net/tcp, state 06).
int timeWaitOn(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column titles.
  std::getline(table, line);
  int count = 0;
  char local[16];
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    if (localAddress == local && state == "06") ++count;
  }
  return count;
}

// A port whose earlier server closed its client connections first, so that they linger in TIME_WAIT.
PortHolder leftByAnEndedServer(std::uint16_t& port) {
  // Nothing is ever dialled on upstream port 1, because these clients are dropped at their
  // greeting.
  auto earlier = std::make_unique<RunningServer>(1);
  port = earlier->port;
  for (int i = 0; i < 3; ++i) {
    auto client = connectTo(port);
    sendBytes(client.get(), hex("04 01"));  // dropped by the server, which closes first
    // TCP puts the side that closes first into TIME_WAIT. Waiting here for the server's end before
    // the client's socket goes out of scope makes that the server's side, which occupies the local
    // port under test.
    closedWithin(client.get(), 2s);
  }
  earlier->stop();
  // Confirms the starting condition: with no connection in TIME_WAIT the row would pass without
  // testing anything.
  EXPECT_GT(timeWaitOn(port), 0);
  return {};
}

// Binds to port 0 so that the kernel picks a free one, then reads the choice back with
// getsockname(). The returned holder owns the descriptor, and the port stays taken for as long as
// the holder lives.
PortHolder boundSocket(std::uint16_t& port, bool listening) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (listening) listen(fd.get(), 4);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return {std::move(fd), nullptr};
}

TEST(ServerTest, ListenTakesAPortOnlyNobodyHolds) {
  struct Row {
    const char* name;
    std::function<PortHolder(std::uint16_t&)> hold;
    bool opens;
  };
  // The first three rows have a live socket on the port, and a socket that is bound without
  // listening counts too. The last has only connections left over from a server that is gone;
  // those must not keep a restarted broker off its port.
  const Row rows[] = {
      {"another server listening", [](std::uint16_t& port) {
         auto first = std::make_unique<RunningServer>(1);
         port = first->port;
         return PortHolder{Fd(), std::move(first)};
       },
       false},
      {"a listening socket", [](std::uint16_t& port) { return boundSocket(port, true); }, false},
      {"a bound socket", [](std::uint16_t& port) { return boundSocket(port, false); }, false},
      {"connections of an ended server in TIME_WAIT", leftByAnEndedServer, true},
  };
  for (const auto& row : rows) {
    std::uint16_t port = 0;
    // Has to stay alive until Listen() has been tried, as its destruction releases the port.
    auto holder = row.hold(port);
    auto server = Server::New(Config{"127.0.0.1", 1080, "u", "p", port});
    auto listened = server->Listen();
    EXPECT_EQ(listened.has_value(), row.opens) << row.name;
    if (!listened) {
      EXPECT_EQ(listened.error().text(), "local proxy port unavailable") << row.name;
    }
  }
}

TEST(ServerTest, ClientHandshakeFaultsAreDroppedWithoutReport) {
  ScriptedUpstream upstream(relayingUpstream);
  RunningServer server(upstream.port());
  struct Row {
    const char* name;
    Bytes send;
    Bytes answer;
  };
  // The cases fall into three groups. A bad version or an empty method list in the greeting gets
  // no answer; a malformed request gets only the method reply 05 00 and then the close; an
  // unsupported command is answered with code 07 from its first four bytes, without waiting for an
  // address. The row cut short is never completed, so the 600 ms client deadline ends it, well
  // within the 1500 ms read.
  const Row rows[] = {
      {"version 4 greeting", hex("04 01 00"), ""},
      {"no methods", hex("05 00"), ""},
      {"only username/password offered", hex("05 01 02"), hex("05 FF")},
      {"request version 4", hex("05 01 00 04 01 00 01 7f 00 00 01 00 50"), hex("05 00")},
      {"reserved byte set", hex("05 01 00 05 01 01 01 7f 00 00 01 00 50"), hex("05 00")},
      {"bind", hex("05 01 00 05 02 00 01"), hex("05 00 05 07 00 01 00 00 00 00 00 00")},
      {"udp associate", hex("05 02 02 00 05 03 00 01"), hex("05 00 05 07 00 01 00 00 00 00 00 00")},
      {"address type 2", hex("05 01 00 05 01 00 02 7f 00 00 01 00 50"), hex("05 00")},
      {"empty domain name", hex("05 01 00 05 01 00 03 00 00 50"), hex("05 00")},
      {"cut short in the address", hex("05 01 00 05 01 00 01 7f"), hex("05 00")},
  };
  for (const auto& row : rows) {
    auto client = connectTo(server.port);
    ASSERT_TRUE(sendBytes(client.get(), row.send)) << row.name;
    // Asks for 64 bytes, more than any expected answer, so surplus bytes from the server would
    // show up in the comparison.
    EXPECT_EQ(readBytes(client.get(), 64, 1500ms), row.answer) << row.name;
    EXPECT_TRUE(closedWithin(client.get(), 2s)) << row.name;
  }
  // The upstream is dialled only once a complete and acceptable request has been read, so none of
  // these clients may cause a connection to it.
  EXPECT_EQ(upstream.accepted(), 0);
  EXPECT_EQ(server.failureCount(), 0u);
}

TEST(ServerTest, RelaysThroughRealMicrosocksForClientsSplittingOrCoalescing) {
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  RunningServer server(upstream.port());

  auto coalesced = connectTo(server.port);
  ASSERT_TRUE(brokertest::socksConnect(coalesced.get(), target.port(), true));
  ASSERT_TRUE(sendBytes(coalesced.get(), "coalesced"));
  EXPECT_EQ(readBytes(coalesced.get(), 9), "coalesced");

  auto byteByByte = connectTo(server.port);
  // 4 bytes of greeting and 16 of request (4 + 1 + 9 + 2) at 2 ms each take about 40 ms, far below
  // the 600 ms client deadline. The greeting offers 02 before 00, and the server must still choose
  // 00.
  Bytes handshake = hex("05 02 02 00") + brokertest::connectRequestDomain("127.0.0.1", target.port());
  for (char c : handshake) {
    ASSERT_TRUE(sendBytes(byteByByte.get(), std::string(1, c)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(readBytes(byteByByte.get(), 2), hex("05 00"));
  auto reply = readBytes(byteByByte.get(), 10);
  // Only the first four bytes are fixed; the bound address and port after them are the upstream's
  // choice.
  EXPECT_EQ(reply.substr(0, 4), hex("05 00 00 01"));
  Bytes big(1 << 20, 'z');
  // The megabyte is echoed while it is still being sent, so sending and reading must run at the
  // same time. On one thread the socket buffers could fill in both directions and the send would
  // block for good.
  std::thread writer([&] { sendBytes(byteByByte.get(), big); });
  EXPECT_EQ(readBytes(byteByByte.get(), big.size(), 10s), big);
  writer.join();

  // A client that sends its first data right behind its request, before any answer, has it relayed
  // in order before anything it sends later.
  auto optimistic = connectTo(server.port);
  ASSERT_TRUE(sendBytes(optimistic.get(),
                        hex("05 01 00") + brokertest::connectRequestDomain("127.0.0.1", target.port()) + "early"));
  EXPECT_EQ(readBytes(optimistic.get(), 2), hex("05 00"));
  EXPECT_EQ(readBytes(optimistic.get(), 10).substr(0, 4), hex("05 00 00 01"));
  ASSERT_TRUE(sendBytes(optimistic.get(), "+later"));
  EXPECT_EQ(readBytes(optimistic.get(), 11), "early+later");

  // The relay outlives the client deadline while idle.
  std::this_thread::sleep_for(800ms);
  // 800 ms of silence is longer than the 600 ms client deadline, which therefore must stop
  // counting at the success reply.
  ASSERT_TRUE(sendBytes(coalesced.get(), "still"));
  EXPECT_EQ(readBytes(coalesced.get(), 5), "still");
  EXPECT_EQ(server.failureCount(), 0u);
}

TEST(ServerTest, UpstreamAnswersAreForwardedOrReported) {
  const Bytes ipv6Bound = hex("04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 1f 90");
  struct Row {
    const char* name;
    std::function<void(Peer&)> answer;  // after the CONNECT request has been read
    Bytes clientGets;
    std::optional<std::string> stage;  // the failure's stage, when one is reported
    std::int64_t reply = 0;
  };
  // Sends the parts 30 ms apart so that they arrive separately, then holds the connection open.
  // The upstream thus does not end the stream itself, and the outcome depends on the bytes alone.
  // The parts are captured by value because the returned function outlives this call.
  auto writes = [](std::vector<Bytes> parts) {
    return [parts](Peer& p) {
      for (const auto& part : parts) {
        p.write(part);
        std::this_thread::sleep_for(30ms);
      }
      p.waitClosed(3s);
    };
  };
  // The stage tells how far the reply was understood: a fault in version or reserved byte, or no
  // reply at all, is "connect-reply"; a fault in the bound address after a good head is
  // "connect-address". In these cases nothing of the upstream's reply may reach the client.
  std::vector<Row> rows = {
      {"bound ipv4", writes({hex("05 00 00 01 0a 01 02 03 00 35")}), hex("05 00 00 01 0a 01 02 03 00 35"), {}},
      {"bound domain", writes({hex("05 00 00 03 04") + "host" + hex("00 50")}), hex("05 00 00 03 04") + "host" + hex("00 50"),
       {}},
      {"bound ipv6", writes({hex("05 00 00") + ipv6Bound}), hex("05 00 00") + ipv6Bound, {}},
      {"reply split across segments", writes({hex("05"), hex("00 00 01 7f"), hex("00 00 01 00"), hex("50")}),
       hex("05 00 00 01 7f 00 00 01 00 50"), {}},
      {"bound address type 5", writes({hex("05 00 00 05 00 00")}), "", "connect-address"},
      {"bound address cut short", [](Peer& p) { p.write(hex("05 00 00 01 7f 00")); }, "", "connect-address"},
      {"closed instead of a reply", [](Peer&) {}, "", "connect-reply"},
      {"reply version 4", writes({hex("04 00 00 01 7f 00 00 01 00 50")}), "", "connect-reply"},
      {"reply reserved byte set", writes({hex("05 00 01 01 7f 00 00 01 00 50")}), "", "connect-reply"},
      {"no reply within the deadline", [](Peer& p) { p.waitClosed(3s); }, "", "connect-reply"},
  };
  // Each reply code from 1 to 8 is a valid refusal. With code 5 the client gets 05 05 00 01 and
  // six zero bytes unchanged, and the report carries Reply 5.
  for (int rep = 1; rep <= 8; ++rep) {
    Bytes refusal = hex("05 00 00 01 00 00 00 00 00 00");
    refusal[1] = static_cast<char>(rep);
    rows.push_back({"refused", writes({refusal}), refusal, "connect-rejected", rep});
  }
  for (const auto& row : rows) {
    RecordingUpstream upstream(row.answer);
    RunningServer server(upstream.port());
    auto client = connectTo(server.port);
    Bytes connect = brokertest::connectRequestDomain("example.org", 8443);
    ASSERT_TRUE(sendBytes(client.get(), hex("05 01 00") + connect));
    EXPECT_EQ(readBytes(client.get(), 2), hex("05 00")) << row.name;
    EXPECT_EQ(readBytes(client.get(), row.clientGets.size(), 1500ms), row.clientGets) << row.name;
    if (row.stage) {
      EXPECT_TRUE(closedWithin(client.get(), 2s)) << row.name;
      auto failure = server.nextFailure();
      ASSERT_TRUE(failure) << row.name;
      // A reply code means the proxy worked and the destination was refused, hence "target";
      // without one the fault lies in the path to the proxy or its protocol, hence "transport".
      auto expected = failureOf(row.reply ? "target" : "transport", *row.stage, "example.org", 8443);
      expected.Reply = row.reply;
      EXPECT_EQ(*failure, expected) << row.name;
    }
    EXPECT_EQ(upstream.request(), connect) << row.name;  // the CONNECT request byte for byte
  }
}

TEST(ServerTest, AuthenticationFailureAnswersGeneralFailureAndReports) {
  // A proxy that expects other credentials than the server's, so the password exchange itself is
  // refused.
  brokertest::Microsocks rejecting("someone-else", "other");
  RunningServer server(rejecting.port());
  auto client = connectTo(server.port);
  ASSERT_TRUE(sendBytes(client.get(), hex("05 01 00") + brokertest::connectRequestIPv4(8080)));
  // 05 00 accepts the client's method before the upstream is tried; the other ten bytes are the
  // broker's own reply with code 01, since the upstream never got as far as a CONNECT reply to
  // forward.
  EXPECT_EQ(readBytes(client.get(), 12), hex("05 00 05 01 00 01 00 00 00 00 00 00"));
  EXPECT_TRUE(closedWithin(client.get()));
  auto failure = server.nextFailure();
  ASSERT_TRUE(failure);
  auto expected = failureOf("transport", "authenticate", "127.0.0.1", 8080);
  expected.Code = "auth-rejected";
  expected.Reason = "credentials-rejected";
  EXPECT_EQ(*failure, expected);

  // A domain destination with port 0: the report names the host and leaves the port out.
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(3s); });
  // This upstream accepts the connection and says nothing, so the failure is a timeout at the
  // method step instead of a rejection.
  RunningServer timingOut(silent.port());
  auto second = connectTo(timingOut.port);
  ASSERT_TRUE(sendBytes(second.get(), hex("05 01 00") + brokertest::connectRequestDomain("name.test", 0)));
  EXPECT_EQ(readBytes(second.get(), 12, 3s), hex("05 00 05 01 00 01 00 00 00 00 00 00"));
  failure = timingOut.nextFailure();
  ASSERT_TRUE(failure);
  expected = failureOf("transport", "authenticate", "name.test", 0);
  expected.Code = "auth-method";
  expected.Reason = "timeout";
  EXPECT_EQ(*failure, expected);
}

// A report may make its own connection wait; meanwhile the acceptor and the other connections go on.
TEST(ServerTest, AReportThatWaitsHoldsUpOnlyItsConnection) {
  ScriptedUpstream upstream([](Peer& p) {
    brokertest::acceptAuthentication(p);
    auto request = brokertest::readConnectRequest(p);
    // Ten bytes is a request with an IPv4 address (4 + 4 + 2), whose last two bytes are the port.
    // Other requests are relayed.
    if (request.size() == 10 && request.substr(8) == hex("00 01")) {
      p.write(hex("05 04 00 01 00 00 00 00 00 00"));  // port 1 is refused
      p.waitClosed(5s);
      return;
    }
    answerAndEcho(p);
  });
  auto port = testsupport::freePort();
  auto server = Server::New(Config{"127.0.0.1", upstream.port(), brokertest::kUser, brokertest::kPass, port}, kShort);
  ASSERT_TRUE(server->Listen());
  auto executor = server->executor();
  // Never expires by itself; only the cancel() further down lets the waiting report finish.
  auto release = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::atomic<int> reported{0};
  // The coroutine reaches its captures through the function object stored in OnFailure, so that
  // object must not be replaced while a report waits. The wait hands back the cancellation as a
  // value and does not throw it, so the count is still reached.
  server->OnFailure = [&](Failure) -> asio::awaitable<void> {
    co_await release->async_wait(asTuple);
    ++reported;
  };
  std::thread serving([&] { (void)server->Serve(); });
  // Closes and joins on each way out, including the early return of a failed ASSERT; destroying a
  // thread that is still joinable would terminate the process. It is declared after what the
  // server's thread uses, and so runs before any of that is destroyed.
  struct Stop {
    Server& server;
    std::thread& serving;
    ~Stop() {
      server.Close();
      serving.join();
    }
  } stop{*server, serving};

  auto refused = connectTo(port);
  ASSERT_TRUE(sendBytes(refused.get(), hex("05 01 00") + brokertest::connectRequestIPv4(1)));
  EXPECT_EQ(readBytes(refused.get(), 12), hex("05 00 05 04 00 01 00 00 00 00 00 00"));
  EXPECT_FALSE(closedWithin(refused.get(), 300ms));  // its report is still waiting

  auto other = connectTo(port);
  ASSERT_TRUE(brokertest::socksConnect(other.get(), 80));
  ASSERT_TRUE(sendBytes(other.get(), "other"));
  EXPECT_EQ(readBytes(other.get(), 5), "other");

  // Posted because the timer belongs to the server's thread and may not be touched from two
  // threads at once. The lambda holds its own reference to the timer.
  asio::post(executor, [release] { release->cancel(); });
  EXPECT_TRUE(closedWithin(refused.get(), 3s));
  EXPECT_EQ(reported.load(), 1);
}

TEST(ServerTest, SilentClientIsDroppedAtItsDeadline) {
  ScriptedUpstream upstream(relayingUpstream);
  RunningServer server(upstream.port());
  auto start = Clock::now();  // before the connects, so before handling began
  // One client sends nothing and the other stops after a valid greeting. The deadline covers the
  // whole handshake, so both must be dropped.
  auto silent = connectTo(server.port);
  auto afterGreeting = connectTo(server.port);
  ASSERT_TRUE(sendBytes(afterGreeting.get(), hex("05 01 00")));
  EXPECT_TRUE(closedWithin(silent.get(), 5s));
  EXPECT_TRUE(closedWithin(afterGreeting.get(), 5s));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(ServerTest, EitherSideEndingClosesTheOther) {
  std::atomic<int> upstreamSawClose{0};
  ScriptedUpstream upstream([&](Peer& p) {
    brokertest::acceptAuthentication(p);
    brokertest::readConnectRequest(p);
    p.write(hex("05 00 00 01 7f 00 00 01 00 50"));
    // "hello" and "close" are both five bytes, so one read tells which half of the test is
    // running.
    auto first = p.read(5, 3s);
    if (first == "close") return;  // the upstream ends the relay
    if (p.waitClosed(3s)) ++upstreamSawClose;
  });
  RunningServer server(upstream.port());

  auto client = connectTo(server.port);
  ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
  ASSERT_TRUE(sendBytes(client.get(), "hello"));
  // Gives "hello" time to pass through the relay before the client's socket is closed.
  std::this_thread::sleep_for(50ms);
  client.reset();
  // The upstream's thread notices the close at its own pace, so this polls for up to 5 s.
  for (int i = 0; i < 500 && upstreamSawClose == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upstreamSawClose.load(), 1);

  auto other = connectTo(server.port);
  ASSERT_TRUE(brokertest::socksConnect(other.get(), 80));
  ASSERT_TRUE(sendBytes(other.get(), "close"));
  EXPECT_TRUE(closedWithin(other.get(), 3s));
  // The end of an established relay, from either side, is not a failure.
  EXPECT_EQ(server.failureCount(), 0u);
}

// The upstream's answer to the CONNECT followed at once by its payload and its end: the client gets
// every byte before the close. Corked, the reply, a small payload and the FIN leave in one segment.
TEST(ServerTest, UpstreamReplyPayloadAndEndTogetherAllReachTheClient) {
  struct Row {
    const char* name;
    std::size_t payload;
  };
  const Row rows[] = {{"one segment", 1000}, {"many segments", 1 << 20}};
  for (const auto& row : rows) {
    const Bytes payload = [&] {
      Bytes bytes(row.payload, '\0');
      // i * 7 alone repeats every 256 bytes; adding i / 251 makes the repeats differ, so a lost or
      // doubled block shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
      return bytes;
    }();
    ScriptedUpstream upstream([&](Peer& p) {
      brokertest::acceptAuthentication(p);
      brokertest::readConnectRequest(p);
      int on = 1;
      setsockopt(p.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      p.write(hex("05 00 00 01 7f 00 00 01 00 50") + payload);
      // Ends the sending side, which also pushes out what the cork held back. The socket itself
      // stays open until the broker closes, so the end reaches it as a clean end of stream.
      shutdown(p.fd(), SHUT_WR);
      p.waitClosed(5s);
    });
    RunningServer server(upstream.port());
    auto client = connectTo(server.port);
    ASSERT_TRUE(brokertest::socksConnect(client.get(), 80)) << row.name;
    EXPECT_EQ(readBytes(client.get(), payload.size(), 10s), payload) << row.name;
    EXPECT_TRUE(closedWithin(client.get(), 3s)) << row.name;
    EXPECT_EQ(server.failureCount(), 0u) << row.name;
  }
}

// A destination name of the longest length, 255 bytes of any value, goes to the upstream byte for byte;
// a bound address of the same length comes back byte for byte, and a refusal reports the whole name.
TEST(ServerTest, LongestDomainNameIsForwardedByteForByte) {
  Bytes name;
  // 13 is odd, so the 255 values are all different: the name starts with 0xff, holds 0x00 at index
  // 197 and lacks only 0xf2. A terminator, a character check or a text conversion along the way
  // would change it.
  for (int i = 0; i < 255; ++i) name.push_back(static_cast<char>((i * 13 + 0xff) % 256));  // 0x00 among them
  const Bytes connect = brokertest::connectRequestDomain(name, 443);
  ASSERT_EQ(connect.size(), 4u + 1 + 255 + 2);
  const Bytes bound = hex("03 ff") + name + hex("01 bb");
  struct Row {
    const char* name;
    Bytes reply;
    Bytes clientGets;
    bool refused;
  };
  const Row rows[] = {
      {"success", hex("05 00 00") + bound, hex("05 00 00") + bound, false},
      {"refusal", hex("05 04 00 01 00 00 00 00 00 00"), hex("05 04 00 01 00 00 00 00 00 00"), true},
  };
  for (const auto& row : rows) {
    RecordingUpstream upstream([&](Peer& p) {
      p.write(row.reply);
      for (;;) {
        auto b = p.read(1, 3s);
        if (b.empty() || !p.write(b)) return;
      }
    });
    RunningServer server(upstream.port());
    auto client = connectTo(server.port);
    ASSERT_TRUE(sendBytes(client.get(), hex("05 01 00") + connect));
    EXPECT_EQ(readBytes(client.get(), 2 + row.clientGets.size()), hex("05 00") + row.clientGets) << row.name;
    if (row.refused) {
      auto failure = server.nextFailure();
      ASSERT_TRUE(failure) << row.name;
      EXPECT_EQ(failure->Host, name) << row.name;
      EXPECT_EQ(failure->Reply, 4) << row.name;
    } else {
      ASSERT_TRUE(sendBytes(client.get(), "relayed"));
      EXPECT_EQ(readBytes(client.get(), 7), "relayed") << row.name;
    }
    EXPECT_EQ(upstream.request(), connect) << row.name;
  }
}

// There is no half-close: the client's end of sending ends the relay both ways. The upstream gets what
// the client sent before its end, then the close; an answer it sends after that never reaches the client.
TEST(ServerTest, ClientHalfCloseEndsTheRelayBothWays) {
  std::mutex mu;
  Bytes upstreamGot;
  bool upstreamSawClose = false;
  ScriptedUpstream upstream([&](Peer& p) {
    brokertest::acceptAuthentication(p);
    brokertest::readConnectRequest(p);
    p.write(hex("05 00 00 01 7f 00 00 01 00 50"));
    auto got = p.read(5, 3s);
    bool closed = p.waitClosed(3s);
    {
      std::lock_guard lock(mu);
      upstreamGot = got;
      upstreamSawClose = closed;
    }
    p.write("late answer");
  });
  RunningServer server(upstream.port());
  auto client = connectTo(server.port);
  ASSERT_TRUE(brokertest::socksConnect(client.get(), 80));
  ASSERT_TRUE(sendBytes(client.get(), "hello"));
  ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
  // "late answer" is 11 bytes long. The upstream writes it only after its wait for the close, and
  // the client must see the end of its stream with none of it.
  EXPECT_EQ(readBytes(client.get(), 11, 5s), "");
  EXPECT_TRUE(closedWithin(client.get(), 1s));
  // Waits up to 3 s for the upstream's thread, releasing the lock between looks so that the thread
  // can store its result.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (upstreamSawClose) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(upstreamGot, "hello");
  EXPECT_TRUE(upstreamSawClose);
  EXPECT_EQ(server.failureCount(), 0u);
}

TEST(ServerTest, SlotsLimitConcurrentClientsTo128) {
  ScriptedUpstream upstream(relayingUpstream);
  // A client deadline of 10 s cannot be mistaken for the prompt close of the connection beyond the
  // limit, which is expected within 5 s.
  RunningServer server(upstream.port(), ServerTiming{.client = 10s, .auth = {}});
  std::vector<Fd> relays;
  for (int i = 0; i < 128; ++i) {
    relays.push_back(connectTo(server.port));
    ASSERT_TRUE(brokertest::socksConnect(relays.back().get(), 80)) << i;
  }
  // Closed at once, without waiting for the 10 s client deadline.
  auto refused = connectTo(server.port);
  EXPECT_TRUE(closedWithin(refused.get(), 5s));
  EXPECT_EQ(readBytes(refused.get(), 1, 10ms), "");

  relays.front().reset();
  bool served = false;
  // The slot comes back only when the server has noticed the close and finished with that
  // connection, so early attempts may still be turned away. 50 attempts with 20 ms pauses allow
  // for that.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto next = connectTo(server.port);
    served = brokertest::socksConnect(next.get(), 80);
    if (served) {
      ASSERT_TRUE(sendBytes(next.get(), "x"));
      EXPECT_EQ(readBytes(next.get(), 1), "x");
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served);
  // Samples relays 1, 38, 75 and 112 to see that neither the refused client nor the freed slot
  // disturbed the others. Relay 0 was closed above.
  for (std::size_t i = 1; i < relays.size(); i += 37) {
    ASSERT_TRUE(sendBytes(relays[i].get(), "y"));
    EXPECT_EQ(readBytes(relays[i].get(), 1), "y");
  }
}

// Whether the peer of a socket that has read its end of stream reset the connection since: a lingering
// close throws away what arrives, a closed socket answers it with a reset.
bool resetAfterEnd(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  // A reset after the end of stream reads as EPIPE.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && (error == ECONNRESET || error == EPIPE);
}

// At most Server::lingerLimit connections linger at once; one beyond them is closed at once, and Close
// ends the lingering ones.
TEST(ServerTest, LingeringClosesAreBoundedInNumber) {
  ScriptedUpstream upstream(relayingUpstream);
  ServerTiming timing = kShort;
  // Long enough that no lingering close runs out during the test; only the limit or Close() can
  // end one.
  timing.linger = 60s;
  RunningServer server(upstream.port(), timing);
  constexpr std::size_t beyond = 20;
  std::vector<Fd> clients;
  // 2 * 128 + 20 = 276 connections, one after another. That is more than the 128 slots, which
  // works only because a lingering connection no longer holds one.
  for (std::size_t i = 0; i < Server::lingerLimit + beyond; ++i) {
    clients.push_back(connectTo(server.port));
    // No acceptable method: answered, and then the broker's side ends.
    ASSERT_TRUE(sendBytes(clients.back().get(), hex("05 01 02"))) << i;
    ASSERT_EQ(readBytes(clients.back().get(), 2), hex("05 ff")) << i;
    ASSERT_TRUE(closedWithin(clients.back().get(), 5s)) << i;
  }
  // Each client sends a byte; the count of those answered with a reset.
  auto countResets = [](std::span<Fd> some) {
    for (auto& c : some) sendBytes(c.get(), "x");
    // The resets come back asynchronously, so they get time to arrive before the sockets are
    // asked.
    std::this_thread::sleep_for(500ms);
    std::size_t resets = 0;
    for (auto& c : some) resets += resetAfterEnd(c.get()) ? 1 : 0;
    return resets;
  };
  // The first 256 connections still linger and discard the byte silently; the 20 after them were
  // closed outright and answer with a reset.
  EXPECT_EQ(countResets(clients), beyond);
  server.stop();
  // The same 256 sockets that stayed silent before must now all answer with a reset, which shows
  // that Close() ended their lingering well before the 60 s.
  EXPECT_EQ(countResets(std::span(clients).first(Server::lingerLimit)), Server::lingerLimit);
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST(ServerTest, CloseEndsServeClosesRelaysAndSilencesReports) {
  ScriptedUpstream upstream(relayingUpstream);
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(5s); });
  RunningServer server(upstream.port());
  auto relayed = connectTo(server.port);
  ASSERT_TRUE(brokertest::socksConnect(relayed.get(), 80));

  RunningServer authenticating(silent.port(), ServerTiming{.client = 10s, .auth = {}});
  auto pending = connectTo(authenticating.port);
  ASSERT_TRUE(sendBytes(pending.get(), hex("05 01 00") + brokertest::connectRequestIPv4(80)));
  EXPECT_EQ(readBytes(pending.get(), 2), hex("05 00"));
  // Lets the server get into the authentication with the silent upstream, so that Close() has to
  // interrupt it.
  std::this_thread::sleep_for(100ms);

  auto start = Clock::now();
  server.stop();
  authenticating.stop();
  EXPECT_LT(Clock::now() - start, 4s);  // the authentication alone would take 12 s
  EXPECT_TRUE(closedWithin(relayed.get(), 3s));
  // The listener is gone too: a new connection to the port is refused.
  EXPECT_FALSE(connectTo(server.port));
  EXPECT_EQ(authenticating.failureCount(), 0u);  // the cancelled authentication is not reported
  // Called on the Server directly, because stop() returns early once the thread has been joined.
  server.server->Close();                        // again: nothing happens
}

// Upstream connections are tuned after their connect; accepted ones get the same from their listener.
TEST(ServerTest, ConnectionsGetKeepAliveAndNoDelay) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Has to come before the connection arrives, since accepted sockets take these options over from
  // the listening one.
  tuneListener(acceptor);
  tcp::socket client(io);
  // The kernel completes the connection from the listener's backlog, so this blocking connect
  // returns before accept() is called and one thread is enough.
  client.connect(acceptor.local_endpoint());
  tuneSocket(client);
  tcp::socket accepted = acceptor.accept();
  tuneAccepted(accepted);
  for (tcp::socket* socket : {&client, &accepted}) {
    auto get = [&](int level, int name) {
      // Stays 0 if getsockopt() fails, which then fails the expectation too.
      int value = 0;
      socklen_t len = sizeof value;
      getsockopt(socket->native_handle(), level, name, &value, &len);
      return value;
    };
    const char* which = socket == &client ? "connected" : "accepted";
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1) << which;
    // Together with the next two values: a peer that vanishes is noticed after 15 s of silence and
    // nine unanswered probes 15 s apart, 15 + 9 * 15 = 150 s in all.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15) << which;
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15) << which;
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 9) << which;
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1) << which;
  }
}

}  // namespace
}  // namespace tunnel
