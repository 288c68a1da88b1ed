// The relay against a real endpoint on loopback: TLS with a certificate authority made for the test
// run and trusted through the test-only option, and plain HTTP on the loopback preview.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/relay.h"
#include "endpoint.h"
#include "full_backlog.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using controltest::Endpoint;
using controltest::Reply;

const std::string token43(43, 't');

class Relay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = new controltest::Certificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok) << "openssl could not make the test certificates"; }

  std::unique_ptr<Endpoint> hostEndpoint() {
    return std::make_unique<Endpoint>(Endpoint::Tls{certs_->hostCert, certs_->hostKey});
  }
  std::unique_ptr<Endpoint> ipEndpoint() {
    return std::make_unique<Endpoint>(Endpoint::Tls{certs_->ipCert, certs_->ipKey});
  }
  static control::Config hostConfig(const Endpoint& e) {
    // "mgmt.test" has no address anywhere: the exchange works only because the name is never looked up.
    return {"https://mgmt.test:" + std::to_string(e.port()), "127.0.0.1"};
  }
  control::Options options() const {
    control::Options o;
    o.trustedCaFile = certs_->ca.string();
    return o;
  }
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline controltest::Certificates* certs_ = nullptr;
};

TEST_F(Relay, LoginIsOnePostWithTheInputAsItsBody) {
  auto e = hostEndpoint();
  e->reply({200, " {\"token\" : \"abc\"}\n"});
  auto r = control::Do(hostConfig(*e), "login", "anything", "{ \"user\" : \"u\" }", options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, " {\"token\" : \"abc\"}\n") << "the body comes back as received";
  auto requests = e->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/client/login");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.body, "{ \"user\" : \"u\" }");
  EXPECT_EQ(q.header("Content-Length"), "16");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Connection"), "close");
  EXPECT_EQ(q.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.header("Host"), "mgmt.test:" + std::to_string(e->port()));
  EXPECT_EQ(q.serverName, "mgmt.test");
  EXPECT_EQ(q.alpn, std::vector<std::string>{"http/1.1"}) << "HTTP/2 is never offered";
  std::vector<std::string> names;
  for (const auto& header : q.headers) names.push_back(header.first);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Connection", "Content-Length", "Content-Type", "Host"}))
      << "these headers and no other (no Accept, User-Agent or Expect)";
}

TEST_F(Relay, SessionIsAGetWithContentTypeAndBearer) {
  auto e = hostEndpoint();
  auto r = control::Do(hostConfig(*e), "session", token43, "[1, 2]", options());
  ASSERT_TRUE(r) << r.error().text();
  const auto q = e->requests().at(0);
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/client/session");
  EXPECT_EQ(q.body, "");
  EXPECT_FALSE(q.has("Content-Length"));
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Authorization"), "Bearer " + token43);
}

struct BodyCase {
  const char* name;
  std::string input;
  std::string sent;
};

TEST_F(Relay, InputBecomesTheBodyByteForByte) {
  const std::string largest = "\"" + std::string(15998, 'x') + "\"";
  const BodyCase cases[] = {
      {"empty input sends an empty object", "", "{}"},
      {"null is sent as null", "null", "null"},
      {"spaces inside are kept", " [ 1 ,\t2 ] ", " [ 1 ,\t2 ] "},
      {"16000 bytes pass, without Expect", largest, largest},
  };
  auto e = hostEndpoint();
  for (const auto& c : cases) {
    auto r = control::Do(hostConfig(*e), "logout", token43, c.input, options());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto q = e->requests().back();
    EXPECT_EQ(q.body, c.sent) << c.name;
    EXPECT_FALSE(q.has("Expect")) << c.name;
  }
}

struct RefusalCase {
  const char* name;
  std::string operation, token, input, error;
};

