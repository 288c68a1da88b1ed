// The real waits of guard: the 5 s of a "check" that nobody answers.
#include <gtest/gtest.h>

#include "guard_fixture.h"

namespace {

using guardtest::Bed;
using guardtest::failureLine;
using namespace std::chrono_literals;

// "check" with nobody answering waits its full 5 s.
TEST(GuardSlow, CheckWithoutAnAnswerer) {
  Bed bed;
  auto config = bed.writeConfigText(R"({"client":"not even a path"})");  // decodes; that is all check needs
  auto exit = bed.guard({"-action", "check", "-config", config});
  EXPECT_EQ(exit.out, failureLine("network guard verifier unavailable; enable protection") + "\n");
  EXPECT_EQ(exit.code, 1);
}

// "install" with a client and no watch process: the first Check waits its 5 s, then the started watch
// process answers the second.
TEST(GuardSlow, InstallStartsTheWatchProcess) {
  Bed bed;
  auto config = bed.writeConfig();
  testsupport::Child client({"/bin/sleep", "60"});
  auto exit = bed.guard({"-action", "install", "-config", config, "-parent", std::to_string(client.pid())});
  EXPECT_EQ(exit.out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.copies("watch").size(), 1u);
  // A later "check" opens no engine session: it succeeds even where the engine's store cannot be written.
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}, {bed.unwritableStoreEnv()}).out, "{\"ok\":true}\n");
}

}  // namespace
