// build/bin/guard as a process: actions, the result line and file, exit statuses, the watch process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "guard_fixture.h"

namespace {

using guardtest::Bed;
using guardtest::failureLine;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& needle);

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
    if (!guardtest::windowsGuard()) {  // Windows files have no mode bits
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The action defaults to "verify"; a result file that cannot be written is ignored.
  auto exit = bed.guard({"-config", config, "-result", bed.path("missing/dir/result")});
  EXPECT_EQ(exit.out, failureLine("network guard provider unavailable") + "\n");
  EXPECT_EQ(exit.code, 1);
}

// The engine's store edited under an installed policy, as another program or a person would: verify
// reads what the engine holds. Another sublayer at the guard's weight makes install take the next one.
TEST(Guard, VerifyReadsWhatTheEngineHolds) {
  struct Case {
    const char* name;
    std::string from, to;  // the first occurrence of `from` in the store becomes `to`
    bool last;             // ... or the last one
    std::string detailStart;
  } cases[] = {
      {"a filter disabled", R"("disabled":false})", R"("disabled":true})", true,
       "network guard rule differs: broker block IPv6; expected="},
      {"a condition changed", R"("type":"uint8","number":6})", R"("type":"uint8","number":17})", false,
       "network guard rule differs: client block UDP; expected="},
      {"a filter's name changed", R"("name":"client block low ports")", R"("name":"renamed")", false, ""},
  };
  for (const auto& c : cases) {
    Bed bed;
    auto config = bed.writeConfig();
    auto installed = bed.guard({"-action", "install", "-config", config});
    ASSERT_EQ(installed.code, 0) << c.name << ": " << installed.out << installed.err;
    auto store = testsupport::readFile(bed.store());
    auto at = c.last ? store.rfind(c.from) : store.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    std::ofstream(bed.store(), std::ios::trunc) << store.replace(at, c.from.size(), c.to);
    auto exit = bed.guard({"-action", "verify", "-config", config});
    if (c.detailStart.empty()) {
      EXPECT_EQ(exit.out, "{\"ok\":true}\n") << c.name;
      continue;
    }
    EXPECT_EQ(exit.code, 1) << c.name;
    EXPECT_TRUE(exit.out.starts_with(R"({"detail":")" + c.detailStart)) << c.name << ": " << exit.out;
  }

  Bed bed;
  auto config = bed.writeConfig();
  std::filesystem::create_directories(std::filesystem::path(bed.store()).parent_path());
  std::ofstream(bed.store()) << R"({"providers":[],"sublayers":[{"id":"{0B5E2A11-0000-4000-8000-000000000001}",)"
                                R"("name":"another product","persistent":true,"weight":60000}],"filters":[]})";
  EXPECT_EQ(bed.guard({"-action", "install", "-config", config}).out, "{\"ok\":true}\n");
  EXPECT_NE(testsupport::readFile(bed.store()).find(R"("name":"Velmora deny bypass")"), std::string::npos);
  EXPECT_NE(testsupport::readFile(bed.store()).find(R"("weight":60001)"), std::string::npos);
  EXPECT_EQ(bed.guard({"-action", "verify", "-config", config}).out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.guard({"-action", "remove", "-config", config}).out, "{\"ok\":true}\n");
}

// An engine that holds 260 filters of another product, with condition forms the guard never writes
// (ranges, address masks, security descriptors): every enumeration crosses several pages, the foreign
// values pass through as opaque ones, and the guard touches none of those filters.
TEST(Guard, ForeignFiltersAcrossSeveralPages) {
  Bed bed;
  auto config = bed.writeConfig();
  std::string filters;
  const char* forms[] = {"258", "256", "14"};
  for (int i = 0; i < 260; ++i) {
    char key[40];
    std::snprintf(key, sizeof key, "{%08X-0000-4000-8000-000000000001}", i + 1);
    filters += std::string(i == 0 ? "" : ",") + R"({"id":")" + key + R"(","filterId":)" + std::to_string(i + 1) +
               R"(,"name":"another product","layer":"{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}","weight":5,)"
               R"("conditions":[{"field":"{C35A604D-D22B-4E1A-91B4-68F674EE674B}","match":5,"type":"opaque","number":)" +
               forms[i % 3] + R"(}],"action":4098})";
  }
  std::filesystem::create_directories(std::filesystem::path(bed.store()).parent_path());
  std::ofstream(bed.store()) << R"({"nextFilterId":261,"providers":[],"sublayers":[],"filters":[)" + filters + "]}";
  for (const char* action : {"install", "verify", "remove"}) {
    EXPECT_EQ(bed.guard({"-action", action, "-config", config}).out, "{\"ok\":true}\n") << action;
  }
  EXPECT_EQ(occurrences(testsupport::readFile(bed.store()), R"("name":"another product")"), 260u);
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
       failureLine("open " + missing + ": " + guardtest::systemText("No such file or directory", "File not found"))},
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
  // A NUL in an executable path: the part before it is an existing file, but the path names none.
  bed.writeConfigText(R"({"client":")" + bed.exe("client.exe") + R"(\u0000.exe","brokers":[")" +
                      bed.exe("broker-1.exe") + R"("],"endpoints":[null]})");
  exit = bed.guard({"-action", "install", "-config", config});
  EXPECT_EQ(exit.out, failureLine("executable missing") + "\n");
  EXPECT_EQ(testsupport::readFile(bed.store()).find("Velmora"), std::string::npos);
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

