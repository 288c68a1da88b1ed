// guard.exe under Wine: the configuration errors that come before any engine call,
// the result file, and "check", which needs no engine: unanswered, and answered by a watch process of
// the Linux guard over the simulated engine (the handshake files are the same on both systems). The
// actions that open an engine session run in the guard's own process tests, against the stand-in of the
// engine's client library. Skipped unless NATIVE_PROGRAM_GUARD names the Windows program
// (tests/windows/wine-process-tests.sh does).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "guard_fixture.h"
#include "process.h"

namespace {

using guardtest::Bed;
using guardtest::failureLine;
using namespace std::chrono_literals;

class GuardWine : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NATIVE_PROGRAM_GUARD") == nullptr) GTEST_SKIP() << "no Windows guard given";
  }
  static std::string linuxGuard() { return std::string(NATIVE_BIN_DIR) + "/guard"; }
};

TEST_F(GuardWine, ConfigurationErrorsBeforeTheEngine) {
  Bed bed;
  const auto missing = bed.path("absent.json");
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    std::vector<std::string> args;
    std::string detailStart;
  } cases[] = {
      {"unreadable configuration", "", {"-action", "bogus", "-config", missing}, "open " + missing + ": "},
      {"not JSON", "client=x", {"-action", "verify"}, ""},
      {"no broker slots", R"({"brokers":[]})", {"-action", "install"}, "one to ten matching broker slots required"},
      {"check with a configuration that does not decode", "[", {"-action", "check"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (!c.text.empty()) {
      args.push_back("-config");
      args.push_back(bed.writeConfigText(c.text));
    }
    auto exit = bed.guard(args);
    EXPECT_EQ(exit.code, 1) << c.name;
    EXPECT_TRUE(exit.out.starts_with(R"({"detail":")" + c.detailStart)) << c.name << ": " << exit.out;
    EXPECT_TRUE(exit.out.ends_with(R"(","message":"网络保护未就绪：需要安装或重新核验","ok":false})" "\n"))
        << c.name << ": " << exit.out;
  }
}

TEST_F(GuardWine, UnansweredCheckAndTheResultFile) {
  Bed bed;
  auto config = bed.writeConfig();
  const auto result = bed.path("result.json");
  auto exit = bed.guard({"-action", "check", "-config", config, "-result", result});
  EXPECT_EQ(exit.out, failureLine("network guard verifier unavailable; enable protection") + "\n");
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(testsupport::readFile(result) + "\n", exit.out);
}

// The configuration where the test bed holds it, and one at a path of 250 characters: its handshake
// files and their temporary files have names far beyond the 260 characters of a plain Windows path.
TEST_F(GuardWine, CheckAnsweredByAWatchProcess) {
  for (std::size_t length : {std::size_t{0}, std::size_t{250}}) {
    Bed bed;
    // Executables as the Linux guard names them (two leading slashes).
    auto linuxExe = [&](const std::string& name) {
      bed.exe(name);
      return "/" + bed.path(name);
    };
    auto config = bed.writeConfigText(R"({"client":")" + linuxExe("client.exe") + R"(","brokers":[")" +
                                      linuxExe("broker-1.exe") + R"("],"endpoints":[null]})");
    if (length > 0) {
      std::string folder = bed.path("");
      while (folder.size() + 2 * 60 < length) folder += std::string(59, 'd') + "/";
      const std::string name = std::string(length - folder.size() - 5, 'c') + ".json";
      std::filesystem::create_directories(folder);
      std::filesystem::rename(config, folder + name);
      config = folder + name;
      ASSERT_EQ(config.size(), length);
    }
    auto install = testsupport::run({linuxGuard(), "-action", "install", "-config", config}, "", 30s, {bed.storeEnv()});
    ASSERT_EQ(install.code, 0) << install.out;
    testsupport::Child client({"/bin/sleep", "60"});
    testsupport::Child watcher({linuxGuard(), "-action", "watch", "-config", config, "-parent",
                                std::to_string(client.pid())},
                               {bed.storeEnv()});
    const auto result = config + ".result";
    auto check = bed.guard({"-action", "check", "-config", config, "-result", result});
    EXPECT_EQ(check.out, "{\"ok\":true}\n") << length;
    EXPECT_EQ(check.code, 0) << length;
    EXPECT_EQ(testsupport::readFile(result), "{\"ok\":true}") << length;
  }
}

// guard.exe beside a planted fwpuclnt.dll (one that fails to load) takes the system's copy: the install
// goes through. NATIVE_PROGRAM_GUARD_PLANTED runs such a guard.exe.
TEST_F(GuardWine, EngineLibraryBesideTheProgramIsNotLoaded) {
  const char* planted = std::getenv("NATIVE_PROGRAM_GUARD_PLANTED");
  if (planted == nullptr) GTEST_SKIP() << "no guard.exe beside a planted library given";
  Bed bed;
  auto config = bed.writeConfig();
  auto install = testsupport::run({planted, "-action", "install", "-config", config}, "", 30s, {bed.storeEnv()});
  EXPECT_EQ(install.out, "{\"ok\":true}\n");
  EXPECT_EQ(install.code, 0);
}

// On a Chinese system (ANSI code page GBK, 936) that ignores the manifest's UTF-8 code page, as Windows 10
// before 1903 does, paths with Chinese characters still arrive: the configuration is read and the result
// file written where the command line says. NATIVE_PROGRAM_GUARD_GBK runs guard.exe that way.
TEST_F(GuardWine, PathsOutsideTheAnsiCodePage) {
  const char* gbkGuard = std::getenv("NATIVE_PROGRAM_GUARD_GBK");
  if (gbkGuard == nullptr) GTEST_SKIP() << "no guard.exe on a GBK system given";
  Bed bed;
  const auto folder = bed.path("用户");
  std::filesystem::create_directory(folder);
  const auto config = folder + "/防护.json";
  std::filesystem::copy_file(bed.writeConfig(), config);
  const auto result = folder + "/结果.json";
  auto install = testsupport::run({gbkGuard, "-action", "install", "-config", config, "-result", result}, "", 30s,
                                  {bed.storeEnv()});
  EXPECT_EQ(install.out, "{\"ok\":true}\n");
  EXPECT_EQ(install.code, 0);
  EXPECT_EQ(testsupport::readFile(result), "{\"ok\":true}");
}

}  // namespace
