// control.exe under Wine over HTTPS: the exchange goes through libcurl on the system's TLS stack
// (Schannel), to the configured address, with the origin host as server name, HTTP/1.1 only and gzip
// decoding. Two things differ from Windows' own Schannel and cannot be shown here: Wine's leaves the
// server's chain unchecked (on Windows the system's trusted roots decide), and it sends an IP literal as
// server name (libcurl leaves that to the system; Windows sends none). An IPv6-literal origin is still
// dialled over IPv4 to the configured address. The time limits are the program's own (5 s for the TCP
// connection, 8 s or 25 s for the exchange): a program run has no shorter ones. Skipped
// unless NATIVE_PROGRAM_CONTROL names the Windows program (tests/windows/wine-process-tests.sh does).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"
#include "full_backlog.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using controltest::Endpoint;
using Clock = std::chrono::steady_clock;

const std::string loginRequest = "{\"operation\":\"login\",\"input\":{\"user\":\"demo\"}}";

class ControlWine : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NATIVE_PROGRAM_CONTROL") == nullptr) GTEST_SKIP() << "no Windows control given";
    ASSERT_TRUE(certs.ok);
  }
  testsupport::Exit control(const std::string& origin, std::uint16_t port, const std::string& configName = "config.json",
                            const std::string& program = testsupport::program("control"),
                            const std::string& request = loginRequest) const {
    auto config = dir.write(configName, "{\"origin\":\"https://" + origin + ":" + std::to_string(port) +
                                            "\",\"ip\":\"127.0.0.1\"}");
    return testsupport::run({program, "-config", config.string()}, request, 60s);
  }

  testsupport::TempDir dir;
  controltest::Certificates certs{dir.path()};
};

TEST_F(ControlWine, HttpsThroughTheSystemTlsStack) {
  struct Row {
    const char* name;
    std::string origin;
    std::filesystem::path cert, key;
    std::optional<std::string> serverName;  // nullopt: not looked at under Wine
  };
  for (const auto& row : {Row{"host name", "mgmt.test", certs.hostCert, certs.hostKey, "mgmt.test"},
                          Row{"IP literal", "127.0.0.1", certs.ipCert, certs.ipKey, std::nullopt},
                          Row{"IPv6 literal", "[2001:db8::1]", certs.ipv6Cert, certs.ipv6Key, std::nullopt}}) {
    SCOPED_TRACE(row.name);
    Endpoint tls(Endpoint::Tls{row.cert, row.key});
    tls.reply({200, "{\"token\":\"t\"}", true});
    auto r = control(row.origin, tls.port());
    EXPECT_EQ(r.out, "{\"status\":200,\"body\":{\"token\":\"t\"}}\n");
    EXPECT_EQ(r.code, 0);
    auto requests = tls.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests.front();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/client/login");
    EXPECT_EQ(q.version, "HTTP/1.1");
    EXPECT_EQ(q.header("Host"), row.origin + ":" + std::to_string(tls.port()));
    if (row.serverName) {
      EXPECT_EQ(q.serverName, *row.serverName);
    }
    EXPECT_TRUE(q.alpn.empty() || q.alpn == std::vector<std::string>{"http/1.1"}) << "HTTP/2 is never offered";
    EXPECT_EQ(q.body, "{\"user\":\"demo\"}");
  }
}

TEST_F(ControlWine, TlsBelowVersion12IsRefused) {
  Endpoint old(Endpoint::Tls{certs.hostCert, certs.hostKey, 0x0302});  // TLS 1.1 at most
  auto r = control("mgmt.test", old.port());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(old.requests().empty());
}