// The result line waits for a non-blocking standard output that is full when it comes, and so does the
// usage text on standard error: each arrives whole once the reader comes back a second later.
TEST(Guard, LinesWaitForAFullNonBlockingPipe) {
  Bed bed;
  const auto missing = bed.path("absent.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int stream;
  } cases[] = {
      {"result line", {"-action", "bogus", "-config", missing}, 1},
      {"usage text", {"-bogus"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = bed.guard(c.args);
    std::vector<std::string> argv{testsupport::program("guard")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto late = testsupport::runIntoFullPipe(argv, c.stream, 1s);
    EXPECT_FALSE((c.stream == 1 ? expected.out : expected.err).empty());
    EXPECT_EQ(late.out, c.stream == 1 ? expected.out : expected.err);
    EXPECT_EQ(late.code, expected.code);
  }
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
  std::string pid;
  {
    guardtest::ClientProcess gone(bed.clientProgram());
    pid = gone.id();
    gone.end();
  }
  auto exit = bed.guard({"-action", "watch", "-config", config, "-parent", pid});
  EXPECT_EQ(exit.out,
            failureLine("open process " + pid + ": " + guardtest::systemText("No such process", "Invalid parameter")) +
                "\n");
  EXPECT_TRUE(std::filesystem::exists(request));
}

TEST(Guard, WatchEndsWithItsClient) {
  Bed bed;
  auto config = bed.writeConfig();
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config}).code, 0);
  guardtest::ClientProcess client(bed.clientProgram());
  // Only the low 32 bits of -parent count.
  auto parent = (std::uint64_t{7} << 32) | client.number();
  testsupport::Child watcher({testsupport::program("guard"), "-action", "watch", "-config", config, "-parent",
                              std::to_string(parent)},
                             {bed.storeEnv()});
  // While the client lives, "check" is answered, even for an engine store that cannot be written.
  auto check = bed.guard({"-action", "check", "-config", config}, {bed.unwritableStoreEnv()});
  EXPECT_EQ(check.out, "{\"ok\":true}\n");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(bed.handshakeFiles(), 2);

  client.end();
  auto status = watcher.wait(10s);  // it polls every 150 ms; room for a loaded machine to run it late
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(watcher.readRest(1s), "{\"ok\":true}\n");
  EXPECT_EQ(bed.handshakeFiles(), 0);
}

