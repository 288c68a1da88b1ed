#pragma once
// A scripted management endpoint on 127.0.0.1 for tests, the demo and the benchmark: plain HTTP or
// TLS (OpenSSL), one connection at a time, recording every request and answering it as told.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace controltest {

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string serverName;  // the TLS server name indication; empty when none was sent
  std::vector<std::string> alpn;  // the application protocols the client offered

  bool has(std::string_view name) const;
  std::string header(std::string_view name) const;  // first value, case-insensitive name; "" when absent
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  bool gzip = false;                        // compress the body and say so
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds bodyDelay{0};   // between the headers and the body
  std::vector<std::string> headers = {};    // extra header lines, e.g. "Location: /elsewhere"
  // When set, the whole response exactly as these bytes (interim responses, framing and all, or a
  // response cut short), written after `delay`; nothing of the above is added.
  std::optional<std::string> raw = {};
  // TLS: the reply ends with a close_notify alert before the TCP connection ends. Without it the TCP
  // connection alone ends (an orderly FIN, not a reset), as anyone on the path can make it end.
  bool closeNotify = true;
};

// A reply written out byte for byte.
inline Reply rawReply(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// The same reply, its TCP connection ended without the TLS close_notify.
inline Reply withoutCloseNotify(Reply r) {
  r.closeNotify = false;
  return r;
}

using Handler = std::function<Reply(const Request&)>;

class Endpoint {
 public:
  struct Tls {
    std::filesystem::path certFile, keyFile;
    int maxVersion = 0;  // e.g. TLS1_2_VERSION; 0: the library's highest
    std::string suites = {};                      // TLS 1.3 cipher suites; empty: the library's
    std::chrono::milliseconds handshakeDelay{0};  // between accepting a connection and its handshake
  };
  // Listens on 127.0.0.1 at `port` (0: any free port).
  explicit Endpoint(std::optional<Tls> tls = std::nullopt, std::uint16_t port = 0);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  std::uint16_t port() const { return port_; }
  void setHandler(Handler handler);
  void reply(Reply reply) {
    setHandler([reply](const Request&) { return reply; });
  }
  std::vector<Request> requests() const;
  int connections() const { return connections_; }

 private:
  struct Impl;
  void serve();
  void handle(int fd);
  bool sleepFor(std::chrono::milliseconds d);  // false when stopping

  std::unique_ptr<Impl> impl_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  Handler handler_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
  std::chrono::milliseconds handshakeDelay_{0};
  std::thread thread_;
};

// A certificate authority and server certificates made with the openssl command line in a directory:
// one for the host name "mgmt.test"; one valid only for the IP addresses 127.0.0.1 and 127.0.0.5; one
// valid only for the IPv6 addresses 2001:db8::1 and ::ffff:127.0.0.1; and one that names these two
// IPv6 texts as DNS names.
struct Certificates {
  explicit Certificates(const std::filesystem::path& dir);
  std::filesystem::path ca, hostCert, hostKey, ipCert, ipKey, ipv6Cert, ipv6Key, ipv6NameCert, ipv6NameKey;
  bool ok = false;
};

// The body compressed as gzip, and in the zlib format (what "deflate" names in HTTP).
std::string gzip(std::string_view data);
std::string deflated(std::string_view data);

// A final response written out for rawReply: `head` (the status line and header lines, each ending in
// CRLF), then the body framed by its Content-Length, or chunked as one chunk and the last chunk.
std::string framed(std::string_view head, std::string_view body);
std::string chunked(std::string_view head, std::string_view body);

}  // namespace controltest
