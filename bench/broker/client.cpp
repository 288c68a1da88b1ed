// The benchmark's endpoints and clients.
//   bench_broker_client sink PORT                 accepts; per connection reads an 8-byte size N, then N
//                                                 bytes (spliced to /dev/null), then answers one byte
//   bench_broker_client echo PORT                 echoes every connection (event-driven)
//   bench_broker_client bulk VIA PORT TARGET BYTES  sends BYTES to the sink; prints seconds
//   bench_broker_client rate VIA PORT TARGET CLIENTS SECONDS  CONNECT + 64-byte echo loops; prints conn/s
//   bench_broker_client hold VIA PORT TARGET COUNT  opens COUNT relays to the echo target, prints
//                                                 "held", and keeps them until standard input ends
//   bench_broker_client flood PORT                per connection reads one byte: 'u' discards all that
//                                                 comes, 'd' sends without end
//   bench_broker_client fair VIA PORT ECHO FLOOD RELAYS COUNT RATE  RELAYS bulk relays to the flood
//                                                 target (a quarter uploading, the rest downloading), and
//                                                 meanwhile COUNT new connections at RATE per second, each
//                                                 timed from its connect to its first echoed byte (CONNECT,
//                                                 64-byte echo; failed after 15 s); prints completed/s,
//                                                 failed, p99 ms and the bulk MiB/s
// VIA is direct (no SOCKS), auth (SOCKS5 with USER/PASS from the environment of the caller: BENCH_USER,
// BENCH_PASS) or noauth (SOCKS5 without authentication).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "serve.h"
#include "tunnel/conn.h"

namespace {

using Clock = std::chrono::steady_clock;

// With a limit, every send and receive on the connection (and the connect) fails after that many seconds.
int connectTo(int port, int limitSeconds = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (limitSeconds > 0) {
    timeval limit{limitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool recvAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Opens a connection to the target through the chain; -1 on failure.
int open(const std::string& via, int port, int target, int limitSeconds = 0) {
  int fd = connectTo(port, limitSeconds);
  if (fd < 0 || via == "direct") return fd;
  unsigned char buf[600];
  bool ok = true;
  if (via == "auth") {
    const std::string user = std::getenv("BENCH_USER"), pass = std::getenv("BENCH_PASS");
    const unsigned char greeting[] = {5, 1, 2};
    ok = sendAll(fd, greeting, 3) && recvAll(fd, buf, 2) && buf[1] == 2;
    std::string auth = std::string("\x01", 1) + char(user.size()) + user + char(pass.size()) + pass;
    ok = ok && sendAll(fd, auth.data(), auth.size()) && recvAll(fd, buf, 2) && buf[1] == 0;
  } else {
    const unsigned char greeting[] = {5, 1, 0};
    ok = sendAll(fd, greeting, 3) && recvAll(fd, buf, 2) && buf[1] == 0;
  }
  unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xff)};
  ok = ok && sendAll(fd, request, 10) && recvAll(fd, buf, 10) && buf[1] == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) std::exit(1);
  return fd;
}

int sink(int port) {
  int listener = listenOn(port);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, devnull] {
      std::uint64_t size = 0;
      int pipefd[2];
      if (recvAll(fd, &size, 8) && pipe(pipefd) == 0) {
        while (size > 0) {
          ssize_t got = splice(fd, nullptr, pipefd[1], nullptr, std::min<std::uint64_t>(size, 1 << 20), SPLICE_F_MOVE);
          if (got <= 0) break;
          size -= static_cast<std::uint64_t>(got);
          for (ssize_t left = got; left > 0;) {
            ssize_t put = splice(pipefd[0], nullptr, devnull, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (put <= 0) break;
            left -= put;
          }
        }
        close(pipefd[0]);
        close(pipefd[1]);
        if (size == 0) sendAll(fd, "k", 1);
      }
      char c;
      recv(fd, &c, 1, 0);
      close(fd);
    }).detach();
  }
}

asio::awaitable<void> echoOne(asio::ip::tcp::socket s) {
  std::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tunnel::asTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), tunnel::asTuple);
    if (wec) co_return;
  }
}

int echo(int port) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                                               static_cast<unsigned short>(port)));
  asio::co_spawn(io, benchbroker::acceptEach(acceptor, echoOne), asio::detached);
  io.run();
  return 0;
}

int bulk(const std::string& via, int port, int target, std::uint64_t bytes) {
  int fd = open(via, port, target);
  if (fd < 0) return 1;
  std::vector<char> chunk(1 << 20, 'b');
  auto start = Clock::now();
  if (!sendAll(fd, &bytes, 8)) return 1;
  for (std::uint64_t left = bytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!sendAll(fd, chunk.data(), n)) return 1;
    left -= n;
  }
  char ack;
  if (!recvAll(fd, &ack, 1)) return 1;
  std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  close(fd);
  return 0;
}

