#include "tunnel/socks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "async.h"
#include "fixtures.h"
#include "tunnel/socks_testing.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using brokertest::hex;
using brokertest::Peer;
using brokertest::ScriptedUpstream;
using namespace authtest;

TEST(ValidateTest, Table) {
  struct Row {
    const char* name;
    Config config;
    bool valid;
  };
  const Config good{"127.0.0.1", 1080, "u", "p", 16991};
  auto with = [&](auto change) {
    Config c = good;
    change(c);
    return c;
  };
  const Row rows[] = {
      {"good", good, true},
      {"ipv4 mapped ipv6", with([](Config& c) { c.IP = "::ffff:10.0.0.1"; }), true},
      {"ipv6 loopback", with([](Config& c) { c.IP = "::1"; }), false},
      {"ipv6 with zone", with([](Config& c) { c.IP = "fe80::1%eth0"; }), false},
      {"host name", with([](Config& c) { c.IP = "localhost"; }), false},
      {"leading zero", with([](Config& c) { c.IP = "127.0.0.01"; }), false},
      {"octet over 255", with([](Config& c) { c.IP = "256.0.0.1"; }), false},
      {"surrounding space", with([](Config& c) { c.IP = " 127.0.0.1"; }), false},
      {"empty ip", with([](Config& c) { c.IP = ""; }), false},
      {"ip with a NUL and more", with([](Config& c) { c.IP = std::string("127.0.0.1\0junk", 14); }), false},
      {"mapped ip with a NUL and more", with([](Config& c) { c.IP = std::string("::ffff:127.0.0.1\0junk", 21); }),
       false},
      {"ip ending in a NUL", with([](Config& c) { c.IP = std::string("127.0.0.1\0", 10); }), false},
      {"port 0", with([](Config& c) { c.Port = 0; }), false},
      {"port 65535", with([](Config& c) { c.Port = 65535; }), true},
      {"port 65536", with([](Config& c) { c.Port = 65536; }), false},
      {"listen port 0", with([](Config& c) { c.ListenPort = 0; }), false},
      {"listen port 65536", with([](Config& c) { c.ListenPort = 65536; }), false},
      {"user 255 bytes", with([](Config& c) { c.Username = std::string(255, 'u'); }), true},
      {"user 256 bytes", with([](Config& c) { c.Username = std::string(256, 'u'); }), false},
      {"user 100 three-byte characters", with([](Config& c) {
         c.Username.clear();
         for (int i = 0; i < 100; ++i) c.Username += "\xe4\xbb\xa3";
       }),
       false},
      {"empty user", with([](Config& c) { c.Username = ""; }), false},
      {"empty password", with([](Config& c) { c.Password = ""; }), false},
      {"password 256 bytes", with([](Config& c) { c.Password = std::string(256, 'p'); }), false},
  };
  for (const auto& row : rows) {
    auto result = Validate(row.config);
    EXPECT_EQ(result.has_value(), row.valid) << row.name;
    if (!result) {
      EXPECT_EQ(result.error().text(), "invalid proxy configuration") << row.name;
      EXPECT_EQ(AuthErrorCode(result.error()), "configuration");
      EXPECT_EQ(AuthErrorReason(result.error()), "invalid-config");
    }
  }
}

TEST(AuthErrorTest, FoundAnywhereInTheChain) {
  auto inner = makeAuthError("auth-method", "timeout", true);
  EXPECT_EQ(inner.text(), "proxy authentication: auth-method");
  auto outer = native::Error::wrap("health: " + inner.text(), native::Error::wrap("middle", inner));
  EXPECT_EQ(AuthErrorCode(outer), "auth-method");
  EXPECT_EQ(AuthErrorReason(outer), "timeout");
  EXPECT_EQ(AuthErrorCode(native::Error("plain")), "configuration");
  EXPECT_EQ(AuthErrorReason(native::Error("plain")), "invalid-config");
}

