// Real-time bounds of authentication: 10 s to connect, 12 s for the handshake, 15 s per verification.
#include <gtest/gtest.h>

#include "tunnel/socks_testing.h"

namespace tunnel {
namespace {

using namespace authtest;
using brokertest::Peer;
using brokertest::ScriptedUpstream;

// A silent upstream times out the first attempt after 12 s; the second starts 500 ms later and the
// verification ends 15 s after it began.
TEST(AuthenticateSlowTest, VerificationOfASilentUpstreamTakesTwelveThenFifteenSeconds) {
  ScriptedUpstream silent([](Peer& p) { p.waitClosed(20s); });
  auto start = Clock::now();
  Clock::duration retryAt{};
  std::string firstReason;
  auto config = configFor(silent.port());
  auto result = brokertest::runAsync([&]() {
    return VerifyAuthentication(
        Context::background(),
        [&](const native::Error& e) {
          retryAt = Clock::now() - start;
          firstReason = AuthErrorReason(e);
        },
        config);
  });
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(firstReason, "timeout");
  EXPECT_GE(retryAt, 12500ms);
  EXPECT_LT(retryAt, 14s);
  ASSERT_FALSE(result);
  EXPECT_EQ(AuthErrorCode(result.error()), "auth-method");
  EXPECT_GE(elapsed, 15s);
  EXPECT_LT(elapsed, 17s);
}

TEST(AuthenticateSlowTest, DialGivesUpAfterTenSeconds) {
  auto port = fullBacklogPort();
  auto start = Clock::now();
  auto out = authenticate(configFor(port.port), AuthTiming{});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(out.code, "dial");
  EXPECT_EQ(out.reason, "timeout");
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 12s);
}

}  // namespace
}  // namespace tunnel
