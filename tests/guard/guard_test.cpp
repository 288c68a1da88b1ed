// build/bin/guard as a process: actions, the result line and file, exit statuses, the watch process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "guard_fixture.h"

namespace {

using guardtest::Bed;
using guardtest::failureLine;
using namespace std::chrono_literals;

TEST(Guard, InstallVerifyRemoveWithResultFile) {
  Bed bed;
  auto config = bed.writeConfig();
  struct Step {
    const char* action;
    std::string line;
    int code;
  } steps[] = {
      {"verify", failureLine("network guard provider unavailable"), 1},
      {"install", R"({"ok":true})", 0},
      {"verify", R"({"ok":true})", 0},
      {"install", R"({"ok":true})", 0},
      {"remove", R"({"ok":true})", 0},
      {"verify", failureLine("network guard provider unavailable"), 1},
      {"remove", R"({"ok":true})", 0},
  };
  for (const auto& s : steps) {
    const auto result = bed.path(std::string(s.action) + ".result");
    auto exit = bed.guard({"-action", s.action, "--config", config, "-result=" + result});
    EXPECT_EQ(exit.out, s.line + "\n") << s.action;
    EXPECT_EQ(exit.code, s.code) << s.action;
    EXPECT_EQ(testsupport::readFile(result), s.line) << s.action;
    struct stat st{};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The action defaults to "verify"; a result file that cannot be written is ignored.
  auto exit = bed.guard({"-config", config, "-result", bed.path("missing/dir/result")});
  EXPECT_EQ(exit.out, failureLine("network guard provider unavailable") + "\n");
  EXPECT_EQ(exit.code, 1);
}

TEST(Guard, FailuresBeforeTheAction) {
  Bed bed;
  auto config = bed.writeConfig();
  const auto missing = bed.path("absent.json");
  auto blocked = bed.unwritableStoreEnv();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {"unknown action", {"-action", "Verify", "-config", config}, {}, failureLine("unknown action")},
      {"unknown action, unreadable configuration", {"-action", "bogus", "-config", missing}, {},
       failureLine("open " + missing + ": No such file or directory")},
      {"engine store cannot be written", {"-action", "verify", "-config", config}, {blocked}, ""},
  };
  for (const auto& c : cases) {
    auto exit = bed.guard(c.args, c.env);
    EXPECT_EQ(exit.code, 1) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(exit.out, c.line + "\n") << c.name;
    } else {
      EXPECT_TRUE(exit.out.starts_with(R"({"detail":"FwpmEngineOpen0 failed: access denied)")) << exit.out;
    }
  }
  bed.writeConfigText(R"({"client":5})");
  auto exit = bed.guard({"-config", config});
  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.out.starts_with(R"({"detail":")") && exit.out.find(R"(\"client\")") != std::string::npos)
      << exit.out;
  bed.writeConfigText(R"({"brokers":[]})");
  exit = bed.guard({"-action", "install", "-config", config});
  EXPECT_EQ(exit.out, failureLine("one to ten matching broker slots required") + "\n");
}