TEST_F(Relay, RefusesBeforeConnecting) {
  const std::string t129(129, 'a');
  const RefusalCase cases[] = {
      {"operation in another case", "Login", "", "{}", "operation denied"},
      {"unknown operation", "delete", token43, "{}", "operation denied"},
      {"token over 128 bytes", "login", t129, "{}", "invalid token"},
      {"token with carriage return", "login", "a\rb", "{}", "invalid token"},
      {"43-byte token with line feed", "logout", std::string(42, 'a') + "\n", "{}", "invalid token"},
      {"input over 16000 bytes", "login", "", "\"" + std::string(15999, 'x') + "\"", "invalid input"},
      {"input not JSON", "login", "", "{", "invalid input"},
      {"two values", "login", "", "1 2", "invalid input"},
      {"session input still checked", "session", token43, "{]", "invalid input"},
      {"token one byte short", "logout", std::string(42, 'a'), "{}", "token required"},
      {"token one byte long", "logout", std::string(44, 'a'), "{}", "token required"},
      {"empty token", "reply-match", "", "{}", "token required"},
      {"control character in header", "logout", std::string(42, 'a') + "\x01", "{}", "management service unavailable"},
      {"DEL in header", "logout", std::string(42, 'a') + "\x7f", "{}", "management service unavailable"},
      {"NUL in header", "logout", std::string(42, 'a') + std::string(1, '\0'), "{}", "management service unavailable"},
  };
  auto e = hostEndpoint();
  for (const auto& c : cases) {
    auto r = control::Do(hostConfig(*e), c.operation, c.token, c.input, options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(r.error().text().find(c.token.empty() ? "\x02" : c.token), std::string::npos) << c.name;
  }
  EXPECT_EQ(e->connections(), 0) << "nothing is sent for a failure found before the exchange";
}

TEST_F(Relay, LoginTakesAnyTokenWithinTheLimitsAndSendsNoAuthorization) {
  auto e = hostEndpoint();
  for (const std::string& token : {std::string(), std::string(44, 'a'), std::string(128, 'a'), std::string("a\tb")}) {
    ASSERT_TRUE(control::Do(hostConfig(*e), "login", token, "{}", options()));
    EXPECT_FALSE(e->requests().back().has("Authorization"));
  }
  std::string tabbed = std::string(21, 'a') + "\t" + std::string(21, 'b');
  ASSERT_TRUE(control::Do(hostConfig(*e), "logout", tabbed, "{}", options()));
  EXPECT_EQ(e->requests().back().header("Authorization"), "Bearer " + tabbed) << "a tab is allowed in a header";
}

struct ResponseCase {
  const char* name;
  Reply reply;
  int status;       // 0: the call fails
  std::string body; // the body returned, or the error text
};

// Answers one "business-read" exchange with each case's reply and checks what the call returns.
void expectResponses(Endpoint& e, const control::Config& config, const control::Options& options,
                     std::span<const ResponseCase> cases) {
  for (const auto& c : cases) {
    e.reply(c.reply);
    std::size_t before = e.requests().size();
    auto r = control::Do(config, "business-read", token43, "{}", options);
    EXPECT_EQ(e.requests().size(), before + 1) << c.name << ": exactly one request";
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.name << ": " << r->status << " " << r->body.substr(0, 40);
      EXPECT_EQ(r ? "" : r.error().text(), c.body) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r ? r->status : 0, c.status) << c.name;
      EXPECT_EQ(r ? r->body : "", c.body) << c.name;
    }
  }
}

// "{}" followed by white space that compresses poorly, so that a cut anywhere in its gzip stream
// leaves a prefix that is still valid JSON.
std::string paddedObject(std::size_t size) {
  std::string body = "{}";
  std::uint32_t state = 1;
  while (body.size() < size) {
    state = state * 1103515245u + 12345u;
    body += " \t\r\n"[(state >> 16) & 3];
  }
  return body;
}