TEST(Guard, ScopedTestThenTheFinishMarker) {
  Bed bed;
  auto config = bed.writeFixtureConfig();
  const auto finish = bed.path("finish");
  auto exit = bed.guard({"-action", "scoped-test", "-config", config, "-finish", bed.absolute("finish")});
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

// Every file the guard writes for another process (the result file, the handshake files, the cleanup
// record) takes the place of what lies at its path: a hard link there to a file of someone else's leaves
// that file as it was.
TEST(Guard, FilesForOthersReplaceHardLinksInsteadOfWritingThroughThem) {
  Bed bed;
  auto config = bed.writeFixtureConfig();
  const auto kept = bed.path("kept"), finish = bed.path("finish");
  std::ofstream(kept) << "kept";
  auto linkToKept = [&](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_hard_link(kept, path);
  };
  linkToKept(bed.path("result"));
  linkToKept(finish + ".cleanup.json");
  auto exit = bed.guard({"-action", "scoped-test", "-config", config, "-finish", bed.absolute("finish"), "-result",
                         bed.path("result")});
  ASSERT_EQ(exit.out, "{\"ok\":true}\n");
  EXPECT_EQ(testsupport::readFile(bed.path("result")), R"({"ok":true})");
  ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").size() == 1; }));

  ASSERT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n");
  for (const char* suffix : {".request", ".response"}) {
    const auto file = bed.handshakeFile(suffix);
    ASSERT_FALSE(file.empty()) << suffix;
    linkToKept(file);
  }
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.handshakeFiles(), 2);

  std::ofstream(finish) << "";
  ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").empty(); }));
  EXPECT_EQ(testsupport::readFile(finish + ".cleanup.json"), R"({"ok":true})");
  EXPECT_EQ(testsupport::readFile(kept), "kept");
  EXPECT_EQ(std::filesystem::hard_link_count(kept), 1u);
}

// Runs the guard commands side by side against the bed's engine; the exit status and the output of each.
std::vector<std::pair<int, std::string>> sideBySide(const Bed& bed,
                                                    const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::unique_ptr<testsupport::Child>> children;
  for (auto args : commands) {
    args.insert(args.begin(), testsupport::program("guard"));
    children.push_back(std::make_unique<testsupport::Child>(args, std::vector<std::string>{bed.storeEnv()}));
  }
  std::vector<std::pair<int, std::string>> results;
  for (auto& child : children) {
    auto status = child->wait(30s);
    results.emplace_back(status.value_or(-1), child->readRest(1s));
  }
  return results;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Two guard processes installing the same policy at once: no transaction shields them from each other,
// so each meets objects that the other added a moment before; it reads them again, finds them as it
// wants them, and carries on. Both succeed, and nothing is added twice.
TEST(Guard, TwoInstallsAtOnceBothSucceed) {
  for (int round = 0; round < 4; ++round) {
    Bed bed;
    auto config = bed.writeConfig(10, 0);
    SCOPED_TRACE(round);
    const std::vector<std::string> install{"-action", "install", "-config", config};
    for (const auto& [code, out] : sideBySide(bed, {install, install})) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, "{\"ok\":true}\n");
    }
    EXPECT_EQ(bed.guard({"-config", config}).out, "{\"ok\":true}\n");
    auto store = testsupport::readFile(bed.store());
    EXPECT_EQ(occurrences(store, "\"filterId\""), 45u);
    EXPECT_EQ(occurrences(store, "\"serviceName\""), 1u);
    EXPECT_EQ(occurrences(store, "\"weight\":60000"), 1u);
  }
}

// A client that restarts: its new process installs while the old one ends, either before that install
// has finished or just after it. Once the install succeeded, checks are answered for as long as the new
// process runs, also well after the old client's end, which a watch process that served the old client
// alone would have seen within a few polls. When the new client ends, no watch process is left.
TEST(Guard, ARestartedClientKeepsItsWatch) {
  for (bool duringInstall : {false, true}) {
    SCOPED_TRACE(duringInstall ? "the old client ends during the install" : "the old client ends after it");
    Bed bed;
    auto config = bed.writeConfig();
    guardtest::ClientProcess oldClient(bed.clientProgram());
    ASSERT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", oldClient.id()}).out, "{\"ok\":true}\n");
    guardtest::ClientProcess newClient(bed.clientProgram());
    testsupport::Child installing({testsupport::program("guard"), "-action", "install", "-config", config, "-parent",
                                   newClient.id()},
                                  {bed.storeEnv()});
    if (duringInstall) oldClient.end();
    EXPECT_EQ(installing.wait(30s), 0);
    EXPECT_EQ(installing.readRest(1s), "{\"ok\":true}\n");
    oldClient.end();
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n") << "check " << i;
    }
    newClient.end();
    EXPECT_TRUE(guardtest::eventually([&] { return bed.copies("watch").empty(); }));
    EXPECT_EQ(bed.handshakeFiles(), 0);
  }
}

