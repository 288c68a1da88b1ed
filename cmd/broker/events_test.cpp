#include "events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fds {
  int read = -1, write = -1;
  ~Fds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

tunnel::Failure refusal(std::string host) {
  tunnel::Failure failure;
  failure.Kind = "target";
  failure.Stage = "connect-rejected";
  failure.Host = std::move(host);
  failure.Reply = 5;
  return failure;
}

std::string lineOf(const EventKind& kind, std::optional<tunnel::Failure> failure = std::nullopt) {
  return jsonconv::encode(Event{std::move(failure), kind.message, kind.type}) + "\n";
}

// Everything readable from `fd` until nothing more comes for the quiet period.
std::string drain(int fd, std::chrono::milliseconds quiet = 300ms) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A pipe of one page whose buffer the test has filled, so that the writer's next write blocks until the
// test reads.
Fds fullPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Fds pipe{fds[0], fds[1]};
  fcntl(pipe.write, F_SETPIPE_SZ, 4096);
  int flags = fcntl(pipe.write, F_GETFL);
  fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'f');
  while (::write(pipe.write, filler.data(), filler.size()) > 0) {
  }
  fcntl(pipe.write, F_SETFL, flags);
  return pipe;
}

// Each line is written whole with one write: over a socket that keeps the boundaries of writes, every
// record read is exactly one line, and the lines come in the order they were queued.
TEST(EventWriterTest, EachLineIsOneWriteInOrder) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Fds pair{fds[0], fds[1]};
  EventWriter writer(pair.write);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    auto host = std::string(static_cast<std::size_t>(i % 7 + 1) * 40, 'h') + std::to_string(i);
    writer.send(requestError, refusal(host));
    expected.push_back(lineOf(requestError, refusal(host)));
  }
  writer.send(healthOk);
  expected.push_back(lineOf(healthOk));
  char record[8192];
  for (std::size_t i = 0; i < expected.size(); ++i) {
    pollfd p{pair.read, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "record " << i;
    ssize_t n = recv(pair.read, record, sizeof record, 0);
    ASSERT_GT(n, 0) << "record " << i;
    EXPECT_EQ(std::string(record, static_cast<std::size_t>(n)), expected[i]) << "record " << i;
  }
  EXPECT_TRUE(writer.flush(5s));
  EXPECT_LT(recv(pair.read, record, sizeof record, MSG_DONTWAIT), 0);
}

// With standard output not read, a report waits for room without blocking its thread, other lines never
// wait and are dropped at their bound, and once the output is read the waiting report goes out after the
// lines queued before it.
TEST(EventWriterTest, AFullQueueMakesReportsWaitAndDropsOtherLinesAtItsBound) {
  auto pipe = fullPipe();
  const auto first = lineOf(healthOk);
  EventWriter writer(pipe.write, EventLimits{.waitAbove = 1, .dropAbove = first.size() + 1});
  writer.send(healthOk);  // taken by the writer, whose write now blocks
  asio::io_context io(1);
  bool reported = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer.report(requestError, refusal("waiting.test"));
        reported = true;
      },
      asio::detached);
  writer.send(upstreamError, tunnel::Failure{"transport", "health-authenticate", "dial", "network", "", 0, 0});
  writer.send(healthRetry);  // over the bound: dropped
  bool ticked = false;
  asio::steady_timer tick(io, 100ms);
  tick.async_wait([&](std::error_code) { ticked = true; });
  io.run_for(300ms);
  EXPECT_TRUE(ticked) << "the thread of the waiting report was blocked";
  EXPECT_FALSE(reported);
  EXPECT_FALSE(writer.flush(50ms));

  std::string out;
  auto deadline = Clock::now() + 5s;
  while (!reported && Clock::now() < deadline) {
    out += drain(pipe.read, 10ms);
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(writer.flush(5s));
  out += drain(pipe.read);
  EXPECT_EQ(out, std::string(4096, 'f') + first +
                     lineOf(upstreamError, tunnel::Failure{"transport", "health-authenticate", "dial", "network", "", 0, 0}) +
                     lineOf(requestError, refusal("waiting.test")));
}

// Ending the writer while its write is blocked does not wait for the reader; the line still goes out
// once the output is read, and then the writer's own descriptor is closed.
TEST(EventWriterTest, EndingWithABlockedWriteReturnsAndTheLineFollows) {
  auto pipe = fullPipe();
  auto start = Clock::now();
  {
    EventWriter writer(pipe.write);
    writer.send(ready);
  }
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(pipe.write);
  pipe.write = -1;
  EXPECT_EQ(drain(pipe.read, 2s), std::string(4096, 'f') + lineOf(ready));
  char byte;
  EXPECT_EQ(::read(pipe.read, &byte, 1), 0);  // every copy of the write end is closed
}

}  // namespace
}  // namespace broker
