// The real waits of guard: the 5 s of a "check" that nobody answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "guard_fixture.h"
#include "platform/crypto.h"

namespace {

using guardtest::Bed;
using guardtest::failureLine;
using namespace std::chrono_literals;

// "check" with nobody answering waits its full 5 s, and never longer, whatever lies at the response
// path: nothing, a FIFO that nobody writes, a link to a device that never ends. The three run side by side.
TEST(GuardSlow, CheckWithoutAnAnswererEndsAtItsDeadline) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  const std::string text = R"({"client":"not even a path"})";  // decodes; that is all check needs
  const std::string digest = platform::hexLower(platform::sha256(text));
  std::vector<std::unique_ptr<Bed>> beds;
  std::vector<std::unique_ptr<testsupport::Child>> checks;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto& bed = *beds.emplace_back(std::make_unique<Bed>());
    auto config = bed.writeConfigText(text);
    c.place(config + ".verify-" + digest + ".response");
    checks.push_back(std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::program("guard"), "-action", "check", "-config", config},
        std::vector<std::string>{bed.storeEnv()}));
  }
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto status = checks[i]->wait(30s);
    ASSERT_TRUE(status) << cases[i].name << ": check went on past its deadline";
    EXPECT_EQ(*status, 1) << cases[i].name;
    EXPECT_EQ(checks[i]->readRest(1s), failureLine("network guard verifier unavailable; enable protection") + "\n")
        << cases[i].name;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);  // each waited its whole deadline
}

// "install" with a client and no watch process: the first Check waits its 5 s, then the started watch
// process answers the second.
TEST(GuardSlow, InstallStartsTheWatchProcess) {
  Bed bed;
  auto config = bed.writeConfig();
  guardtest::ClientProcess client(bed.clientProgram());
  auto exit = bed.guard({"-action", "install", "-config", config, "-parent", client.id()});
  EXPECT_EQ(exit.out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.copies("watch").size(), 1u);
  // A later "check" opens no engine session: it succeeds even where the engine's store cannot be written.
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}, {bed.unwritableStoreEnv()}).out, "{\"ok\":true}\n");
}

}  // namespace
