/*
 * Runs a small HTTP/1.1 server on the loopback address, plain or over TLS, that answers with
 * whatever a replaceable handler returns. A single background thread accepts connections one after
 * another, and each carries one request: handshake, read, record, call the handler, write the
 * reply, close. The recorded requests, the handler and the stop flag are shared with the calling
 * threads under one mutex, and waits made through the condition variable end early on shutdown.
 * The rest creates a throwaway CA with server certificates through the openssl command, and builds
 * compressed or framed bodies.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "process.h"

namespace controltest {
namespace {

// Compares without regard to ASCII case. The size test must come first, because std::equal here
// takes no end for b and would read past a shorter one.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep bytes above 127 from reaching tolower as negative values, which is
           // undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of fd, which the destructor closes. A null ctx leaves ssl_ null, and the other
  // methods take that as plain TCP.
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      if (closeNotify_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (!closeNotify_) {
      // An orderly end of the TCP connection under the TLS stream: FIN, then whatever the client still
      // sends is read and dropped until it closes too, so that no reset reaches it instead.
      ::shutdown(fd_, SHUT_WR);
      char drain[4096];
      // Ends when the client closes (0) or on an error (-1), which includes the receive timeout
      // that serve() sets, so a silent client cannot hold the thread here.
      while (::recv(fd_, drain, sizeof drain, 0) > 0) {
      }
    }
    ::close(fd_);
  }
  void endWithoutCloseNotify() { closeNotify_ = false; }
  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
  std::vector<std::string> offeredProtocols() const {
    std::vector<std::string> out;
    auto* offered = ssl_ ? static_cast<const std::vector<std::string>*>(SSL_get_app_data(ssl_)) : nullptr;
    if (offered) out = *offered;
    return out;
  }
  // Stores the bare pointer for the ALPN callback to fill, so it must be set before handshake(),
  // and the vector must live until offeredProtocols() has copied it.
  void keepOffers(std::vector<std::string>* offers) {
    if (ssl_) SSL_set_app_data(ssl_, offers);
  }
  std::string serverName() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }
  long read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // One send may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // plain socket into an error return instead of a SIGPIPE that would end the process.
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool closeNotify_ = true;
};

// Reads one request, or returns nullopt if the connection ends, fails or times out before the head
// and the announced body are complete.
std::optional<Request> readRequest(Connection& c) {
  std::string data;
  char buffer[16384];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(buffer, sizeof buffer);
    // The limit is checked before appending, so the head buffer can grow to 1048576 bytes plus one
    // more read.
    if (n <= 0 || data.size() > (1 << 20)) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request r;
  std::string_view head(data.data(), end);
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters
  // from index 4, "/a".
  auto s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
  r.method = requestLine.substr(0, s1);
  r.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
  r.version = requestLine.substr(s2 + 1);
  // The head was cut before the blank line, so its last line has no CRLF; npos therefore marks the
  // final line, here and in the loop.
  head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!head.empty()) {
    auto next = head.find("\r\n");
    std::string_view line = head.substr(0, next);
    auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A line without a colon is kept with the whole line as its name and an empty value.
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    head = next == std::string_view::npos ? std::string_view() : head.substr(next + 2);
  }
  std::size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
  // The reads that found the blank line may already have brought part of the body; the 4 skips the
  // CRLF pair itself.
  r.body = data.substr(end + 4);
  while (r.body.size() < length) {
    long n = c.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, static_cast<std::size_t>(n));
  }
  r.serverName = c.serverName();
  r.alpn = c.offeredProtocols();
  return r;
}

}  // namespace

bool Request::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

// Returns the first match. A missing header also gives an empty string, so has() is needed to tell
// it from an empty value.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

struct Endpoint::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }

  // Records what the client offers and picks http/1.1 when it is among the offers.
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                            unsigned int inlen, void*) {
    auto* offers = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
    int result = SSL_TLSEXT_ERR_NOACK;
    // ALPN lists names each preceded by a length byte. For 2 "h2" 8 "http/1.1", 12 bytes in total,
    // i goes 0, 3, 12; the second test keeps a name from running past the end.
    for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1u + in[i]) {
      std::string protocol(reinterpret_cast<const char*>(in + i + 1), in[i]);
      if (offers) offers->push_back(protocol);
      if (protocol == "http/1.1") {
        *out = in + i + 1;
        *outlen = in[i];
        // The loop goes on after a match so that later offers are recorded too. Without a match,
        // NOACK lets the handshake continue with no protocol selected.
        result = SSL_TLSEXT_ERR_OK;
      }
    }
    return result;
  }
};

// Without tls the context stays null and the endpoint speaks plain HTTP. Failure to load the
// certificate, set the suites or listen throws before the thread exists.
Endpoint::Endpoint(std::optional<Tls> tls, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("endpoint: cannot load the certificate");
    }
    if (tls->maxVersion != 0) SSL_CTX_set_max_proto_version(impl_->ctx, tls->maxVersion);
    if (!tls->suites.empty() && SSL_CTX_set_ciphersuites(impl_->ctx, tls->suites.c_str()) != 1) {
      throw std::runtime_error("endpoint: unknown cipher suites");
    }
    handshakeDelay_ = tls->handshakeDelay;
    SSL_CTX_set_alpn_select_cb(impl_->ctx, &Impl::selectProtocol, nullptr);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("endpoint: cannot listen");
  }
  // With port 0 the kernel picks a free port at bind, so the real number has to be read back.
  socklen_t length = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  handler_ = [](const Request&) { return Reply{}; };
  // Started last, since serve() uses the listener and the handler at once.
  thread_ = std::thread([this] { serve(); });
}

Endpoint::~Endpoint() {
  {
    // Setting the flag under the mutex keeps a thread that is just entering its wait from missing
    // the notification. The listener is closed after the join because serve() still polls it until
    // then.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  ::close(listener_);
}

void Endpoint::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Request> Endpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns true when the full time has passed and false once the endpoint is stopping. A zero
// duration just checks the flag.
bool Endpoint::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, d, [this] { return stop_; });
}

void Endpoint::serve() {
  while (sleepFor(std::chrono::milliseconds(0))) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the stop check when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so connections that fail it are included.
    ++connections_;
    // Five seconds per receive, so a client that sends nothing cannot block the single serving
    // thread, or the join in the destructor, indefinitely.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    handle(fd);
  }
}

void Endpoint::handle(int fd) {
  Connection c(fd, impl_->ctx);
  std::vector<std::string> offers;
  c.keepOffers(&offers);
  if (!sleepFor(handshakeDelay_) || !c.handshake()) return;
  auto request = readRequest(c);
  if (!request) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a client that has its reply can already be found in
    // requests().
    requests_.push_back(*request);
    // Copied so that the call happens outside the lock; the handler may then use setHandler() or
    // requests() without deadlock. A handler replaced after this point applies to the next
    // request.
    handler = handler_;
  }
  Reply reply = handler(*request);
  if (!sleepFor(reply.delay)) return;
  // Must precede both write paths, because the destructor of c acts on it when handle() returns.
  if (!reply.closeNotify) c.endWithoutCloseNotify();
  if (reply.raw) {
    c.write(*reply.raw);
    return;
  }
  // Compressed before the head is built, so that Content-Length counts the bytes actually sent.
  std::string body = reply.gzip ? gzip(reply.body) : reply.body;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  head += "Content-Type: application/json\r\nConnection: close\r\n";
  if (reply.gzip) head += "Content-Encoding: gzip\r\n";
  if (reply.status != 204 && reply.status != 304) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : reply.headers) head += h + "\r\n";
  head += "\r\n";
  // The head goes out on its own, which lets bodyDelay hold the client between head and body.
  if (!c.write(head) || !sleepFor(reply.bodyDelay)) return;
  c.write(body);
}

Certificates::Certificates(const std::filesystem::path& dir)
    : ca(dir / "ca.pem"),
      hostCert(dir / "host.pem"),
      hostKey(dir / "host.key"),
      ipCert(dir / "ip.pem"),
      ipKey(dir / "ip.key"),
      ipv6Cert(dir / "ipv6.pem"),
      ipv6Key(dir / "ipv6.key"),
      ipv6NameCert(dir / "ipv6-name.pem"),
      ipv6NameKey(dir / "ipv6-name.key") {
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return testsupport::run(args, "").code == 0;
  };
  // The -nodes option leaves the keys unencrypted, so no passphrase is asked for when they are
  // created or loaded.
  auto ecKey = std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  // Makes a key and signing request, then has the CA sign it with the extensions from the .ext
  // file. It reads ca.pem and ca.key, so the CA must exist first.
  auto sign = [&](const std::string& name, const std::string& subject, const std::string& san) {
    auto csr = (dir / (name + ".csr")).string(), ext = (dir / (name + ".ext")).string();
    std::FILE* f = std::fopen(ext.c_str(), "w");
    std::fprintf(f, "subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(f);
    std::vector<std::string> req{"req", "-new"};
    req.insert(req.end(), ecKey.begin(), ecKey.end());
    req.insert(req.end(), {"-keyout", (dir / (name + ".key")).string(), "-out", csr, "-subj", subject});
    return openssl(req) && openssl({"x509", "-req", "-in", csr, "-CA", ca.string(), "-CAkey", (dir / "ca.key").string(),
                                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
                                    (dir / (name + ".pem")).string()});
  };
  std::vector<std::string> caReq{"req", "-x509"};
  caReq.insert(caReq.end(), ecKey.begin(), ecKey.end());
  caReq.insert(caReq.end(), {"-keyout", (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj",
                             "/CN=control test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
  // The chain stops at the first failure and leaves ok false. The last two certificates carry the
  // same addresses, once as IP entries and once as DNS names, so a client's matching by entry type
  // can be told apart.
  ok = openssl(caReq) && sign("host", "/CN=mgmt.test", "DNS:mgmt.test") && sign("ip", "/CN=127.0.0.1", "IP:127.0.0.1,IP:127.0.0.5") &&
       sign("ipv6", "/CN=IPv6 literal", "IP:2001:db8::1,IP:::ffff:127.0.0.1") &&
       sign("ipv6-name", "/CN=IPv6 literal as a name", "DNS:2001:db8::1,DNS:::ffff:127.0.0.1");
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 selects the gzip wrapper instead of the zlib one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized from the worst case so that a single deflate call with Z_FINISH can complete; the string
  // is then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Produces the zlib format, not gzip. The size variable goes in as the buffer capacity and comes
// back as the compressed length.
std::string deflated(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// The head must already end in CRLF, as the length header is appended directly to it; the same
// holds for chunked().
std::string framed(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunked(std::string_view head, std::string_view body) {
  char size[32];
  // Chunk sizes are hexadecimal without a prefix: 26 bytes give "1a". The body goes out as one
  // chunk, followed by the zero-size chunk that ends it.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(head) + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(body) +
         "\r\n0\r\n\r\n";
}

}  // namespace controltest