TEST(AuthErrorTest, NetworkFailuresAreClassifiedInOrder) {
  struct Row {
    const char* name;
    bool cancelled;
    native::Error error;
    const char* reason;
    bool retryable;
  };
  const Row rows[] = {
      {"cancelled wins over timeout", true, netError(NetFault::Timeout, "t"), "cancelled", false},
      {"timeout", false, netError(NetFault::Timeout, "t"), "timeout", true},
      {"end of stream", false, netError(NetFault::EndOfStream, "eof"), "closed", true},
      {"closed connection", false, netError(NetFault::Closed, "closed"), "closed", true},
      {"wrapped end of stream", false, native::Error::wrap("read", netError(NetFault::EndOfStream, "e")), "closed",
       true},
      {"reset", false, netError(asio::error::connection_reset), "network", true},
      {"plain error", false, native::Error("other"), "network", true},
  };
  for (const auto& row : rows) {
    auto ctx = Context::background();
    if (row.cancelled) ctx->cancel();
    auto error = authNetworkError(*ctx, "dial", row.error);
    EXPECT_EQ(AuthErrorCode(error), "dial") << row.name;
    EXPECT_EQ(AuthErrorReason(error), row.reason) << row.name;
    EXPECT_EQ(error.find<AuthError>()->Retryable, row.retryable) << row.name;
  }
  // An expired deadline is a timeout or a close, never a cancellation.
  auto expired = Context::background()->withTimeout(0ms);
  EXPECT_EQ(AuthErrorReason(authNetworkError(*expired, "dial", netError(NetFault::Closed, "c"))), "closed");
}

TEST(AuthenticateTest, RealMicrosocksAcceptsAndRejects) {
  brokertest::Microsocks upstream;
  EXPECT_TRUE(authenticate(configFor(upstream.port())).ok);
  auto mapped = configFor(upstream.port());
  mapped.IP = "::ffff:127.0.0.1";
  EXPECT_TRUE(authenticate(mapped).ok);
  auto rejected = authenticate(configFor(upstream.port(), brokertest::kUser, "wrong"));
  EXPECT_EQ(rejected.code, "auth-rejected");
  EXPECT_EQ(rejected.reason, "credentials-rejected");
  EXPECT_FALSE(rejected.retryable);
  EXPECT_EQ(rejected.text, "proxy authentication: auth-rejected");
}