int rate(const std::string& via, int port, int target, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      char payload[64], back[64];
      std::memset(payload, 'e', sizeof payload);
      while (Clock::now() < until) {
        int fd = open(via, port, target);
        bool ok = fd >= 0 && sendAll(fd, payload, 64) && recvAll(fd, back, 64);
        if (fd >= 0) close(fd);
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f %ld\n", static_cast<double>(done.load()) / elapsed, failed.load());
  return 0;
}

int hold(const std::string& via, int port, int target, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = open(via, port, target);
    char back[4];
    if (fd < 0 || !sendAll(fd, "ping", 4) || !recvAll(fd, back, 4)) return 1;
    fds.push_back(fd);
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

int flood(int port) {
  int listener = listenOn(port);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      char mode = 0;
      if (recvAll(fd, &mode, 1) && mode == 'd') {
        std::vector<char> chunk(1 << 20, 'd');
        while (sendAll(fd, chunk.data(), chunk.size())) {
        }
      } else {
        while (recv(fd, nullptr, 1 << 30, MSG_TRUNC) > 0) {
        }
      }
      close(fd);
    }).detach();
  }
}

int fair(const std::string& via, int port, int echoPort, int floodPort, int relays, int count, double perSecond) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> moved{0};
  std::vector<std::thread> bulk;
  std::vector<int> bulkFds;
  for (int i = 0; i < relays; ++i) {
    int fd = open(via, port, floodPort);
    if (fd < 0) return 1;
    const bool up = i % 4 == 0;
    if (!sendAll(fd, up ? "u" : "d", 1)) return 1;
    bulkFds.push_back(fd);
    bulk.emplace_back([fd, up, &stop, &moved] {
      std::vector<char> buffer(1 << 20, 'u');
      while (!stop) {
        ssize_t n = up ? send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) : recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        moved += static_cast<std::uint64_t>(n);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> latencies(static_cast<std::size_t>(count), -1);
  std::vector<std::thread> fresh;
  const auto start = Clock::now();
  const std::uint64_t movedBefore = moved;
  std::atomic<long> lastEnd{0};
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(i / perSecond));
    fresh.emplace_back([&, i] {
      const auto begun = Clock::now();
      int fd = open(via, port, echoPort, 15);
      if (fd < 0) return;
      char payload[64], back[1];
      std::memset(payload, 'e', sizeof payload);
      const bool ok = sendAll(fd, payload, 64) && recvAll(fd, back, 1);
      close(fd);
      const auto ended = Clock::now();
      if (!ok || ended - begun > std::chrono::seconds(15)) return;
      latencies[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(ended - begun).count();
      const long at = std::chrono::duration_cast<std::chrono::microseconds>(ended - start).count();
      for (long seen = lastEnd; at > seen && !lastEnd.compare_exchange_weak(seen, at);) {
      }
    });
  }
  for (auto& t : fresh) t.join();
  const double span = std::max(lastEnd.load(), 1L) / 1e6;
  const double bulkMiB = static_cast<double>(moved - movedBefore) / (1 << 20) /
                         std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (int fd : bulkFds) shutdown(fd, SHUT_RDWR);
  for (auto& t : bulk) t.join();
  for (int fd : bulkFds) close(fd);
  std::vector<double> done;
  for (double l : latencies) {
    if (l >= 0) done.push_back(l);
  }
  std::sort(done.begin(), done.end());
  const double p99 = done.empty() ? 0 : done[std::min(done.size() - 1, done.size() * 99 / 100)];
  std::printf("%.1f %zu %.1f %.0f\n", static_cast<double>(done.size()) / span, latencies.size() - done.size(), p99,
              bulkMiB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "sink") return sink(std::stoi(a[1]));
  if (a.size() == 2 && a[0] == "echo") return echo(std::stoi(a[1]));
  if (a.size() == 5 && a[0] == "bulk") return bulk(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoull(a[4]));
  if (a.size() == 6 && a[0] == "rate") {
    return rate(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]), std::stod(a[5]));
  }
  if (a.size() == 2 && a[0] == "flood") return flood(std::stoi(a[1]));
  if (a.size() == 8 && a[0] == "fair") {
    return fair(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]), std::stoi(a[5]), std::stoi(a[6]),
                std::stod(a[7]));
  }
  if (a.size() == 5 && a[0] == "hold") return hold(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
  std::fprintf(stderr, "usage: see the comment at the top of client.cpp\n");
  return 2;
}
