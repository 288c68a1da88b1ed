#pragma once
// A guard test bed: executables under a fresh directory named with two leading slashes (absolute by
// the Windows rules and existing files here), a configuration file, an engine store of the test's own,
// and the guard processes the test started, found and ended at the end.
//
// The same tests run against guard.exe under Wine (tests/windows/wine-process-tests.sh names its
// launcher in NATIVE_PROGRAM_GUARD), over the stand-in of the engine's client library, which keeps its
// state in the same store file. There executables are named on drive Z: (the root of the Linux file
// system), the client process is a Windows process, the operating system words its own errors, and the
// stand-in's breach log beside the store must stay empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace guardtest {

using namespace std::chrono_literals;

inline constexpr const char* notReady = "网络保护未就绪：需要安装或重新核验";

inline std::string failureLine(const std::string& detail) {
  return R"({"detail":")" + detail + R"(","message":")" + notReady + R"(","ok":false})";
}

// The processes whose command line contains `needle`.
inline std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testsupport::readFile(entry.path() / "cmdline");
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The most resident memory the process has held so far, in KiB (VmHWM), or -1 when it cannot be read.
inline long peakMemoryKiB(pid_t pid) {
  std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Whether the guard under test is the Windows program under Wine.
inline bool windowsGuard() {
  const char* program = std::getenv("NATIVE_PROGRAM_GUARD");
  return program != nullptr && *program != '\0';
}

// A text that the operating system words: the Linux one, or under Wine the Windows one.
inline std::string systemText(const std::string& linux, const std::string& windows) {
  return windowsGuard() ? windows : linux;
}

// The program that stands in for the client application: `sleep` here, under Wine the Windows program
// that prints its process identifier (NATIVE_GUARD_CLIENT_EXE), which NATIVE_WINDOWS_RUN starts.
inline std::string clientSource() {
  const char* exe = std::getenv("NATIVE_GUARD_CLIENT_EXE");
  return windowsGuard() && exe != nullptr ? exe : "/bin/sleep";
}

// A client process for the watch, started from `program` (a copy of clientSource() at the configured
// client path: a watch takes on only processes that run the client executable): a Linux process, or
// under Wine a Windows one (whose identifier is a Windows process identifier). It ends when the object
// goes away, or at end().
class ClientProcess {
 public:
  explicit ClientProcess(const std::string& program) : child_(command(program)) {
    if (!windowsGuard()) {
      id_ = std::to_string(child_.pid());
      return;
    }
    id_ = child_.readLine(30s).value_or("0");
    if (id_.ends_with('\r')) id_.pop_back();  // the Windows program writes its line in text mode
  }
  const std::string& id() const { return id_; }
  std::uint64_t number() const { return std::stoull(id_); }
  void end() {
    child_.kill();
    child_.wait();
  }

 private:
  // Under Wine without NATIVE_WINDOWS_RUN, the launcher of the client program itself.
  static std::vector<std::string> command(const std::string& program) {
    if (!windowsGuard()) return {program, "60"};
    const char* run = std::getenv("NATIVE_WINDOWS_RUN");
    if (run == nullptr) return {testsupport::program("guard_client")};
    return {run, program};
  }

  testsupport::Child child_;
  std::string id_;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class Bed {
 public:
  Bed() : store_((dir_ / "engine" / "store.json").string()) {}
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;
  ~Bed() {
    // Ends every guard copy started for this bed (their command lines name its configuration).
    for (pid_t pid : processesWith(dir_.path().string())) ::kill(pid, SIGKILL);
    // The stand-in of the engine's client library writes every breach of its contract here.
    EXPECT_EQ(testsupport::readFile(store_ + ".breaches"), "") << "breaches of the engine library's contract";
  }

  // An executable file, named with two leading slashes (under Wine: on drive Z:).
  std::string exe(const std::string& name) const {
    auto path = dir_ / name;
    if (!std::filesystem::exists(path)) std::ofstream(path) << "MZ";
    return (windowsGuard() ? "Z:" : "/") + path.string();
  }
  // The executable `name` of the bed made a copy of the client stand-in (clientSource()), so that a
  // process started from it runs the configured executable; its path for starting it.
  std::string clientProgram(const std::string& name = "client.exe") const {
    const auto path = dir_ / name;
    const auto source = clientSource();
    std::error_code ignored;
    if (std::filesystem::file_size(path, ignored) != std::filesystem::file_size(source)) {
      std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    return path.string();
  }
  // The guard's own name for a path of the bed given to it as an absolute path (-finish).
  std::string absolute(const std::string& name) const { return (windowsGuard() ? "Z:" : "/") + path(name); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::string& store() const { return store_; }
  std::string storeEnv() const { return "SIMULATED_BFE_STORE=" + store_; }

  // The configuration file: a client, `active` slots to 127.0.0.1 and `inactive` slots, and its path.
  std::string writeConfig(int active = 2, int inactive = 1, const std::string& client = "client.exe",
                          const std::string& fileName = "guard.json") {
    std::string brokers, endpoints;
    for (int i = 0; i < active + inactive; ++i) {
      std::string sep = i == 0 ? "" : ",";
      brokers += sep + "\"" + exe("broker-" + std::to_string(i + 1) + ".exe") + "\"";
      endpoints += sep + (i < active ? R"({"ip":"127.0.0.1","port":)" + std::to_string(1080 + i) + "}" : "null");
    }
    return writeConfigText(R"({"client":")" + exe(client) + R"(","brokers":[)" + brokers + R"(],"endpoints":[)" +
                               endpoints + "]}",
                           fileName);
  }
  std::string writeConfigText(const std::string& text, const std::string& fileName = "guard.json") {
    config_ = dir_.write(fileName, text).string();
    return config_;
  }
  const std::string& config() const { return config_; }

  testsupport::Exit guard(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), testsupport::program("guard"));
    if (env.empty()) env.push_back(storeEnv());
    return testsupport::run(args, "", 30s, env);
  }

  // A store path beneath a regular file: no engine session can be opened with it, not even as root.
  std::string unwritableStoreEnv() const { return "SIMULATED_BFE_STORE=" + path("guard.json") + "/store.json"; }

  // How many handshake files lie beside the configuration.
  int handshakeFiles() const {
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
      n += f.path().filename().string().find(".verify-") != std::string::npos;
    }
    return n;
  }

  // The digest that names the handshake files present beside the configuration, or the empty text.
  std::string handshakeDigest() const {
    const auto request = std::filesystem::path(handshakeFile(".request")).filename().string();
    const auto at = request.find(".verify-");
    return at == std::string::npos ? "" : request.substr(at + 8, 64);
  }

  // Writes a request as anyone who may write it would: a nonce of 48 `nonceDigit`s, naming `parent`.
  void writeRequest(char nonceDigit, const std::string& parent) const {
    const auto digest = handshakeDigest();
    const auto text = R"({"nonce":")" + std::string(48, nonceDigit) + R"(","digest":")" + digest +
                      R"(","ok":false,"parent":)" + parent + "}";
    const auto temporary = path("request.part");
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, config_ + ".verify-" + digest + ".request");
  }

  // The response beside the configuration, or the empty text.
  std::string response() const {
    const auto file = handshakeFile(".response");
    return file.empty() ? "" : testsupport::readFile(file);
  }

  // The handshake file beside the configuration whose name ends in `suffix` (".request", ".response"),
  // or the empty text.
  std::string handshakeFile(const std::string& suffix) const {
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
      const auto name = f.path().filename().string();
      if (name.find(".verify-") != std::string::npos && name.ends_with(suffix)) return f.path().string();
    }
    return "";
  }

  // The scoped self-test's fixture: the client and the first two brokers it insists on (the first with
  // its upstream at `firstIp`, the second inactive), then `more` brokers with upstreams on 127.0.0.1.
  std::string writeFixtureConfig(const std::string& firstIp = "127.0.0.1", int more = 0) {
    std::string brokers = "\"" + exe("qa-broker-1.exe") + "\",\"" + exe("qa-broker-2.exe") + "\"";
    std::string endpoints = R"({"ip":")" + firstIp + R"(","port":1080},null)";
    for (int i = 0; i < more; ++i) {
      brokers += ",\"" + exe("broker-" + std::to_string(i + 3) + ".exe") + "\"";
      endpoints += R"(,{"ip":"127.0.0.1","port":)" + std::to_string(1090 + i) + "}";
    }
    return writeConfigText(R"({"client":")" + exe("qorvel-qa.exe") + R"(","brokers":[)" + brokers +
                           R"(],"endpoints":[)" + endpoints + "]}");
  }

  // Stops the simulated engine service: its sessions lose the engine, and none can be opened.
  void stopEngine() const {
    std::ofstream(store_ + ".stopped") << "";
    std::filesystem::remove(store_ + ".lock");
  }
  void startEngine() const { std::filesystem::remove(store_ + ".stopped"); }

  std::vector<pid_t> copies(const std::string& action) const {
    return processesWith("--action " + action + " --config " + config_);
  }

 private:
  testsupport::TempDir dir_;
  std::string store_;
  std::string config_;
};

}  // namespace guardtest
