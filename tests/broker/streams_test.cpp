// build/bin/broker started with unusual standard streams: descriptor 1 closed, or a non-blocking pipe
// as standard output that is read slowly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fixtures.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using brokertest::Fd;
using Clock = std::chrono::steady_clock;

// build/bin/broker with its standard input from a pipe, its standard output as the test chooses (closed
// when `out` is -1), and standard error closed too. Killed and reaped at the end.
class Broker {
 public:
  explicit Broker(int out) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    input = Fd(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
    }
    posix_spawn_file_actions_addclose(&actions, 2);
    auto path = testsupport::program("broker");
    char* argv[] = {path.data(), nullptr};
    int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (failed != 0) throw std::runtime_error("spawn");
  }
  ~Broker() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  Fd input;
};

bool writeAll(int fd, const std::string& text) { return ::write(fd, text.data(), text.size()) == ssize_t(text.size()); }

bool waitUntilAccepting(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (brokertest::portAccepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Started without descriptor 1, the broker keeps it on the null device: its event lines go nowhere, and
// none of its connections or listeners takes that number.
TEST(BrokerStreamsTest, ClosedStandardOutputStaysOffItsConnections) {
  brokertest::Microsocks upstream;
  brokertest::EchoServer target;
  Broker broker(-1);
  auto port = testsupport::freePort();
  ASSERT_TRUE(writeAll(broker.input.get(), brokertest::configLine(upstream.port(), port)));
  ASSERT_TRUE(waitUntilAccepting(port));
  // A refusal (its event line) and then a relay.
  auto refused = brokertest::connectTo(port);
  ASSERT_FALSE(brokertest::socksConnect(refused.get(), testsupport::freePort()));
  auto client = brokertest::connectTo(port);
  ASSERT_TRUE(brokertest::socksConnect(client.get(), target.port()));
  ASSERT_TRUE(brokertest::sendBytes(client.get(), "hello"));
  EXPECT_EQ(brokertest::readBytes(client.get(), 5, 3s), "hello");
  for (int fd : {1, 2}) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/" + std::to_string(broker.pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(link.string(), "/dev/null") << "descriptor " << fd;
  }
}

// A standard output pipe that the parent made non-blocking, read slowly: every event line arrives.
TEST(BrokerStreamsTest, NonBlockingStandardOutputLosesNoLine) {
  brokertest::Microsocks upstream;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  Fd readEnd(out[0]), writeEnd(out[1]);
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK), 0);
  Broker broker(writeEnd.get());
  writeEnd.reset();
  auto port = testsupport::freePort();
  ASSERT_TRUE(writeAll(broker.input.get(), brokertest::configLine(upstream.port(), port)));
  ASSERT_TRUE(waitUntilAccepting(port));

  // Each refused destination is one event line; together far more than the pipe holds.
  constexpr int refusals = 1500;
  const auto closedPort = testsupport::freePort();
  for (int i = 0; i < refusals; ++i) {
    auto client = brokertest::connectTo(port);
    ASSERT_TRUE(brokertest::sendBytes(client.get(), brokertest::hex("05 01 00") +
                                                        brokertest::connectRequestIPv4(closedPort)));
    ASSERT_EQ(brokertest::readBytes(client.get(), 12, 5s).size(), 12u);
  }
  std::string text;
  char buffer[4096];
  auto deadline = Clock::now() + 10s;
  auto lines = [&] { return std::count(text.begin(), text.end(), '\n'); };
  while (lines() < refusals + 1 && Clock::now() < deadline) {
    pollfd p{readEnd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(1ms);  // a slow reader
  }
  EXPECT_EQ(lines(), refusals + 1);
  EXPECT_TRUE(text.starts_with(brokertest::kReadyLine + "\n"));
}

}  // namespace
