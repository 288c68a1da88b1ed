// guard: install at every start (elevated, with this process as the parent), check periodically, act on
// each outcome (docs/integration.md, "After each outcome", guard).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client.h"
#include "jsonconv/json.h"

namespace client {

namespace {

struct ResultLine {
  bool ok = false;
  std::string detail;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("ok", &ResultLine::ok), jsonconv::field("detail", &ResultLine::detail)};
  }
};

// A run counts as ok only when the line says so and the exit status is 0: {"ok":true} with status
// 3 gives ok false but keeps the line's detail. Without a readable line ok stays false even at
// status 0, and a fixed text becomes the detail.
GuardResult parseResult(std::uint32_t status, const std::string& line) {
  GuardResult r{status, false, ""};
  ResultLine parsed;
  if (line.empty() || !jsonconv::decode(line, parsed)) {
    r.detail = line.empty() ? "no result line" : "unreadable result line";
    return r;
  }
  r.ok = parsed.ok && status == 0;
  r.detail = parsed.detail;
  return r;
}

// A bare file name has no parent part and gives an empty string.
std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

GuardResult Client::install() {
  // The file is this run's result only if this run wrote it: delete it first, read it after the exit.
  std::error_code ignored;
  // The error_code overload does not throw, so a run with no old file to delete goes on.
  std::filesystem::remove(settings_.result, ignored);
  const std::vector<std::string> args{"-action", "install", "-config", settings_.guardConfig,
                                      "-parent", std::to_string(ownProcessId()), "-result", settings_.result};
  auto started = std::chrono::steady_clock::now();
  auto status = runElevated(settings_.guard, args, folderOf(settings_.guardConfig), timing_.installWait);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // No exit status came back, so the result file is not read. Status 1 stands in for it, and the
  // error text becomes the detail that checkAndAct() hands to adviseGuard().
  if (!status) {
    log_.write("install", {text("error", status.error().text()), number("took-ms", ms.count()),
                           flag("declined", status.error().text() == "declined")});
    return GuardResult{1, false, status.error().text()};
  }
  std::ifstream in(settings_.result, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string line = bytes.str();
  auto r = parseResult(*status, line);
  log_.write("install", {hex("exit", *status), number("took-ms", ms.count()), json("result", line.empty() ? "\"\"" : line),
                         text("advice", r.ok ? "ok" : name(adviseGuard(*status, r.detail)))});
  return r;
}

GuardResult Client::runGuard(const std::string& action) {
  auto started = std::chrono::steady_clock::now();
  auto child = Child::start(settings_.guard, {"-action", action, "-config", settings_.guardConfig});
  if (!child) {
    log_.write(action, {text("error", child.error().text())});
    return GuardResult{1, false, child.error().text()};
  }
  (*child)->closeInput();
  // The line is read before the exit is awaited, so a child blocked on writing it can finish. A
  // missing line becomes an empty one, which parseResult() turns into a failure.
  std::string line = (*child)->readLine(timing_.checkWait).value_or("");
  auto status = (*child)->waitOrKill(timing_.checkWait);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto r = parseResult(status, line);
  log_.write(action, {hex("exit", status), number("took-ms", ms.count()),
                      json("result", line.empty() ? "\"\"" : line),
                      text("advice", r.ok ? "ok" : name(adviseGuard(r.status, r.detail)))});
  return r;
}

void Client::checkAndAct() {
  auto r = runGuard("check");
  // The first round acts on the check, the second records the check made after the install. With
  // the prompt armed and a failing check, round 0 disarms it, installs and checks again; if
  // install is still the advice, round 1 finds it disarmed, logs prompt-withheld and returns.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mutex_);
      // guardOk_ is set and updateNetworking() runs under one lock, which is released before
      // install() and its wait.
      guardOk_ = r.ok;
      if (r.ok) promptArmed_ = true;
      updateNetworking();
    }
    if (r.ok) return;
    auto advice = adviseGuard(r.status, r.detail);
    if (advice != GuardAdvice::InstallWithParent && advice != GuardAdvice::StopAndInstall) return;
    {
      // At most one consent prompt between two successful checks: a user who declined, or an install
      // that cannot help (the engine service stopped), is not asked again and again.
      std::lock_guard lock(mutex_);
      if (!promptArmed_) {
        log_.write("prompt-withheld", {text("until", "a check succeeds")});
        return;
      }
      promptArmed_ = false;
    }
    auto installed = install();
    // One more try after a pause; a stop during the pause returns without another install or
    // check.
    if (!installed.ok && adviseGuard(installed.status, installed.detail) == GuardAdvice::RetrySoon) {
      if (!sleepUnlessStopping(timing_.retrySoon)) return;
      installed = install();
    }
    r = runGuard("check");
  }
}

}  // namespace client