// The client checks from several places at once, round after round: every check is answered, although
// each request may replace another that was not answered yet.
TEST(Guard, ChecksSideBySideAreAllAnswered) {
  Bed bed;
  auto config = bed.writeConfig();
  guardtest::ClientProcess client(bed.clientProgram());
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", client.id()}).out, "{\"ok\":true}\n");
  const std::vector<std::string> check{"-action", "check", "-config", config};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [code, out] : sideBySide(bed, {check, check, check, check})) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, "{\"ok\":true}\n");
    }
  }
  client.end();
}

// An install beside a scoped self-test of the same configuration. Both install the same objects and both
// take the legacy installation away, so the install may take the planted legacy provider away before the
// self-test has added its sublayer: the self-test then fails and removes the policy, and that removal may
// in turn pull the install's objects from under it. Whatever the order, each process ends with a result
// line that matches its exit status, a self-test that succeeded leaves its cleanup process to remove
// everything at the marker, and an install afterwards succeeds with no legacy object left.
TEST(Guard, AnInstallRacingAScopedTestEndsCleanly) {
  const std::string ok = "{\"ok\":true}\n";
  for (int round = 0; round < 3; ++round) {
    Bed bed;
    auto config = bed.writeFixtureConfig("127.0.0.1", 8);
    const auto finish = bed.path("finish");
    SCOPED_TRACE(round);
    auto results = sideBySide(bed, {{"-action", "scoped-test", "-config", config, "-finish", bed.absolute("finish")},
                                    {"-action", "install", "-config", config}});
    for (const auto& [code, out] : results) {
      const bool failed = code == 1 && out.starts_with("{\"detail\":") && out.ends_with(",\"ok\":false}\n");
      EXPECT_TRUE((code == 0 && out == ok) || failed) << code << " " << out;
    }
    if (results[0].first == 0) {
      ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").size() == 1; }));
      std::ofstream(finish) << "";
      ASSERT_TRUE(guardtest::eventually([&] { return bed.copies("scoped-cleanup").empty(); }));
      EXPECT_EQ(testsupport::readFile(finish + ".cleanup.json"), R"({"ok":true})");
      EXPECT_NE(testsupport::readFile(bed.store()).find(R"("providers":[],"sublayers":[],"filters":[])"),
                std::string::npos);
    } else {
      EXPECT_TRUE(bed.copies("scoped-cleanup").empty());
    }
    EXPECT_EQ(bed.guard({"-action", "install", "-config", config}).out, ok);
    EXPECT_EQ(bed.guard({"-config", config}).out, ok);
    EXPECT_EQ(testsupport::readFile(bed.store()).find("Velmora QA legacy fixture"), std::string::npos);
  }
}

