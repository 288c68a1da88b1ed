#include "tunnel/relay.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fixtures.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using brokertest::Fd;
using brokertest::readBytes;
using brokertest::sendBytes;
using tcp = asio::ip::tcp;

// CPU time of the whole process so far.
std::chrono::microseconds cpuUsed() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Two connected pairs of loopback sockets, the inner ends relayed with the pump on a thread of their own;
// the test holds the outer ends, `left` and `right`.
class Relayed {
 public:
  explicit Relayed(Pump directions) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    left = brokertest::connectTo(port);
    a = acceptor.accept();
    right = brokertest::connectTo(port);
    b = acceptor.accept();
    asio::co_spawn(io, relay(a, b, directions), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Relayed() {
    left.reset();
    right.reset();
    thread.join();
  }

  Fd left, right;

 private:
  asio::io_context io{1};
  tcp::socket a{io}, b{io};
  std::thread thread;
};

// An urgent byte in the stream, either way and through every pump: the bytes around it are relayed, the
// urgent byte itself is left out, and a relay with an urgent byte unread does not spin. The relay's own
// pump meets it while it still copies, and again after bulk has moved it on to splicing.
TEST(RelayTest, UrgentByteIsPassedWithoutSpinning) {
  struct Row {
    const char* name;
    Pump directions;
    bool fromRight;
    bool bulkFirst;
  };
  const Row rows[] = {
      {"splice, left to right", splicePump, false, false},
      {"splice, right to left", splicePump, true, false},
      {"copy, left to right", copyPump, false, false},
      {"copy, right to left", copyPump, true, false},
      {"relay pump still copying, left to right", pump, false, false},
      {"relay pump still copying, right to left", pump, true, false},
      {"relay pump after bulk, left to right", pump, false, true},
      {"relay pump after bulk, right to left", pump, true, true},
  };
  const std::string bulk(256 * 1024, 'b');
  for (const auto& row : rows) {
    Relayed relayed(row.directions);
    int from = row.fromRight ? relayed.right.get() : relayed.left.get();
    int to = row.fromRight ? relayed.left.get() : relayed.right.get();
    if (row.bulkFirst) {
      std::thread writer([&] { sendBytes(from, bulk); });
      EXPECT_EQ(readBytes(to, bulk.size(), 5s), bulk) << row.name;
      writer.join();
    }
    ASSERT_TRUE(sendBytes(from, "abc")) << row.name;
    EXPECT_EQ(readBytes(to, 3, 3s), "abc") << row.name;
    ASSERT_EQ(send(from, "!", 1, MSG_OOB), 1) << row.name;
    auto before = cpuUsed();
    std::this_thread::sleep_for(400ms);
    EXPECT_LT(cpuUsed() - before, 200ms) << row.name;
    ASSERT_TRUE(sendBytes(from, "def")) << row.name;
    EXPECT_EQ(readBytes(to, 3, 3s), "def") << row.name;
    // Urgent byte and its neighbours in one go, then the other way.
    ASSERT_TRUE(sendBytes(from, "gh")) << row.name;
    ASSERT_EQ(send(from, "?", 1, MSG_OOB), 1) << row.name;
    ASSERT_TRUE(sendBytes(from, "ij")) << row.name;
    EXPECT_EQ(readBytes(to, 4, 3s), "ghij") << row.name;
    ASSERT_TRUE(sendBytes(to, "back")) << row.name;
    EXPECT_EQ(readBytes(from, 4, 3s), "back") << row.name;
  }
}

// Short exchanges and bulk in turn, both ways at once: every byte arrives, in order, across the moves
// from copying to splicing.
TEST(RelayTest, MixedTrafficArrivesWholeThroughTheRelayPump) {
  Relayed relayed(pump);
  auto stream = [](char seed) {
    std::string bytes;
    for (std::size_t size : {1u, 64u, 700u, 8192u, 3u, 300000u, 5u, 1u << 20}) {
      for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(seed + i * 31 + size));
    }
    return bytes;
  };
  const std::string rightward = stream('r'), leftward = stream('l');
  std::thread toRight([&] { sendBytes(relayed.left.get(), rightward); });
  std::thread toLeft([&] { sendBytes(relayed.right.get(), leftward); });
  EXPECT_EQ(readBytes(relayed.right.get(), rightward.size(), 10s), rightward);
  EXPECT_EQ(readBytes(relayed.left.get(), leftward.size(), 10s), leftward);
  toRight.join();
  toLeft.join();
}

}  // namespace
}  // namespace tunnel
