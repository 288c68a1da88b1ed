// build/bin/broker as a process: configuration line, exit statuses, event lines byte for byte, commands.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using brokertest::BrokerProcess;
using brokertest::configLine;
using brokertest::kHealthOkLine;
using brokertest::kPass;
using brokertest::kReadyLine;
using brokertest::kUser;
using testsupport::program;

const std::string kInvalidConfig = "{\"type\":\"error\",\"message\":\"代理配置无效\"}\n";

testsupport::Exit runBroker(const std::string& input) { return testsupport::run({program("broker")}, input, 30s); }

TEST(BrokerTest, StartupExitStatuses) {
  brokertest::Microsocks upstream;
  auto closedPort = testsupport::freePort();
  brokertest::Fd busy(socket(AF_INET, SOCK_STREAM, 0));
  auto busyPort = testsupport::freePort();
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(busyPort);
    ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // A good configuration line in front of the upstream, but for its "ip" as written in JSON.
  auto withIP = [&](const std::string& ip) {
    auto line = configLine(upstream.port(), testsupport::freePort());
    return line.replace(line.find("127.0.0.1"), 9, ip);
  };
  const std::string startupFailed = "{\"failure\":{\"kind\":\"transport\",\"stage\":\"startup-authenticate\",";
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"empty input", "", 2, ""},
      {"first line too long", std::string(16384, ' ') + "\n", 2, ""},
      {"not json", "hello\n", 2, kInvalidConfig},
      {"empty first line", "\n", 2, kInvalidConfig},
      {"port as text", "{\"ip\":\"127.0.0.1\",\"port\":\"1080\",\"username\":\"u\",\"password\":\"p\",\"listenPort\":1}\n", 2,
       kInvalidConfig},
      {"port 0", configLine(0, 1080), 2, kInvalidConfig},
      {"ipv6 ip", "{\"ip\":\"::1\",\"port\":1,\"username\":\"u\",\"password\":\"p\",\"listenPort\":1}", 2, kInvalidConfig},
      {"ip with a NUL and more", withIP("127.0.0.1\\u0000junk"), 2, kInvalidConfig},
      {"mapped ip with a NUL and more", withIP("::ffff:127.0.0.1\\u0000junk"), 2, kInvalidConfig},
      {"credentials rejected", configLine(upstream.port(), testsupport::freePort(), kUser, "not-the-password"), 3,
       startupFailed + "\"code\":\"auth-rejected\",\"reason\":\"credentials-rejected\"},\"message\":\"远端代理认证或连接失败\",\"type\":\"error\"}\n"},
      {"upstream not listening", configLine(closedPort, testsupport::freePort()), 3,
       startupFailed + "\"code\":\"dial\",\"reason\":\"network\"},\"message\":\"远端代理认证或连接失败\",\"type\":\"error\"}\n"},
      {"local port in use", configLine(upstream.port(), busyPort), 4,
       "{\"message\":\"本地代理端口被占用\",\"type\":\"error\"}\n"},
      {"input ends after a good configuration", configLine(upstream.port(), testsupport::freePort()), 0,
       kReadyLine + "\n"},
      {"extra members and other letter case",
       "{\"IP\":\"127.0.0.1\",\"Port\":" + std::to_string(upstream.port()) + ",\"USERNAME\":\"" + kUser +
           "\",\"password\":\"" + kPass + "\",\"listenport\":" + std::to_string(testsupport::freePort()) +
           ",\"extra\":[1,2]}\r\n",
       0, kReadyLine + "\n"},
  };
  for (const auto& row : rows) {
    auto exit = runBroker(row.input);
    EXPECT_EQ(exit.code, row.status) << row.name;
    EXPECT_EQ(exit.out, row.out) << row.name;
    EXPECT_EQ(exit.err, "") << row.name;
    EXPECT_EQ(exit.out.find(kPass), std::string::npos) << row.name;
    EXPECT_EQ(exit.out.find("not-the-password"), std::string::npos) << row.name;
    EXPECT_EQ(exit.out.find(kUser), std::string::npos) << row.name;
  }
}

