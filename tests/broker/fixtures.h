#pragma once
// Peers of the broker's tests on loopback: the real microsocks upstream, a scripted upstream for the
// faults that microsocks will not produce, an echo target, a one-page HTTP target and raw clients.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"

namespace brokertest {

using namespace std::chrono_literals;
using Bytes = std::string;

inline const std::string kUser = "relay-user";
inline const std::string kPass = "relay-secret";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Raw socket helpers. Reads give up after the timeout; a short result means end of stream or timeout.
Fd connectTo(std::uint16_t port);
bool sendBytes(int fd, std::string_view bytes);
Bytes readBytes(int fd, std::size_t n, std::chrono::milliseconds timeout = 5s);
// True when the peer closed (end of stream or reset) within the timeout, with nothing more to read.
bool closedWithin(int fd, std::chrono::milliseconds timeout = 5s);
// Milliseconds until the peer closed, or nullopt at the timeout.
std::optional<long> msUntilClosed(int fd, std::chrono::milliseconds timeout);
bool portAccepts(std::uint16_t port);

// SOCKS5 bytes.
Bytes hex(std::string_view text);  // "05 01 00" -> bytes
Bytes connectRequestIPv4(std::uint16_t port, std::string_view ip = std::string_view("\x7f\x00\x00\x01", 4));
Bytes connectRequestDomain(std::string_view host, std::uint16_t port);
// Greeting (no auth), CONNECT to 127.0.0.1:port; true when the reply is a success.
bool socksConnect(int fd, std::uint16_t port, bool oneSegment = false);

// Debian's microsocks with a user name and password on a free loopback port.
class Microsocks {
 public:
  explicit Microsocks(std::string user = kUser, std::string pass = kPass);
  std::uint16_t port() const { return port_; }
  void stop();

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Child> child_;
};

// One accepted connection of a scripted peer.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 5s) { return readBytes(fd_.get(), n, timeout); }
  bool write(std::string_view bytes) { return sendBytes(fd_.get(), bytes); }
  // Reads a username/password request (RFC 1929); the user name and password.
  std::optional<std::pair<Bytes, Bytes>> readCredentials();
  bool waitClosed(std::chrono::milliseconds timeout = 5s) { return closedWithin(fd_.get(), timeout); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Accepts connections on a free loopback port and runs the script on each, one thread per connection.
class ScriptedUpstream {
 public:
  using Script = std::function<void(Peer&)>;
  explicit ScriptedUpstream(Script script);
  ~ScriptedUpstream();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  Script script_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::vector<int> open_;
  std::thread acceptor_;
};

// Scripts: the upstream side of a greeting and a successful authentication.
void acceptAuthentication(Peer& peer);
// Reads a CONNECT request (header and address); its bytes.
Bytes readConnectRequest(Peer& peer);

// Echoes every byte back on each connection.
class EchoServer : public ScriptedUpstream {
 public:
  EchoServer();
};

// Answers every HTTP request with 200 and the body.
class HttpServer : public ScriptedUpstream {
 public:
  explicit HttpServer(std::string body);
};

// The configuration line of a broker in front of the upstream port.
std::string configLine(std::uint16_t upstreamPort, std::uint16_t listenPort, const std::string& user = kUser,
                       const std::string& pass = kPass);

// build/bin/broker started with a configuration line; ready() waits for its "ready" event.
class BrokerProcess {
 public:
  explicit BrokerProcess(std::uint16_t upstreamPort, const std::string& user = kUser, const std::string& pass = kPass);
  bool ready();
  std::uint16_t port() const { return port_; }
  testsupport::Child& child() { return *child_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Child> child_;
};

inline const std::string kReadyLine = "{\"message\":\"代理已就绪\",\"type\":\"ready\"}";
inline const std::string kHealthOkLine = "{\"message\":\"代理核验正常，保留当前页面\",\"type\":\"proxy-health-ok\"}";

// Open descriptors and resident memory (KiB) of a process.
int openFds(int pid);
long residentKiB(int pid);

}  // namespace brokertest
