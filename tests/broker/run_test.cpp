// The broker run in-process over pipes with shortened bounds: health checks, spacing, single flight,
// retries, shutdown during a check and the start-up bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "broker.h"
#include "fixtures.h"

namespace {

using namespace std::chrono_literals;
using brokertest::hex;
using brokertest::kHealthOkLine;
using brokertest::kReadyLine;
using brokertest::Peer;
using brokertest::ScriptedUpstream;
using Clock = std::chrono::steady_clock;

const broker::Timing kShort{.startup = 1s,
                            .healthSpacing = 500ms,
                            .healthBound = 1500ms,
                            .server = {.client = 1s, .auth = {.dial = 400ms, .handshake = 400ms, .retryPause = 100ms}}};

// broker::run on its own thread, its standard input and output as pipes.
class InProcessBroker {
 public:
  InProcessBroker(std::uint16_t upstreamPort, broker::Timing timing = kShort) : port(testsupport::freePort()) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    inWrite_ = brokertest::Fd(in[1]);
    outRead_ = brokertest::Fd(out[0]);
    write(brokertest::configLine(upstreamPort, port));
    status_ = std::async(std::launch::async, [inRead = in[0], outWrite = out[1], timing] {
      int status = broker::run(inRead, outWrite, timing);
      close(inRead);
      close(outWrite);
      return status;
    });
  }
  ~InProcessBroker() {
    inWrite_.reset();
    if (status_.valid()) status_.wait();
  }
  void write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(inWrite_.get(), text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() { inWrite_.reset(); }
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        auto line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{outRead_.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(outRead_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }

  std::uint16_t port;

 private:
  brokertest::Fd inWrite_, outRead_;
  std::string buffered_;
  std::future<int> status_;
};

// An upstream whose n-th connection (1-based; the first is the start-up) follows the n-th script, the
// last script serving all later ones; it records when each connection arrived.
class SequencedUpstream {
 public:
  explicit SequencedUpstream(std::vector<std::function<void(Peer&)>> scripts)
      : scripts_(std::move(scripts)), upstream_([this](Peer& p) { serve(p); }) {}
  std::uint16_t port() const { return upstream_.port(); }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void serve(Peer& p) {
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      arrivals_.push_back(Clock::now());
      index = std::min(arrivals_.size(), scripts_.size()) - 1;
    }
    scripts_[index](p);
  }
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::function<void(Peer&)>> scripts_;
  ScriptedUpstream upstream_;
};

void accepts(Peer& p) {
  brokertest::acceptAuthentication(p);
  p.waitClosed(3s);
}
void closesAfterGreeting(Peer& p) { p.read(3); }
void rejects(Peer& p) {
  p.read(3);
  p.write(hex("05 02"));
  p.readCredentials();
  p.write(hex("01 01"));
  p.waitClosed(3s);
}
void silent(Peer& p) { p.waitClosed(5s); }

std::string healthFailure(const char* type, const char* message, const char* code, const char* reason) {
  return std::string("{\"failure\":{\"kind\":\"transport\",\"stage\":\"health-authenticate\",\"code\":\"") + code +
         "\",\"reason\":\"" + reason + "\"},\"message\":\"" + message + "\",\"type\":\"" + type + "\"}";
}
const char* kRetry = "代理核验遇到短暂网络异常，正在进行最后一次核验";
const char* kUpstreamError = "代理独立核验失败，已停止联网";

TEST(BrokerRunTest, SingleFlightDropsTriggersAndSpacingDelaysTheNext) {
  // The first verification is answered only after 500 ms, well within its handshake bound, so the
  // second check, read with the first, surely arrives while it runs.
  SequencedUpstream upstream({accepts, [](Peer& p) {
                                std::this_thread::sleep_for(500ms);
                                accepts(p);
                              },
                              accepts});
  broker::Timing timing = kShort;
  timing.server.auth.handshake = 3s;
  InProcessBroker broker(upstream.port(), timing);
  ASSERT_EQ(broker.readLine(), kReadyLine);
  broker.write("{\"type\":\"check\"}\n{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), kHealthOkLine);
  EXPECT_FALSE(broker.readLine(700ms));  // the second check was dropped, not queued
  EXPECT_EQ(upstream.arrivals().size(), 2u);

  // A check right after the previous one starts only when the spacing since that start has passed:
  // that start came after this check was sent, so the next verification arrives no sooner than the
  // spacing after it.
  auto sent = Clock::now();
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), kHealthOkLine);
  std::this_thread::sleep_for(300ms);  // the running flag drops right after the event is queued
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), kHealthOkLine);
  auto arrivals = upstream.arrivals();
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_GE(arrivals[3] - sent, 500ms);
}

TEST(BrokerRunTest, ARetryableFirstAttemptIsAnnouncedBeforeTheSecond) {
  SequencedUpstream upstream({accepts, closesAfterGreeting, accepts, closesAfterGreeting});
  InProcessBroker broker(upstream.port());
  ASSERT_EQ(broker.readLine(), kReadyLine);
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), healthFailure("proxy-health-retry", kRetry, "auth-method", "closed"));
  EXPECT_EQ(broker.readLine(), kHealthOkLine);

  std::this_thread::sleep_for(500ms);
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), healthFailure("proxy-health-retry", kRetry, "auth-method", "closed"));
  EXPECT_EQ(broker.readLine(), healthFailure("upstream-error", kUpstreamError, "auth-method", "closed"));
}

