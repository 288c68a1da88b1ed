/*
 * Blocking loopback sockets, SOCKS5 messages and child processes for tests that put a broker
 * between a client and an upstream. Clients hold an owning descriptor and use a send loop and
 * reads bounded by a deadline. On the server side an accept thread gives each connection to a
 * worker thread that runs a script on it; the echo and HTTP servers are such scripts. The accept
 * thread, the workers and the destructor share the lists of workers and open descriptors under one
 * mutex.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brokertest {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd connectTo(std::uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = loopback(port);
  // The local Fd closes the socket on this path, and callers get an empty Fd to test.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool portAccepts(std::uint16_t port) { return static_cast<bool>(connectTo(port)); }

bool sendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Bytes readBytes(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  Bytes out;
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout and an interrupted poll both go back to the deadline check, which alone
    // decides when to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // Capping the size at what is still missing leaves later bytes in the socket for the next
    // read.
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Data that arrives before the close is read and dropped, and a receive error such as a reset
// counts as closed.
std::optional<long> msUntilClosed(int fd, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto deadline = start + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
  }
}

bool closedWithin(int fd, std::chrono::milliseconds timeout) { return msUntilClosed(fd, timeout).has_value(); }

Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

Bytes connectRequestIPv4(std::uint16_t port, std::string_view ip) {
  Bytes request = hex("05 01 00 01");
  request += ip;
  // The port goes out high byte first: 8080 is 0x1f90, sent as 1f 90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  return request;
}

Bytes connectRequestDomain(std::string_view host, std::uint16_t port) {
  Bytes request = hex("05 01 00 03");
  // The length has a single byte, so the host may have at most 255 bytes.
  request.push_back(static_cast<char>(host.size()));
  request += host;
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  return request;
}

bool socksConnect(int fd, std::uint16_t port, bool oneSegment) {
  if (oneSegment) {
    // Greeting and request leave in one send, before the method reply is read, so the server must
    // keep the bytes that follow the greeting.
    if (!sendBytes(fd, hex("05 01 00") + connectRequestIPv4(port))) return false;
    if (readBytes(fd, 2) != hex("05 00")) return false;
  } else {
    if (!sendBytes(fd, hex("05 01 00")) || readBytes(fd, 2) != hex("05 00")) return false;
    if (!sendBytes(fd, connectRequestIPv4(port))) return false;
  }
  // Four header bytes, four of address and two of port: reading all ten leaves the stream at the
  // first relayed byte.
  auto reply = readBytes(fd, 10);
  return reply.size() == 10 && reply.substr(0, 4) == hex("05 00 00 01");
}

Microsocks::Microsocks(std::string user, std::string pass) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Another process can take the port before the child binds it, so each attempt picks a new
    // one. An early exit of the child, or 200 probes without a connection, leads to the next
    // attempt.
    port_ = testsupport::freePort();
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", pass});
    for (int i = 0; i < 200; ++i) {
      if (portAccepts(port_)) return;
      if (child_->wait(0ms)) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  throw std::runtime_error("microsocks did not start");
}

void Microsocks::stop() {
  if (child_) child_->kill();
  child_.reset();
}

std::optional<std::pair<Bytes, Bytes>> Peer::readCredentials() {
  auto head = read(2);
  if (head.size() != 2 || head[0] != 0x01) return std::nullopt;
  // The cast keeps lengths above 127 positive: where char is signed, 0xc8 would be -56 and turn
  // into a huge size instead of 200.
  auto user = read(static_cast<unsigned char>(head[1]));
  auto plen = read(1);
  if (plen.size() != 1) return std::nullopt;
  auto pass = read(static_cast<unsigned char>(plen[0]));
  return std::pair{user, pass};
}

ScriptedUpstream::ScriptedUpstream(Script script) : script_(std::move(script)) {
  listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back into addr.
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 512) != 0 || getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted upstream cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread finds the listener and the script in place.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  stop_ = true;
  // Wakes the blocked accept4 with an error, which ends acceptLoop. Joining it next ensures that
  // no worker is added after the lists are taken below.
  shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Ends the blocked reads of scripts that are still running, so the joins need not wait for
    // their timeouts.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the mutex, because each worker locks it to remove its descriptor before it
  // ends.
  for (auto& w : workers) w.thread.join();
}

void ScriptedUpstream::acceptLoop() {
  while (!stop_) {
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++accepted_;
    std::lock_guard lock(mu_);
    // Finished threads are joined at each new connection, so a long sequence of connections does
    // not pile them up.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The lock is held until the worker is stored, so even a script that returns at once cannot
    // remove its descriptor before it is listed.
    open_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          {
                            Peer peer(fd);
                            script_(peer);
                            std::lock_guard inner(mu_);
                            // Removed before peer closes it at the end of the block; otherwise the
                            // destructor could shut down a reused descriptor number.
                            std::erase(open_, fd);
                          }
                          // Set only after the last use of mu_: acceptLoop joins finished workers
                          // while holding that mutex and would deadlock with one still waiting for
                          // it.
                          done->store(true);
                        }),
                        done});
  }
}

// Expects a greeting that offers only method 02 and accepts whatever credentials follow. On a
// mismatch it returns silently, so the script must notice from its next read.
void acceptAuthentication(Peer& peer) {
  if (peer.read(3) != hex("05 01 02")) return;
  peer.write(hex("05 02"));
  if (!peer.readCredentials()) return;
  peer.write(hex("01 00"));
}

Bytes readConnectRequest(Peer& peer) {
  auto head = peer.read(4);
  if (head.size() != 4) return head;
  // Address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. An unknown type reads nothing
  // more.
  std::size_t rest = head[3] == 0x01 ? 6 : head[3] == 0x04 ? 18 : 0;
  if (head[3] == 0x03) {
    auto len = peer.read(1);
    if (len.empty()) return head;
    head += len;
    // An 11-byte host leaves 13 bytes to read, which makes 4 + 1 + 13 = 18 in all.
    rest = static_cast<unsigned char>(len[0]) + 2;
  }
  return head + peer.read(rest);
}

EchoServer::EchoServer()
    : ScriptedUpstream([](Peer& peer) {
        char buf[65536];
        for (;;) {
          ssize_t n = recv(peer.fd(), buf, sizeof buf, 0);
          if (n <= 0 || !sendBytes(peer.fd(), std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
      }) {}

HttpServer::HttpServer(std::string body)
    : ScriptedUpstream([body](Peer& peer) {
        Bytes request;
        while (request.find("\r\n\r\n") == Bytes::npos) {
          auto more = peer.read(1, 5s);
          if (more.empty()) return;
          request += more;
        }
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
        // The half-close marks the end of the response while the socket stays open to drain what
        // the client still sends; closing with unread input could reset the connection and lose
        // the response.
        shutdown(peer.fd(), SHUT_WR);
        peer.waitClosed(2s);
      }) {}

// User and password are inserted without JSON escaping, so they must not contain quotes,
// backslashes or control characters.
std::string configLine(std::uint16_t upstreamPort, std::uint16_t listenPort, const std::string& user,
                       const std::string& pass) {
  return "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(upstreamPort) + ",\"username\":\"" + user +
         "\",\"password\":\"" + pass + "\",\"listenPort\":" + std::to_string(listenPort) + "}\n";
}

BrokerProcess::BrokerProcess(std::uint16_t upstreamPort, const std::string& user, const std::string& pass)
    : port_(testsupport::freePort()),
      child_(std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::program("broker")})) {
  child_->write(configLine(upstreamPort, port_, user, pass));
}

// Consumes one output line, so call it once, before reading other events.
bool BrokerProcess::ready() { return child_->readLine(10s) == kReadyLine; }

// Skips the "." and ".." entries; a process whose directory cannot be opened counts as 0.
int openFds(int pid) {
  int count = 0;
  auto path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the six-character label and stops at the unit: "VmRSS:  5120 kB"
    // gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace brokertest