TEST(BrokerTest, CurlFetchesThroughTheBrokerAndEventsFollowByteForByte) {
  brokertest::Microsocks upstream;
  brokertest::HttpServer site("hello through the broker");
  BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());

  auto url = "http://127.0.0.1:" + std::to_string(site.port()) + "/page";
  auto proxy = "127.0.0.1:" + std::to_string(broker.port());
  auto fetched = testsupport::run({"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname", proxy, url}, "");
  EXPECT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "hello through the broker");

  // A destination that the upstream cannot reach is refused there: an event, but no health check.
  auto refusedPort = testsupport::freePort();
  auto refused = testsupport::run(
      {"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname", proxy,
       "http://127.0.0.1:" + std::to_string(refusedPort) + "/"},
      "");
  EXPECT_NE(refused.code, 0);
  auto line = broker.child().readLine(5s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("{\"failure\":{\"kind\":\"target\",\"stage\":\"connect-rejected\",\"host\":\"127.0.0.1\",\"port\":" +
                                std::to_string(refusedPort) + ",\"reply\":"))
      << *line;
  EXPECT_TRUE(line->ends_with("},\"message\":\"单个网页请求失败\",\"type\":\"request-error\"}")) << *line;
  EXPECT_FALSE(broker.child().readLine(1s));  // no health check followed

  broker.child().write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.child().readLine(5s), kHealthOkLine);

  // The upstream goes away: requests fail, and so does the health check that they start.
  upstream.stop();
  auto failed = testsupport::run({"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname", proxy, url}, "");
  EXPECT_NE(failed.code, 0);
  EXPECT_EQ(broker.child().readLine(5s),
            "{\"failure\":{\"kind\":\"transport\",\"stage\":\"authenticate\",\"code\":\"dial\",\"reason\":\"network\",\"host\":\"127.0.0.1\",\"port\":" +
                std::to_string(site.port()) + "},\"message\":\"单个网页请求失败\",\"type\":\"request-error\"}");
  EXPECT_EQ(broker.child().readLine(5s),
            "{\"failure\":{\"kind\":\"transport\",\"stage\":\"health-authenticate\",\"code\":\"dial\",\"reason\":\"network\"},\"message\":\"代理核验遇到短暂网络异常，正在进行最后一次核验\",\"type\":\"proxy-health-retry\"}");
  EXPECT_EQ(broker.child().readLine(5s),
            "{\"failure\":{\"kind\":\"transport\",\"stage\":\"health-authenticate\",\"code\":\"dial\",\"reason\":\"network\"},\"message\":\"代理独立核验失败，已停止联网\",\"type\":\"upstream-error\"}");

  broker.child().closeInput();
  EXPECT_EQ(broker.child().wait(5s), 0);
  EXPECT_EQ(broker.child().readRest(1s), "");
  EXPECT_EQ(broker.child().stderrText(), "");
}

TEST(BrokerTest, CheckCommandMatching) {
  brokertest::Microsocks upstream;
  BrokerProcess broker(upstream.port());
  ASSERT_TRUE(broker.ready());
  struct Row {
    const char* name;
    std::string line;
    bool triggers;
  };
  const Row rows[] = {
      {"check", "{\"type\":\"check\"}", true},
      {"member name in capitals", "{\"TYPE\":\"check\"}", true},
      {"extra members", "{\"type\":\"check\",\"id\":7}", true},
      {"value in capitals", "{\"type\":\"CHECK\"}", false},
      {"value with a space", "{\"type\":\"check \"}", false},
      {"other type", "{\"type\":\"status\"}", false},
      {"not json", "check", false},
      {"type not text", "{\"type\":1}", false},
      {"not an object", "[\"check\"]", false},
  };
  for (const auto& row : rows) {
    std::this_thread::sleep_for(2100ms * row.triggers);  // past the spacing of the previous check
    broker.child().write(row.line + "\n");
    auto line = broker.child().readLine(row.triggers ? 5000ms : 300ms);
    if (row.triggers) {
      EXPECT_EQ(line, kHealthOkLine) << row.name;
    } else {
      EXPECT_FALSE(line) << row.name;
    }
  }
}

}  // namespace