// A guard install killed after some but not all of its adds (the engine stops it there on request): the
// provider alone, the provider and sublayer, or a part of the filters are in the store. A later install
// completes the policy, and a later remove takes every guard object away.
TEST(Guard, AnInstallKilledHalfwayIsRepairedLater) {
  struct Case {
    int adds;          // the adds the killed install made: the provider, the sublayer, then filters
    const char* then;  // the action that repairs the store
  } cases[] = {{1, "install"}, {2, "remove"}, {5, "install"}, {5, "remove"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.adds) + " adds, then " + c.then);
    Bed bed;
    auto config = bed.writeConfig();
    const auto pause = bed.store() + ".pause-after-adds", paused = bed.store() + ".paused";
    std::filesystem::create_directories(std::filesystem::path(bed.store()).parent_path());
    std::ofstream(pause) << c.adds;
    testsupport::Child install({testsupport::program("guard"), "--action", "install", "--config", config},
                               {bed.storeEnv()});
    ASSERT_TRUE(guardtest::eventually([&] { return std::filesystem::exists(paused); }, 30s));
    for (pid_t pid : bed.copies("install")) ::kill(pid, SIGKILL);
    install.kill();
    ASSERT_TRUE(install.wait(10s));
    std::filesystem::remove(pause);
    std::filesystem::remove(paused);
    auto store = testsupport::readFile(bed.store());
    EXPECT_EQ(occurrences(store, "\"serviceName\""), 1u);
    EXPECT_EQ(occurrences(store, "\"name\":\"Velmora deny bypass\""), c.adds >= 2 ? 1u : 0u);
    EXPECT_EQ(occurrences(store, "\"filterId\""), static_cast<std::size_t>(std::max(0, c.adds - 2)));

    EXPECT_EQ(bed.guard({"-action", c.then, "-config", config}).out, "{\"ok\":true}\n");
    if (std::string(c.then) == "install") {
      EXPECT_EQ(bed.guard({"-action", "verify", "-config", config}).out, "{\"ok\":true}\n");
      store = testsupport::readFile(bed.store());
      EXPECT_EQ(occurrences(store, "\"serviceName\""), 1u);
      EXPECT_EQ(occurrences(store, "\"name\":\"Velmora deny bypass\""), 1u);
    } else {
      store = testsupport::readFile(bed.store());
      EXPECT_EQ(occurrences(store, "\"id\":"), 0u) << store;  // the engine held nothing else
    }
  }
}

// Whatever another process puts at the request path, the watch process neither waits on it nor reads
// it into memory: it keeps watching its client, and deletes the thing when the client ends.
TEST(Guard, WatchGoesOnWhateverLiesAtTheRequestPath) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    Bed bed;
    auto config = bed.writeConfig();
    ASSERT_EQ(bed.guard({"-action", "install", "-config", config}).code, 0);
    guardtest::ClientProcess client(bed.clientProgram());
    testsupport::Child watcher({testsupport::program("guard"), "-action", "watch", "-config", config, "-parent",
                                client.id()},
                               {bed.storeEnv()});
    // Answered: the watch process is in its loop.
    ASSERT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n") << c.name;
    const auto request = bed.handshakeFile(".request");
    ASSERT_FALSE(request.empty());
    std::filesystem::remove(request);
    c.place(request);
    std::this_thread::sleep_for(1s);  // room for several polls to meet it
    const long peak = guardtest::peakMemoryKiB(watcher.pid());
    EXPECT_GT(peak, 0) << c.name;
    EXPECT_LT(peak, 256 * 1024) << c.name;  // nothing of the device was read into memory

    client.end();
    auto status = watcher.wait(10s);
    ASSERT_TRUE(status) << c.name << ": the watch process did not see its client end";
    EXPECT_EQ(*status, 0) << c.name;
    EXPECT_EQ(watcher.readRest(1s), "{\"ok\":true}\n") << c.name;
    EXPECT_EQ(bed.handshakeFiles(), 0) << c.name;
  }
}

// The engine service stops and starts again under a running watch process: while it is away the
// verification fails, and once it is back the watch process opens a new session and answers true again.
TEST(Guard, WatchAnswersAgainOnceTheEngineServiceIsBack) {
  Bed bed;
  auto config = bed.writeConfig();
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config}).code, 0);
  guardtest::ClientProcess client(bed.clientProgram());
  testsupport::Child watcher({testsupport::program("guard"), "-action", "watch", "-config", config, "-parent",
                              client.id()},
                             {bed.storeEnv()});
  auto check = [&] { return bed.guard({"-action", "check", "-config", config}).out; };
  EXPECT_EQ(check(), "{\"ok\":true}\n");
  bed.stopEngine();
  EXPECT_EQ(check(), failureLine("network guard verification failed") + "\n");
  bed.startEngine();
  EXPECT_EQ(check(), "{\"ok\":true}\n");
  // A restart between two requests (the lock file replaced) is met the same way.
  std::filesystem::remove(bed.store() + ".lock");
  EXPECT_EQ(check(), "{\"ok\":true}\n");
  EXPECT_FALSE(watcher.wait(0ms));  // the same watch process all along
}

}  // namespace

