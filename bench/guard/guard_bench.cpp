// Times Verify and a no-op Install of a 49-filter policy while the simulated engine holds 1,000 and
// 10,000 foreign filters, and the "check" round trip (a guard process asking, a watch process
// answering) with a running watch process.
//
//   guard_bench <guard executable> <work directory>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filtering/simulated/store.h"
#include "platform/files.h"
#include "policy/install.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double cpuMillis() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The processor time (user and system) of the best of `runs`: the cost of the work itself, which the
// other processes of a busy machine disturb far less than they disturb the wall clock.
double cpuBest(int runs, const std::function<void()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    double start = cpuMillis();
    body();
    samples.push_back(cpuMillis() - start);
  }
  return *std::min_element(samples.begin(), samples.end());
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "guard_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(native::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
void must(native::Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
}

std::string exe(const std::filesystem::path& dir, const std::string& name) {
  std::ofstream(dir / name) << "MZ";
  return "/" + (dir / name).string();
}

// Ten active slots and the management executable: 49 filters.
std::string writeConfig(const std::filesystem::path& dir) {
  std::string brokers, endpoints;
  for (int i = 0; i < 10; ++i) {
    std::string sep = i ? "," : "";
    brokers += sep + "\"" + exe(dir, "broker-" + std::to_string(i) + ".exe") + "\"";
    endpoints += sep + R"({"ip":"127.0.0.1","port":)" + std::to_string(1080 + i) + "}";
  }
  std::string text = R"({"client":")" + exe(dir, "client.exe") + R"(","brokers":[)" + brokers +
                     R"(],"endpoints":[)" + endpoints + R"(],"control":{"executable":")" +
                     exe(dir, "control.exe") + R"(","ip":"10.0.0.1","port":443}})";
  auto path = (dir / "guard.json").string();
  must(platform::writePrivateFile(path, text), "write configuration");
  return path;
}

// An engine holding `count` filters of another provider in another sublayer.
void writeForeignStore(const std::string& path, int count) {
  using namespace filtering::simulated;
  Store store;
  const std::string provider = "{0000F00D-0000-0000-0000-000000000001}";
  const std::string sublayer = "{0000F00D-0000-0000-0000-000000000002}";
  store.providers = std::vector<StoredProvider>{{provider, "foreign firewall", "", true, "", "", false, ""}};
  store.sublayers = std::vector<StoredSublayer>{{sublayer, "foreign rules", "", true, provider, "", 4000, ""}};
  store.filters.emplace();
  for (int i = 0; i < count; ++i) {
    char key[40];
    std::snprintf(key, sizeof key, "{%08X-0000-4000-8000-00000000F00D}", i);
    StoredFilter f;
    f.id = key;
    f.filterId = store.nextFilterId++;
    f.name = "foreign rule " + std::to_string(i);
    f.layer = "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}";
    f.sublayer = sublayer;
    f.weight = 10;
    f.conditions = std::vector<StoredCondition>{{"{D78E1E87-8644-4EA5-9437-D809ECEFC971}", 0, "byteBlob", 0,
                           "\\device\\harddiskvolume1\\program files\\app" + std::to_string(i) + "\\app.exe"},
                          {"{C35A604D-D22B-4E1A-91B4-68F674EE674B}", 10, "uint16",
                           static_cast<std::uint32_t>(1024 + i % 60000), ""}};
    f.action = 0x1002;
    f.persistent = true;
    f.provider = provider;
    store.filters->push_back(std::move(f));
  }
  must(platform::writePrivateFile(path, jsonconv::encode(store)), "write store");
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: guard_bench <guard executable> <work directory>");
  const std::string guardProgram = argv[1];
  const std::filesystem::path work = argv[2];
  const std::string storePath = (work / "store.json").string();
  ::setenv("SIMULATED_BFE_STORE", storePath.c_str(), 1);
  const auto config = writeConfig(work);
  policy::Config decoded;
  const auto text = must(platform::readFile(config, std::size_t{4} << 20), "read configuration");
  must(jsonconv::decode(text, decoded), "decode configuration");
  const auto set = must(policy::Build(decoded), "build");

  struct Row {
    int foreign;
    double verify;
    double install;
  };
  std::vector<Row> rows;
  for (int foreign : {1000, 10000}) {
    writeForeignStore(storePath, foreign);
    auto session = must(filtering::Session::open("bench"), "open session");
    must(policy::Install(session, set), "install");
    const int runs = 9;
    double verify = cpuBest(runs, [&] { must(policy::Verify(session, set), "verify"); });
    double install = cpuBest(runs, [&] { must(policy::Install(session, set), "no-op install"); });
    rows.push_back({foreign, verify, install});
  }

  std::printf("%-34s %12s %12s %10s\n", "CPU time, best of 9", "1k foreign", "10k foreign", "10k / 1k");
  std::printf("%-34s %9.1f ms %9.1f ms %9.2fx\n", "Verify", rows[0].verify, rows[1].verify,
              rows[1].verify / rows[0].verify);
  std::printf("%-34s %9.1f ms %9.1f ms %9.2fx\n", "Install (no change)", rows[0].install, rows[1].install,
              rows[1].install / rows[0].install);
  std::printf("%-34s %12s\n", "target ratio", "<= 11x");

  // The "check" round trip against a running watch process: with the guard's policy alone in the
  // engine, and with 1,000 foreign filters beside it (the watch process verifies for every request).
  for (int foreign : {0, 1000}) {
    writeForeignStore(storePath, foreign);
    {
      auto session = must(filtering::Session::open("bench"), "open session");
      must(policy::Install(session, set), "install");
    }
    pid_t client = spawn({"/bin/sleep", "600"});
    pid_t watcher = spawn({guardProgram, "-action", "watch", "-config", config, "-parent", std::to_string(client)});
    auto check = [&] { return waitExit(spawn({guardProgram, "-action", "check", "-config", config})); };
    // The first answer comes once the watch process has read its configuration and opened its session.
    if (check() != 0) die("the watch process did not answer");
    std::vector<double> samples;
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      if (check() != 0) die("check failed");
      samples.push_back(Millis(Clock::now() - start).count());
    }
    ::kill(client, SIGKILL);
    waitExit(client);
    waitExit(watcher);
    std::string label = "check round trip, " + std::to_string(foreign) + " foreign";
    std::printf("%-34s %9.1f ms   median of 20 (target <= 250 ms; min %.1f, max %.1f)\n", label.c_str(),
                median(samples), *std::min_element(samples.begin(), samples.end()),
                *std::max_element(samples.begin(), samples.end()));
  }
  return 0;
}