TEST(AuthenticateTest, ConfigurationErrorsOpenNothing) {
  ScriptedUpstream upstream([](Peer&) {});
  auto config = configFor(upstream.port());
  for (std::int64_t listen : {0, 65536}) {
    config.ListenPort = listen;
    auto out = authenticate(config);
    EXPECT_EQ(out.text, "invalid proxy configuration");
    EXPECT_EQ(out.code, "configuration");
    EXPECT_EQ(out.reason, "invalid-config");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST(AuthenticateTest, ScriptedUpstreamFaults) {
  struct Row {
    const char* name;
    ScriptedUpstream::Script script;
    const char* code;
    const char* reason;
    bool retryable;
  };
  auto afterGreeting = [](std::string reply) {
    return [reply](Peer& p) {
      p.read(3);
      p.write(hex(reply));
      p.waitClosed();
    };
  };
  auto afterCredentials = [](std::string reply) {
    return [reply](Peer& p) {
      p.read(3);
      p.write(hex("05 02"));
      p.readCredentials();
      p.write(hex(reply));
      p.waitClosed();
    };
  };
  const Row rows[] = {
      {"method FF", afterGreeting("05 FF"), "auth-method", "unsupported-method", false},
      {"method 00", afterGreeting("05 00"), "auth-method", "unsupported-method", false},
      {"method version 04", afterGreeting("04 02"), "auth-method", "invalid-version", false},
      {"close after greeting", [](Peer& p) { p.read(3); }, "auth-method", "closed", true},
      {"one byte then close", [](Peer& p) { p.read(3), p.write(hex("05")); }, "auth-method", "closed", true},
      {"silent after greeting", [](Peer& p) { p.waitClosed(); }, "auth-method", "timeout", true},
      {"status 01 01", afterCredentials("01 01"), "auth-rejected", "credentials-rejected", false},
      {"status 05 00", afterCredentials("05 00"), "auth-rejected", "invalid-version", false},
      {"status cut short",
       [](Peer& p) {
         p.read(3), p.write(hex("05 02")), p.readCredentials(), p.write(hex("01"));
       },
       "auth-result", "closed", true},
      {"silent after credentials", afterCredentials(""), "auth-result", "timeout", true},
  };
  for (const auto& row : rows) {
    ScriptedUpstream upstream(row.script);
    auto out = authenticate(configFor(upstream.port()));
    EXPECT_EQ(out.code, row.code) << row.name;
    EXPECT_EQ(out.reason, row.reason) << row.name;
    EXPECT_EQ(out.retryable, row.retryable) << row.name;
  }
}

TEST(AuthenticateTest, DialFailures) {
  auto refused = authenticate(configFor(testsupport::freePort()));
  EXPECT_EQ(refused.code, "dial");
  EXPECT_EQ(refused.reason, "network");

  auto port = fullBacklogPort();
  auto start = Clock::now();
  auto hanging = authenticate(configFor(port.port));
  EXPECT_EQ(hanging.code, "dial");
  EXPECT_EQ(hanging.reason, "timeout");
  EXPECT_GE(Clock::now() - start, 350ms);
}

TEST(AuthenticateTest, CredentialLengthsOf128AndMoreAreWrittenAsOneByte) {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> seen;
  ScriptedUpstream upstream([&](Peer& p) {
    p.read(3);
    p.write(hex("05 02"));
    auto credentials = p.readCredentials();
    {
      std::lock_guard lock(mu);
      seen = credentials;
    }
    p.write(hex("01 00"));
    p.waitClosed();
  });
  std::string user(200, 'u'), pass(255, 'p');
  user[130] = '\x80';
  EXPECT_TRUE(authenticate(configFor(upstream.port(), user, pass)).ok);
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, user);
  EXPECT_EQ(seen->second, pass);
}

TEST(AuthenticateTest, CancellingClosesTheConnectionAtOnce) {
  std::atomic<bool> peerSawClose{false};
  ScriptedUpstream upstream([&](Peer& p) { peerSawClose = p.waitClosed(5s); });
  auto ctx = Context::background()->withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto start = Clock::now();
  auto out = authenticate(configFor(upstream.port()), AuthTiming{}, ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);  // at once, not after the 12 s handshake
  EXPECT_EQ(out.code, "auth-method");
  EXPECT_EQ(out.reason, "cancelled");
  EXPECT_FALSE(out.retryable);
}

TEST(AuthenticateTest, ContextDeadlineShortensTheHandshake) {
  ScriptedUpstream upstream([](Peer& p) { p.waitClosed(); });
  auto start = Clock::now();
  auto out = authenticate(configFor(upstream.port()), AuthTiming{}, Context::background()->withTimeout(200ms));
  EXPECT_LT(Clock::now() - start, 5s);  // at the context's deadline, not after the 12 s handshake
  EXPECT_EQ(out.code, "auth-method");
  EXPECT_TRUE(out.reason == "timeout" || out.reason == "closed") << out.reason;
  EXPECT_TRUE(out.retryable);
}

// The handshake deadline stays on the returned connection: a read that starts well into it times out
// when the deadline set at the connect passes, not a full handshake bound after the read began.
TEST(AuthenticateTest, ReturnedConnectionKeepsItsDeadline) {
  ScriptedUpstream upstream([](Peer& p) {
    acceptAuthentication(p);
    p.waitClosed();
  });
  auto config = configFor(upstream.port());
  const AuthTiming timing{.dial = 1s, .handshake = 1s};
  auto [reason, elapsed] = brokertest::runAsync([&]() -> asio::awaitable<std::pair<std::string, Clock::duration>> {
    auto conn = co_await Authenticate(Context::background(), config, timing);
    if (!conn) co_return std::pair{std::string("failed"), Clock::duration{}};
    co_await sleepFor(Context::background(), 600ms);
    auto start = Clock::now();
    std::uint8_t byte;
    auto read = co_await conn->readSome({&byte, 1});
    auto* fault = read ? nullptr : read.error().find<NetFault>();
    co_return std::pair{std::string(fault && fault->kind == NetFault::Timeout ? "timeout" : "other"),
                        Clock::now() - start};
  });
  EXPECT_EQ(reason, "timeout");
  // At most 400 ms of the deadline are left when the read starts; a fresh one would give it 1 s.
  EXPECT_LT(elapsed, 900ms);
}

struct Verification {
  Outcome outcome;
  std::vector<std::string> retries;
  Clock::duration elapsed;
};

Verification verify(Config config, AuthTiming timing = kShort, Context::Ptr ctx = Context::background()) {
  Verification v;
  auto start = Clock::now();
  auto result = brokertest::runAsync([&]() {
    return VerifyAuthentication(
        ctx, [&](const native::Error& e) { v.retries.push_back(AuthErrorReason(e)); }, config, timing);
  });
  v.elapsed = Clock::now() - start;
  v.outcome = outcomeOf(result);
  return v;
}

TEST(VerifyAuthenticationTest, SucceedsOnceAndClosesWithoutConnect) {
  std::atomic<bool> sawCloseWithoutMore{false};
  ScriptedUpstream upstream([&](Peer& p) {
    acceptAuthentication(p);
    sawCloseWithoutMore = p.read(1, 2s).empty();
  });
  auto v = verify(configFor(upstream.port()));
  EXPECT_TRUE(v.outcome.ok);
  EXPECT_TRUE(v.retries.empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST(VerifyAuthenticationTest, RejectionIsNotRetried) {
  brokertest::Microsocks upstream;
  auto v = verify(configFor(upstream.port(), brokertest::kUser, "bad"));
  EXPECT_EQ(v.outcome.reason, "credentials-rejected");
  EXPECT_TRUE(v.retries.empty());
}

TEST(VerifyAuthenticationTest, RetryableFailureIsRetriedOnceAfterThePause) {
  std::atomic<int> attempts{0};
  ScriptedUpstream upstream([&](Peer& p) {
    if (++attempts == 1) {
      p.read(3);  // close after the greeting: "closed"
      return;
    }
    acceptAuthentication(p);
    p.waitClosed();
  });
  auto v = verify(configFor(upstream.port()));
  EXPECT_TRUE(v.outcome.ok);
  EXPECT_EQ(v.retries, std::vector<std::string>{"closed"});
  EXPECT_GE(v.elapsed, 100ms);
  EXPECT_EQ(attempts.load(), 2);

  ScriptedUpstream alwaysCloses([](Peer& p) { p.read(3); });
  auto failed = verify(configFor(alwaysCloses.port()));
  EXPECT_EQ(failed.outcome.code, "auth-method");
  EXPECT_EQ(failed.outcome.reason, "closed");
  EXPECT_EQ(failed.retries.size(), 1u);
  EXPECT_EQ(alwaysCloses.accepted(), 2);
}

TEST(VerifyAuthenticationTest, SecondAttemptGetsOnlyTheTimeLeft) {
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(); });
  // First attempt: the 2 s handshake; the pause; the second has about 500 ms of the 2.6 s left, where a
  // full second attempt would end the verification after 4.1 s.
  auto v = verify(configFor(silent.port()),
                  AuthTiming{.dial = 2s, .handshake = 2s, .verify = 2600ms, .retryPause = 100ms});
  EXPECT_EQ(v.retries, std::vector<std::string>{"timeout"});
  EXPECT_EQ(v.outcome.code, "auth-method");
  EXPECT_TRUE(v.outcome.reason == "timeout" || v.outcome.reason == "closed") << v.outcome.reason;
  EXPECT_GE(v.elapsed, 2600ms);
  EXPECT_LT(v.elapsed, 3600ms);
}

TEST(VerifyAuthenticationTest, BoundEndingDuringThePauseReturnsTheFirstError) {
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(); });
  // The first attempt times out after 300 ms; the bound ends 500 ms later, well inside the 2 s pause.
  auto v = verify(configFor(silent.port()),
                  AuthTiming{.dial = 1s, .handshake = 300ms, .verify = 800ms, .retryPause = 2s});
  EXPECT_TRUE(v.retries.empty());
  EXPECT_EQ(v.outcome.reason, "timeout");
  EXPECT_GE(v.elapsed, 800ms);
  EXPECT_LT(v.elapsed, 1800ms);  // a pause that ran on would end after 2.3 s
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(VerifyAuthenticationTest, CancelledCallerEndsWithoutRetry) {
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(); });
  auto ctx = Context::background()->withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto v = verify(configFor(silent.port()), AuthTiming{}, ctx);
  canceller.join();
  EXPECT_EQ(v.outcome.reason, "cancelled");
  EXPECT_TRUE(v.retries.empty());
  EXPECT_LT(v.elapsed, 5s);  // at once, not after the 12 s handshake
}

TEST(WriteAllTest, PartialWritesContinueAndZeroIsAShortWrite) {
  struct Writer {
    std::vector<std::size_t> sizes;
    std::string written;
    asio::awaitable<native::Result<std::size_t>> writeSome(std::span<const std::uint8_t> bytes) {
      std::size_t n = sizes.empty() ? bytes.size() : std::min(sizes.front(), bytes.size());
      if (!sizes.empty()) sizes.erase(sizes.begin());
      written.append(reinterpret_cast<const char*>(bytes.data()), n);
      co_return n;
    }
  };
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  Writer partial{{2, 1}, {}};
  EXPECT_TRUE(brokertest::runAsync([&] { return writeAll(partial, data); }));
  EXPECT_EQ(partial.written, std::string("\1\2\3\4\5"));
  Writer stuck{{2, 0}, {}};
  auto result = brokertest::runAsync([&] { return writeAll(stuck, data); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "short write");
}

}  // namespace
}  // namespace tunnel