namespace {

// Anyone who can write the request may name a process in it. A process that does not run the
// configuration's client executable is not taken on: its answer names no watched client, and the watch
// still ends with its client, after which checks fail.
TEST(Guard, AWatchTakesOnOnlyProcessesOfTheClientExecutable) {
  Bed bed;
  auto config = bed.writeConfig();
  guardtest::ClientProcess client(bed.clientProgram());
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", client.id()}).out, "{\"ok\":true}\n");
  ASSERT_EQ(bed.copies("watch").size(), 1u);
  guardtest::ClientProcess other(bed.clientProgram("other.exe"));  // the same program under another name
  struct Case {
    const char* name;
    char nonce;
    std::string parent;
  } cases[] = {
      {"a process of another executable", 'a', other.id()},
      {"a process that does not exist", 'b', "4000000000"},
  };
  for (const auto& c : cases) {
    bed.writeRequest(c.nonce, c.parent);
    ASSERT_TRUE(guardtest::eventually([&] { return bed.response().find(std::string(48, c.nonce)) != std::string::npos; }))
        << c.name;
    EXPECT_EQ(bed.response().find("parent"), std::string::npos) << c.name << ": " << bed.response();
  }
  client.end();
  EXPECT_TRUE(guardtest::eventually([&] { return bed.copies("watch").empty(); }));
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out,
            failureLine("network guard verifier unavailable; enable protection") + "\n");
}

// The old client ends in the moment between the new client's request and the watch's next look at it:
// the watch finds no client running, reads the request once more, and takes the new client on instead
// of leaving. Stopping the watch process makes that moment certain.
TEST(Guard, TheWatchReadsTheRequestOnceMoreBeforeItLeaves) {
  Bed bed;
  auto config = bed.writeConfig();
  guardtest::ClientProcess oldClient(bed.clientProgram());
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", oldClient.id()}).out, "{\"ok\":true}\n");
  const auto watches = bed.copies("watch");
  ASSERT_EQ(watches.size(), 1u);
  guardtest::ClientProcess newClient(bed.clientProgram());
  ASSERT_EQ(::kill(watches[0], SIGSTOP), 0);
  bed.writeRequest('c', newClient.id());  // what the new client's install writes
  oldClient.end();
  ASSERT_EQ(::kill(watches[0], SIGCONT), 0);
  EXPECT_TRUE(guardtest::eventually(
      [&] { return bed.response().find(R"(,"parent":)" + newClient.id() + "}") != std::string::npos; }))
      << bed.response();
  EXPECT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", newClient.id()}).out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.copies("watch"), watches);  // the same watch, and no second one
  newClient.end();
  EXPECT_TRUE(guardtest::eventually([&] { return bed.copies("watch").empty(); }));
}