TEST(Guard, CommandLine) {
  Bed bed;
  auto undefined = bed.guard({"-bogus"});
  EXPECT_EQ(undefined.code, 2);
  EXPECT_TRUE(undefined.err.starts_with("flag provided but not defined: -bogus\nUsage of ")) << undefined.err;
  EXPECT_EQ(undefined.out, "");
  auto notNumber = bed.guard({"-parent", "x"});
  EXPECT_EQ(notNumber.code, 2);
  EXPECT_NE(notNumber.err.find("invalid value \"x\" for flag -parent"), std::string::npos) << notNumber.err;
  auto help = bed.guard({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("  -action string\n    \tverify, install or remove (default \"verify\")\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("  -parent uint\n    \tordinary client process to monitor\n"), std::string::npos);
}

TEST(Guard, WatchNeedsALiveClient) {
  Bed bed;
  auto config = bed.writeConfig();
  auto without = bed.guard({"-action", "watch", "-config", config});
  EXPECT_EQ(without.out, failureLine("client process required") + "\n");
  EXPECT_EQ(without.code, 1);

  // A process that does not exist: the opening error, and the handshake files stay.
  auto request = bed.path("guard.json.verify-x.request");
  std::ofstream(request) << "{}";
  testsupport::Child gone({"/bin/true"});
  auto pid = gone.pid();
  gone.wait();
  auto exit = bed.guard({"-action", "watch", "-config", config, "-parent", std::to_string(pid)});
  EXPECT_EQ(exit.out, failureLine("open process " + std::to_string(pid) + ": No such process") + "\n");
  EXPECT_TRUE(std::filesystem::exists(request));
}

TEST(Guard, WatchEndsWithItsClient) {
  Bed bed;
  auto config = bed.writeConfig();
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config}).code, 0);
  testsupport::Child client({"/bin/sleep", "60"});
  // Only the low 32 bits of -parent count.
  auto parent = (std::uint64_t{7} << 32) | static_cast<std::uint64_t>(client.pid());
  testsupport::Child watcher({testsupport::program("guard"), "-action", "watch", "-config", config, "-parent",
                              std::to_string(parent)},
                             {bed.storeEnv()});
  // While the client lives, "check" is answered, even for an engine store that cannot be written.
  auto check = bed.guard({"-action", "check", "-config", config}, {bed.unwritableStoreEnv()});
  EXPECT_EQ(check.out, "{\"ok\":true}\n");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(bed.handshakeFiles(), 2);

  client.kill();
  client.wait();
  auto status = watcher.wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(watcher.readRest(1s), "{\"ok\":true}\n");
  EXPECT_EQ(bed.handshakeFiles(), 0);
}

TEST(Guard, ScopedTestThenTheFinishMarker) {
  Bed bed;
  auto config = bed.writeConfigText(R"({"client":")" + bed.exe("qorvel-qa.exe") + R"(","brokers":[")" +
                                    bed.exe("qa-broker-1.exe") + R"(",")" + bed.exe("qa-broker-2.exe") +
                                    R"("],"endpoints":[{"ip":"127.0.0.1","port":1080},null]})");
  const auto finish = bed.path("finish");
  auto exit = bed.guard({"-action", "scoped-test", "-config", config, "-finish", "/" + finish});
  EXPECT_EQ(exit.out, "{\"ok\":true}\n");
  EXPECT_EQ(exit.code, 0);
  ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").size() == 1; }));
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n");

  std::ofstream(finish) << "";
  ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").empty(); }));
  EXPECT_EQ(testsupport::readFile(finish + ".cleanup.json"), R"({"ok":true})");
  EXPECT_NE(testsupport::readFile(bed.store()).find(R"("providers":[],"sublayers":[],"filters":[])"),
            std::string::npos);
  EXPECT_EQ(bed.handshakeFiles(), 0);
}

// Two guard processes installing the same policy at once: no transaction shields them from each
// other, so one may meet the other's objects ("already exists"), but nothing is lost.
TEST(Guard, TwoInstallsAtOnce) {
  for (int round = 0; round < 4; ++round) {
    Bed bed;
    auto config = bed.writeConfig(10, 0);
    testsupport::Child first({testsupport::program("guard"), "-action", "install", "-config", config},
                             {bed.storeEnv()});
    testsupport::Child second({testsupport::program("guard"), "-action", "install", "-config", config},
                              {bed.storeEnv()});
    auto a = first.wait(30s), b = second.wait(30s);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == 0 || *b == 0) << first.readRest(1s) << second.readRest(1s);
    for (auto* child : {&first, &second}) {
      auto line = child->readRest(1s);
      EXPECT_TRUE(line == "{\"ok\":true}\n" || line.find("already exists") != std::string::npos) << line;
    }
    EXPECT_EQ(bed.guard({"-config", config}).out, "{\"ok\":true}\n");
    auto store = testsupport::readFile(bed.store());
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = store.find(needle); at != std::string::npos; at = store.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("\"filterId\""), 45u);
    EXPECT_EQ(count("\"serviceName\""), 1u);
    EXPECT_EQ(count("\"weight\":60000"), 1u);
  }
}

}  // namespace
