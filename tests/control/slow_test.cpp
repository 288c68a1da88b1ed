// The real time limits of control: 8 s for an exchange, 25 s for "reply-match".
#include <gtest/gtest.h>

#include <string>

#include "endpoint.h"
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

}  // namespace