// The handshake names add 81 characters to the configuration's file name, and a file name has at most
// 255: a longer name is refused at install and check with a detail that says so; up to the limit every
// handshake file, temporary ones included, can exist.
TEST(Guard, ConfigurationNamesUpToTheHandshakeLimit) {
  struct Case {
    std::size_t length;
    bool fits;
  } cases[] = {{160, true}, {174, true}, {175, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bed bed;
    auto config = bed.writeConfig(2, 1, "client.exe", std::string(c.length - 5, 'g') + ".json");
    guardtest::ClientProcess client(bed.clientProgram());
    auto install = bed.guard({"-action", "install", "-config", config, "-parent", client.id()});
    auto check = bed.guard({"-action", "check", "-config", config});
    if (c.fits) {
      EXPECT_EQ(install.out, "{\"ok\":true}\n");
      EXPECT_EQ(check.out, "{\"ok\":true}\n");
      continue;
    }
    const auto refused =
        failureLine("configuration file name too long for the handshake files beside it: 175 characters, at most 174") +
        "\n";
    EXPECT_EQ(install.out, refused);
    EXPECT_EQ(check.out, refused);
    EXPECT_EQ(occurrences(testsupport::readFile(bed.store()), "\"filterId\""), 0u);  // nothing installed
  }
}

// A writer killed between creating its temporary file and renaming it leaves that file behind; the next
// writer of the same file removes it. Temporary names are short and do not grow with the configuration's.
TEST(Guard, TemporaryFilesLeftByKilledWritersAreRemoved) {
  Bed bed;
  auto config = bed.writeConfig();
  guardtest::ClientProcess client(bed.clientProgram());
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", client.id()}).out, "{\"ok\":true}\n");
  const auto stem = bed.path("verify-" + bed.handshakeDigest().substr(0, 16));
  const std::vector<std::string> leftovers{stem + "-request-0123456789abcdef", stem + "-response-0123456789abcdef"};
  for (const auto& leftover : leftovers) {
    std::ofstream(leftover) << "";
    std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n");
  for (const auto& leftover : leftovers) EXPECT_FALSE(std::filesystem::exists(leftover)) << leftover;
}

// The text of `member`'s value in a flat JSON record (a text's without its quotes), or the empty text.
std::string member(const std::string& record, const std::string& name) {
  const auto key = "\"" + name + "\":";
  auto at = record.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (record[at] == '"') return record.substr(at + 1, record.find('"', at + 1) - at - 1);
  return record.substr(at, record.find_first_of(",}", at) - at);
}

// Anyone who may create files beside the configuration can put a response there while no watch has
// answered (before a watch's first answer, after a watch ended), one with the request's nonce and
// client too, since the request is readable. It answers nothing: `check` fails, and `install -parent`
// starts a watch, whose own response takes the place of the other user's.
TEST(Guard, AResponseOfAnotherUserAnswersNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr unsigned nobody = 65534;
  Bed bed;
  auto config = bed.writeConfig();
  ASSERT_EQ(bed.guard({"-action", "install", "-config", config}).code, 0);
  // The other user answers every request that the guard has not answered, as the guard would.
  auto ownerOfResponse = [&]() -> long {
    struct stat st{};
    const auto file = bed.handshakeFile(".response");
    return !file.empty() && ::stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
  };
  std::jthread other([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto requestFile = bed.handshakeFile(".request");
      const auto request = requestFile.empty() ? "" : testsupport::readFile(requestFile);
      const auto nonce = member(request, "nonce"), parent = member(request, "parent");
      const long owner = ownerOfResponse();
      if (nonce.size() == 48 && (owner == -1 || owner == nobody) && member(bed.response(), "nonce") != nonce) {
        const auto forged = config + ".forged";
        std::ofstream(forged) << R"({"nonce":")" << nonce << R"(","digest":")" << member(request, "digest")
                              << R"(","ok":true)" << (parent.empty() || parent == "0" ? "" : ",\"parent\":" + parent)
                              << "}";
        if (::chown(forged.c_str(), nobody, nobody) == 0) {
          std::filesystem::rename(forged, requestFile.substr(0, requestFile.size() - 8) + ".response");
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out,
            failureLine("network guard verifier unavailable; enable protection") + "\n");
  EXPECT_EQ(ownerOfResponse(), nobody);  // the other user's answer was there

  guardtest::ClientProcess client(bed.clientProgram());
  EXPECT_EQ(bed.guard({"-action", "install", "-config", config, "-parent", client.id()}).out, "{\"ok\":true}\n");
  EXPECT_EQ(bed.copies("watch").size(), 1u);  // the other user's answer did not stand for a watch
  EXPECT_EQ(bed.guard({"-action", "check", "-config", config}).out, "{\"ok\":true}\n");
  EXPECT_EQ(ownerOfResponse(), ::geteuid());
  other.request_stop();
  other.join();
  client.end();
  EXPECT_TRUE(guardtest::eventually([&] { return bed.copies("watch").empty(); }));
}

}  // namespace