// The 5 s limit is the TCP connection's alone: an endpoint that accepts at once and starts its TLS
// handshake later than that still gets the request, within the exchange's limit (8 s, or 25 s for
// "reply-match"). The two run side by side.
TEST_F(ControlWine, LateHandshakeHasTheExchangeLimit) {
  struct Row {
    const char* operation;
    std::chrono::milliseconds handshakeDelay;
  };
  const Row rows[] = {{"login", 5500ms}, {"reply-match", 9s}};
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<std::future<testsupport::Exit>> runs;
  for (const auto& row : rows) {
    endpoints.push_back(std::make_unique<Endpoint>(Endpoint::Tls{certs.hostCert, certs.hostKey, 0, {}, row.handshakeDelay}));
    endpoints.back()->reply({200, "{\"token\":\"t\"}"});
    std::string request = "{\"operation\":\"" + std::string(row.operation) + "\",\"token\":\"" + std::string(43, 'k') + "\"}";
    runs.push_back(std::async(std::launch::async, [this, port = endpoints.back()->port(), request, operation = row.operation] {
      return control("mgmt.test", port, std::string(operation) + ".json", testsupport::program("control"), request);
    }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].operation);
    auto r = runs[i].get();
    EXPECT_EQ(r.out, "{\"status\":200,\"body\":{\"token\":\"t\"}}\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(endpoints[i]->requests().size(), 1u);
  }
}

// A connection that is never answered ends at the connect limit, long before "reply-match"'s 25 s.
TEST_F(ControlWine, ConnectLimitEndsAConnectionThatIsNeverAnswered) {
  controltest::FullBacklog listener;
  ASSERT_TRUE(listener.full());
  auto start = Clock::now();
  auto r = control("mgmt.test", listener.port(), "config.json", testsupport::program("control"),
                   "{\"operation\":\"reply-match\",\"token\":\"" + std::string(43, 'k') + "\"}");
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 12), "{\"status\":0,");
  EXPECT_GE(elapsed, 5s) << "the connection is waited for 5 s";
  EXPECT_LT(elapsed, 15s) << "the connect limit, not the exchange limit, ended the wait";
}

// Over Schannel as over OpenSSL: a body that only the end of the connection delimits gives the failure
// line when the connection simply ends, without the TLS close_notify, while a body that its length
// delimits needs no alert; two different Content-Length values give the failure line too. Wine's TLS
// stack also fails the read of a connection-delimited body that did end with close_notify (it gives
// the failure line here), where Windows' own Schannel reports the alert, so that case is shown on
// Linux only.
TEST_F(ControlWine, ResponseFramingOverTheSystemTlsStack) {
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string failure = "{\"status\":0,";
  struct Row {
    const char* name;
    controltest::Reply reply;
    std::string printed;  // the whole line, or the start of the failure line
    int code;
  } rows[] = {
      {"close-delimited, TCP ended alone", controltest::withoutCloseNotify(controltest::rawReply(head + "\r\n[1]")), failure, 1},
      {"length-delimited, TCP ended alone",
       controltest::withoutCloseNotify(controltest::rawReply(controltest::framed(head, "[2]"))), "{\"status\":200,\"body\":[2]}\n", 0},
      {"two different lengths", controltest::rawReply(head + "Content-Length: 3\r\nContent-Length: 2\r\n\r\n[3]"), failure, 1},
  };
  Endpoint tls(Endpoint::Tls{certs.hostCert, certs.hostKey});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tls.reply(row.reply);
    auto r = control("mgmt.test", tls.port());
    EXPECT_EQ(r.out.substr(0, row.printed.size()), row.printed);
    EXPECT_EQ(r.code, row.code);
  }
}

// On a Chinese system (ANSI code page GBK, 936) that ignores the manifest's UTF-8 code page, as Windows 10
// before 1903 does, a configuration path with Chinese characters is still found.
// NATIVE_PROGRAM_CONTROL_GBK runs control.exe that way.
TEST_F(ControlWine, ConfigurationPathOutsideTheAnsiCodePage) {
  const char* gbkControl = std::getenv("NATIVE_PROGRAM_CONTROL_GBK");
  if (gbkControl == nullptr) GTEST_SKIP() << "no control.exe on a GBK system given";
  std::filesystem::create_directory(dir.path() / "用户");
  Endpoint tls(Endpoint::Tls{certs.hostCert, certs.hostKey});
  tls.reply({200, "{\"token\":\"t\"}", true});
  auto r = control("mgmt.test", tls.port(), "用户/配置.json", gbkControl);
  EXPECT_EQ(r.out, "{\"status\":200,\"body\":{\"token\":\"t\"}}\n");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
