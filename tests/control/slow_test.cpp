// The real time limits of control: 5 s for connecting, 8 s for an exchange, 25 s for "reply-match".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "endpoint.h"
#include "full_backlog.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(ControlSlow, ReplyMatchOutlastsTheOrdinaryLimit) {
  testsupport::TempDir dir;
  controltest::Endpoint ordinary, match;
  const controltest::Reply late{200, "{\"late\":true}", false, 10s};
  ordinary.reply(late);
  match.reply(late);
  auto config = [&](const controltest::Endpoint& e) {
    return dir.write("config-" + std::to_string(e.port()),
                     "{\"origin\":\"http://127.0.0.1:" + std::to_string(e.port()) +
                         "\",\"ip\":\"127.0.0.1\",\"localPreview\":true}")
        .string();
  };
  const std::string token(43, 'k');
  auto expired = testsupport::run({testsupport::program("control"), "-config", config(ordinary)},
                                  "{\"operation\":\"reply-status\",\"token\":\"" + token + "\"}", 30s);
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(ordinary.requests().size(), 1u);
  auto answered = testsupport::run({testsupport::program("control"), "-config", config(match)},
                                   "{\"operation\":\"reply-match\",\"token\":\"" + token + "\"}", 40s);
  EXPECT_EQ(answered.code, 0);
  EXPECT_EQ(answered.out, "{\"status\":200,\"body\":{\"late\":true}}\n");
}

TEST(ControlSlow, ConnectLimitIsFiveSeconds) {
  testsupport::TempDir dir;
  controltest::FullBacklog listener;
  ASSERT_TRUE(listener.full());
  auto config = dir.write("config", "{\"origin\":\"https://mgmt.test:" + std::to_string(listener.port()) +
                                        "\",\"ip\":\"127.0.0.1\"}");
  // "reply-match" has 25 s for the whole exchange, so only the connect limit can end it much earlier.
  auto start = std::chrono::steady_clock::now();
  auto r = testsupport::run({testsupport::program("control"), "-config", config.string()},
                            "{\"operation\":\"reply-match\",\"token\":\"" + std::string(43, 'k') + "\"}", 60s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 12), "{\"status\":0,");
  EXPECT_GE(elapsed, 5s) << "the connection is waited for 5 s";
  EXPECT_LT(elapsed, 20s) << "the connect limit, not the exchange limit, ended the wait";
}

}  // namespace