TEST(BrokerRunTest, RejectedCredentialsFailAtOnceWithoutRetry) {
  SequencedUpstream upstream({accepts, rejects});
  InProcessBroker broker(upstream.port());
  ASSERT_EQ(broker.readLine(), kReadyLine);
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), healthFailure("upstream-error", kUpstreamError, "auth-rejected", "credentials-rejected"));
  EXPECT_EQ(upstream.arrivals().size(), 2u);
}

TEST(BrokerRunTest, TransportFailureOfARequestStartsAHealthCheck) {
  SequencedUpstream upstream({accepts, silent, accepts});
  InProcessBroker broker(upstream.port());
  ASSERT_EQ(broker.readLine(), kReadyLine);
  auto client = brokertest::connectTo(broker.port);
  brokertest::sendBytes(client.get(), hex("05 01 00") + brokertest::connectRequestIPv4(8080));
  EXPECT_EQ(broker.readLine(),
            "{\"failure\":{\"kind\":\"transport\",\"stage\":\"authenticate\",\"code\":\"auth-method\",\"reason\":"
            "\"timeout\",\"host\":\"127.0.0.1\",\"port\":8080},\"message\":\"单个网页请求失败\",\"type\":\"request-error\"}");
  EXPECT_EQ(broker.readLine(), kHealthOkLine);
}

TEST(BrokerRunTest, RefusedDestinationIsReportedWithoutHealthCheck) {
  SequencedUpstream upstream({accepts, [](Peer& p) {
                                brokertest::acceptAuthentication(p);
                                brokertest::readConnectRequest(p);
                                p.write(hex("05 04 00 01 00 00 00 00 00 00"));
                                p.waitClosed(3s);
                              }});
  InProcessBroker broker(upstream.port());
  ASSERT_EQ(broker.readLine(), kReadyLine);
  auto client = brokertest::connectTo(broker.port);
  // A host name that is not valid UTF-8 is written with U+FFFD in place of the bad byte.
  brokertest::sendBytes(client.get(), hex("05 01 00") + brokertest::connectRequestDomain("bad\xff.test", 443));
  EXPECT_EQ(brokertest::readBytes(client.get(), 12), hex("05 00 05 04 00 01 00 00 00 00 00 00"));
  EXPECT_EQ(broker.readLine(),
            "{\"failure\":{\"kind\":\"target\",\"stage\":\"connect-rejected\",\"host\":\"bad\xef\xbf\xbd.test\","
            "\"port\":443,\"reply\":4},\"message\":\"单个网页请求失败\",\"type\":\"request-error\"}");
  EXPECT_FALSE(broker.readLine(700ms));
  EXPECT_EQ(upstream.arrivals().size(), 2u);
}

// The first attempt fails at once and the second meets a silent upstream: the health bound ends it long
// before its own 5 s handshake would.
TEST(BrokerRunTest, HealthCheckIsBoundedAsAWhole) {
  SequencedUpstream upstream({accepts, closesAfterGreeting, silent});
  broker::Timing timing = kShort;
  timing.healthBound = 600ms;
  timing.server.auth.handshake = 5s;
  InProcessBroker broker(upstream.port(), timing);
  ASSERT_EQ(broker.readLine(), kReadyLine);
  auto start = Clock::now();
  broker.write("{\"type\":\"check\"}\n");
  EXPECT_EQ(broker.readLine(), healthFailure("proxy-health-retry", kRetry, "auth-method", "closed"));
  auto line = broker.readLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(*line == healthFailure("upstream-error", kUpstreamError, "auth-method", "timeout") ||
              *line == healthFailure("upstream-error", kUpstreamError, "auth-method", "closed"))
      << *line;
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(BrokerRunTest, InputEndingDuringAHealthCheckEndsWithoutEvent) {
  SequencedUpstream upstream({accepts, silent});
  broker::Timing timing = kShort;
  timing.server.auth.handshake = 5s;
  InProcessBroker broker(upstream.port(), timing);
  ASSERT_EQ(broker.readLine(), kReadyLine);
  broker.write("{\"type\":\"check\"}\n");
  std::this_thread::sleep_for(200ms);
  broker.closeInput();
  EXPECT_EQ(broker.wait(3s), 0);  // the check alone would hold it for 5 s
  EXPECT_FALSE(broker.readLine(200ms));
}

TEST(BrokerRunTest, StartupAuthenticationIsBounded) {
  SequencedUpstream upstream({silent});
  broker::Timing timing = kShort;
  timing.startup = 300ms;
  timing.server.auth.handshake = 5s;
  InProcessBroker broker(upstream.port(), timing);
  auto start = Clock::now();
  auto line = broker.readLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("{\"failure\":{\"kind\":\"transport\",\"stage\":\"startup-authenticate\",\"code\":\"auth-method\",\"reason\":\""))
      << *line;
  EXPECT_EQ(broker.wait(3s), 3);
  EXPECT_LT(Clock::now() - start, 3s);  // the handshake alone would take 5 s
}

}  // namespace