TEST_F(Relay, ResponsesAreResultsWhateverTheirStatus) {
  using controltest::chunked;
  using controltest::framed;
  using controltest::gzip;
  using controltest::rawReply;
  const std::string largest = "\"" + std::string(131070, 'b') + "\"";
  const std::string tooLarge = "\"" + std::string(131071, 'b') + "\"";
  const std::string padded = gzip(paddedObject(6000));
  const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string gzipped = ok + "Content-Encoding: gzip\r\n";
  const std::string cutOff = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{}";
  const std::string invalid = "invalid management response";
  const ResponseCase cases[] = {
      {"unauthorized", {401, "{\"error\":\"x\"}"}, 401, "{\"error\":\"x\"}"},
      {"server error", {500, "[]"}, 500, "[]"},
      {"redirect is not followed", {302, "{}", false, 0ms, 0ms, {"Location: /client/elsewhere"}}, 302, "{}"},
      {"body at the limit", {200, largest}, 200, largest},
      {"gzip is decoded", {200, "{\"z\":\"" + std::string(5000, 'z') + "\"}", true}, 200,
       "{\"z\":\"" + std::string(5000, 'z') + "\"}"},
      {"gzip at the limit", {200, largest, true}, 200, largest},
      {"gzip in two members decodes whole", rawReply(framed(gzipped, gzip("[1,") + gzip("2]"))), 200, "[1,2]"},
      {"gzip chunked", rawReply(chunked(gzipped, gzip("[3]"))), 200, "[3]"},
      {"identity named", rawReply(framed(ok + "Content-Encoding: identity\r\n", "{}")), 200, "{}"},
      {"interim 100 before the final response", rawReply("HTTP/1.1 100 Continue\r\n\r\n" +
                                                          framed("HTTP/1.1 201 Created\r\n", "{}")), 201, "{}"},
      {"interim 103 before the final response",
       rawReply("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + framed(gzipped, gzip("[]"))), 200,
       "[]"},
      {"status code after two spaces", rawReply(framed("HTTP/1.1  200 OK\r\n", "[7]")), 200, "[7]"},
      {"interim and final status after two spaces",
       rawReply("HTTP/1.1  103 Early Hints\r\n\r\n" + framed("HTTP/1.1  201 Created\r\n", "{}")), 201, "{}"},
      {"no content", {204, ""}, 0, invalid},
      {"body over the limit", {200, tooLarge}, 0, invalid},
      {"decoded body over the limit", {200, tooLarge, true}, 0, invalid},
      {"body not JSON", {200, "<html>"}, 0, invalid},
      {"two values", {200, "{} {}"}, 0, invalid},
      {"body cut off", rawReply(cutOff), 0, invalid},
      {"gzip cut off within its length", rawReply(framed(gzipped, padded.substr(0, padded.size() / 2))), 0, invalid},
      {"gzip cut off within its chunks", rawReply(chunked(gzipped, padded.substr(0, padded.size() / 2))), 0, invalid},
      {"gzip without its trailer", rawReply(framed(gzipped, padded.substr(0, padded.size() - 8))), 0, invalid},
      {"gzip with bytes after it", rawReply(framed(gzipped, gzip("{}") + "\n")), 0, invalid},
      {"deflate was not offered", rawReply(framed(ok + "Content-Encoding: deflate\r\n", controltest::deflated("{}"))), 0, invalid},
      {"br was not offered", rawReply(framed(ok + "Content-Encoding: br\r\n", "{}")), 0, invalid},
      {"interim then a cut-off body", rawReply("HTTP/1.1 100 Continue\r\n\r\n" + cutOff), 0, invalid},
      {"interim then a cut-off gzip",
       rawReply("HTTP/1.1 103 Early Hints\r\n\r\n" + framed(gzipped, padded.substr(0, padded.size() - 8))), 0,
       invalid},
      {"interim and nothing after it", rawReply("HTTP/1.1 100 Continue\r\n\r\n"), 0,
       "management service unavailable"},
  };
  auto e = hostEndpoint();
  expectResponses(*e, hostConfig(*e), options(), cases);
}

// endpoint's close_notify; an end of the TCP connection alone, which anyone on the path can cause,
// leaves it cut wherever they chose. Bodies that their length or their chunks delimit need no alert.
TEST_F(Relay, ConnectionDelimitedBodyNeedsTheCloseNotify) {
  using controltest::chunked;
  using controltest::framed;
  using controltest::gzip;
  using controltest::rawReply;
  using controltest::withoutCloseNotify;
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string invalid = "invalid management response";
  const ResponseCase cases[] = {
      {"close-delimited, then close_notify", rawReply(head + "\r\n123"), 200, "123"},
      {"close-delimited gzip, then close_notify", rawReply(head + "Content-Encoding: gzip\r\n\r\n" + gzip("[1]")), 200,
       "[1]"},
      {"close-delimited, TCP ended alone", withoutCloseNotify(rawReply(head + "\r\n123")), 0, invalid},
      {"close-delimited whole gzip, TCP ended alone",
       withoutCloseNotify(rawReply(head + "Content-Encoding: gzip\r\n\r\n" + gzip("[1]"))), 0, invalid},
      {"transfer coding other than chunked, TCP ended alone",
       withoutCloseNotify(rawReply(head + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}")), 0, invalid},
      {"length-delimited, TCP ended alone", withoutCloseNotify(rawReply(framed(head, "{}"))), 200, "{}"},
      {"chunked, TCP ended alone", withoutCloseNotify(rawReply(chunked(head, "[2]"))), 200, "[2]"},
      {"cut within its length, TCP ended alone",
       withoutCloseNotify(rawReply(head + "Content-Length: 40\r\n\r\n{}")), 0, invalid},
      {"cut within its chunks, TCP ended alone", withoutCloseNotify(rawReply(head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}")),
       0, invalid},
  };
  auto e = hostEndpoint();
  expectResponses(*e, hostConfig(*e), options(), cases);
}

// The head as HTTP/1.1 has it: the protocol name of a status line is case-sensitive, so "http/1.1 500"
// is no status line (libcurl would read it as 200 over HTTP/1.0); a line that begins "HTTP/" anywhere
// else is a malformed field line, not a new response; Content-Length values that differ, or that are
// not numbers, leave the body's length unknown.
TEST_F(Relay, ResponseHeadFraming) {
  using controltest::framed;
  using controltest::rawReply;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string unavailable = "management service unavailable";
  const ResponseCase cases[] = {
      {"Content-Length twice, the same", rawReply(ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"), 200, "{}"},
      {"Content-Length listing one value twice", rawReply(ok + "Content-Length: 2 , 2\r\n\r\n{}"), 200, "{}"},
      {"Content-Length twice, differing", rawReply(ok + "Content-Length: 2\r\ncontent-length: 3\r\n\r\n{}\n"), 0,
       unavailable},
      {"Content-Length listing two values", rawReply(ok + "Content-Length: 3, 2\r\n\r\n{}\n"), 0, unavailable},
      {"Content-Length not a number", rawReply(ok + "Content-Length: 2x\r\n\r\n{}"), 0, unavailable},
      {"Content-Length with a sign", rawReply(ok + "Content-Length: +2\r\n\r\n{}"), 0, unavailable},
      {"Content-Length folded", rawReply(ok + "Content-Length: 2\r\n 3\r\n\r\n{}\n"), 0, unavailable},
      {"other field folded", rawReply(framed(ok + "X-Note: a\r\n b\r\n", "{}")), 200, "{}"},
      {"lower-case status line", rawReply(framed("http/1.1 500 Internal Server Error\r\n", "{}")), 0, unavailable},
      {"mixed-case status line", rawReply(framed("Http/1.1 200 OK\r\n", "{}")), 0, unavailable},
      {"line beginning HTTP/ among the fields",
       rawReply(framed(ok + "Content-Encoding: br\r\nHTTP/1.1 200 OK: x\r\n", "{}")), 0, unavailable},
      {"space before a field's colon", rawReply(framed(ok + "Content-Encoding : br\r\n", "{}")), 0, unavailable},
  };
  auto e = hostEndpoint();
  expectResponses(*e, hostConfig(*e), options(), cases);
}

TEST_F(Relay, CertificateMustBeIssuedForTheOriginHost) {
  auto ip = ipEndpoint();
  auto onlyIp = control::Do(hostConfig(*ip), "login", "", "{}", options());
  ASSERT_FALSE(onlyIp);
  EXPECT_EQ(onlyIp.error().text(), "management service unavailable");

  auto literal = control::Do({"https://127.0.0.1:" + std::to_string(ip->port()), "127.0.0.1"}, "login", "", "{}", options());
  ASSERT_TRUE(literal) << literal.error().text();
  EXPECT_EQ(ip->requests().back().serverName, "") << "no server name indication for an IP literal";

  auto host = hostEndpoint();
  auto nameCertForIp = control::Do({"https://127.0.0.1:" + std::to_string(host->port()), "127.0.0.1"}, "login", "", "{}", options());
  ASSERT_FALSE(nameCertForIp);
  EXPECT_EQ(nameCertForIp.error().text(), "management service unavailable");
  EXPECT_TRUE(host->requests().empty());
}

struct LiteralCase {
  const char* name;
  std::string host;  // as the origin writes it
  bool ipCertificate;
  bool ok;
};

// An IPv6 literal is an address: no server name indication, and it must be among the certificate's IP
// addresses; a DNS name that spells it does not count. The connection still goes to the IPv4 `ip`.
TEST_F(Relay, IPv6LiteralOriginIsVerifiedAsAnAddress) {
  const LiteralCase cases[] = {
      {"documentation address, IP name", "[2001:db8::1]", true, true},
      {"mapped address, IP name", "[::ffff:127.0.0.1]", true, true},
      {"documentation address, DNS name", "[2001:db8::1]", false, false},
      {"mapped address, DNS name", "[::ffff:127.0.0.1]", false, false},
  };
  for (const auto& c : cases) {
    Endpoint e(c.ipCertificate ? Endpoint::Tls{certs_->ipv6Cert, certs_->ipv6Key}
                               : Endpoint::Tls{certs_->ipv6NameCert, certs_->ipv6NameKey});
    auto r = control::Do({"https://" + c.host + ":" + std::to_string(e.port()), "127.0.0.1"}, "login", "", "{}", options());
    EXPECT_EQ(e.connections(), 1) << c.name;
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      ASSERT_EQ(e.requests().size(), 1u) << c.name;
      EXPECT_EQ(e.requests()[0].serverName, "") << c.name << ": no server name indication for an IP literal";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "management service unavailable") << c.name;
      EXPECT_TRUE(e.requests().empty()) << c.name;
    }
  }
}

TEST_F(Relay, Tls12IsEnough) {
  Endpoint e(Endpoint::Tls{certs_->hostCert, certs_->hostKey, TLS1_2_VERSION});
  auto r = control::Do(hostConfig(e), "login", "", "{}", options());
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(Relay, OnlyTheSystemRootsAreTrustedByDefault) {
  auto e = hostEndpoint();
  auto r = control::Do(hostConfig(*e), "login", "", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "management service unavailable");
  EXPECT_TRUE(e->requests().empty());
}

TEST_F(Relay, MappedAddressIsDialledOverIPv4) {
  auto e = hostEndpoint();
  control::Config config = hostConfig(*e);
  config.IP = "::ffff:127.0.0.1";
  auto r = control::Do(config, "login", "", "{}", options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(e->requests().back().header("Host"), "mgmt.test:" + std::to_string(e->port()));
}

TEST_F(Relay, AnIPLiteralOriginStillGoesToTheConfiguredAddress) {
  auto e = ipEndpoint();  // listens on 127.0.0.1 only; its certificate also names 127.0.0.5
  auto r = control::Do({"https://127.0.0.5:" + std::to_string(e->port()), "127.0.0.1"}, "login", "", "{}", options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(e->requests().back().header("Host"), "127.0.0.5:" + std::to_string(e->port()));
}

TEST_F(Relay, ConnectsOnlyToTheConfiguredAddress) {
  auto e = hostEndpoint();
  control::Config config = hostConfig(*e);
  config.IP = "127.0.0.2";  // nothing listens there: the origin host's port on 127.0.0.1 is never used
  auto r = control::Do(config, "login", "", "{}", options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "management service unavailable");
  EXPECT_EQ(e->connections(), 0);
}

TEST_F(Relay, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, "http://127.0.0.1:9", 1);
  setenv("NO_PROXY", "", 1);
  auto e = hostEndpoint();
  auto r = control::Do(hostConfig(*e), "login", "", "{}", options());
  for (const char* n : names) unsetenv(n);
  unsetenv("NO_PROXY");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(e->requests().size(), 1u);
}

TEST_F(Relay, TimeLimitCoversTheWholeExchange) {
  // Every case is decided by the order of events, not by the speed of the machine: an endpoint that
  // answers late waits longer than the limit after it has the request, which comes after the exchange
  // began; one that answers in time has a limit many times the time a loaded machine needs. The three
  // exchanges run side by side.
  auto o = options();
  o.exchangeLimit = 2s;
  o.longExchangeLimit = 60s;
  const auto never = 10min;  // the endpoint stops waiting when it is destroyed
  auto lateHeaders = hostEndpoint(), lateBody = hostEndpoint(), patient = hostEndpoint();
  lateHeaders->reply({200, "{}", false, never});
  patient->reply({200, "{}", false, o.exchangeLimit + 1s});
  lateBody->reply({200, "{}", false, 0ms, never});
  auto exchange = [&](const Endpoint& e, const char* operation) {
    return std::async(std::launch::async, [&, operation] {
      return control::Do(hostConfig(e), operation, token43, "{}", o);
    });
  };
  auto late = exchange(*lateHeaders, "reply-status");
  auto matched = exchange(*patient, "reply-match");
  auto slowBody = exchange(*lateBody, "reply-status");

  auto lateResult = late.get();
  ASSERT_FALSE(lateResult);
  EXPECT_EQ(lateResult.error().text(), "management service unavailable");
  auto matchedResult = matched.get();
  ASSERT_TRUE(matchedResult) << "reply-match has the long limit: " << matchedResult.error().text();
  auto slowBodyResult = slowBody.get();
  ASSERT_FALSE(slowBodyResult);
  EXPECT_EQ(slowBodyResult.error().text(), "invalid management response") << "the limit runs out while reading the body";
}

struct HandshakeCase {
  const char* name;
  const char* operation;
  std::chrono::milliseconds handshakeDelay;
  bool ok;
};

// The connect limit covers the TCP connection alone; the TLS handshake is part of the exchange and has
// its time limit. Each endpoint accepts at once and starts its handshake late: well past the connect
// limit and a second before the exchange's limit, or a second after it. The exchanges run side by side.
TEST_F(Relay, HandshakeHasTheExchangeLimitNotTheConnectLimit) {
  auto o = options();
  o.connectLimit = 200ms;
  o.exchangeLimit = 2s;
  o.longExchangeLimit = 4s;
  const HandshakeCase cases[] = {
      {"ordinary, before its limit", "login", o.exchangeLimit - 1s, true},
      {"ordinary, after its limit", "login", o.exchangeLimit + 1s, false},
      {"reply-match, after the ordinary limit", "reply-match", o.longExchangeLimit - 1s, true},
      {"reply-match, after its limit", "reply-match", o.longExchangeLimit + 1s, false},
  };
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<std::future<native::Result<control::Response>>> results;
  for (const auto& c : cases) {
    endpoints.push_back(std::make_unique<Endpoint>(
        Endpoint::Tls{certs_->hostCert, certs_->hostKey, 0, {}, c.handshakeDelay}));
    control::Config config = hostConfig(*endpoints.back());
    results.push_back(std::async(std::launch::async, [&o, config, operation = c.operation] {
      return control::Do(config, operation, token43, "{}", o);
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = results[i].get();
    EXPECT_EQ(r.has_value(), cases[i].ok) << cases[i].name << ": " << (r ? "result" : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().text(), "management service unavailable") << cases[i].name;
    }
    EXPECT_EQ(endpoints[i]->requests().size(), cases[i].ok ? 1u : 0u) << cases[i].name;
  }
}

TEST_F(Relay, ConnectLimitEndsAConnectionThatIsNeverAnswered) {
  controltest::FullBacklog listener;
  ASSERT_TRUE(listener.full());
  auto o = options();
  o.connectLimit = 300ms;
  o.exchangeLimit = 30s;
  auto start = std::chrono::steady_clock::now();
  auto r = control::Do({"https://mgmt.test:" + std::to_string(listener.port()), "127.0.0.1"}, "login", "", "{}", o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "management service unavailable");
  EXPECT_GE(elapsed, 250ms) << "the connection was waited for";
  EXPECT_LT(elapsed, 15s) << "the connect limit ended the wait, long before the exchange limit";
}

TEST_F(Relay, LoopbackPreviewSpeaksPlainHttp) {
  Endpoint e;
  auto r = control::Do({"http://127.0.0.1:" + std::to_string(e.port()), "127.0.0.1", true}, "login", "", "{}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(e.requests().at(0).target, "/client/login");
}

TEST_F(Relay, RefusedConnectionIsUnavailable) {
  auto port = testsupport::freePort();
  auto r = control::Do({"https://mgmt.test:" + std::to_string(port), "127.0.0.1"}, "login", "", "{}", options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "management service unavailable");
}

}  // namespace
