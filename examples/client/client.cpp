// The life of the client (docs/integration.md, "The client's life") and its uninstall.
#include "client.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/crypto.h"

namespace client {

Client::Client(Settings settings, Timing timing, Log& log)
    : settings_(std::move(settings)), timing_(timing), log_(log), slots_(settings_.slots->size()) {}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto digest = platform::sha256(bytes.str());
  return platform::hexLower(digest);
}

void Client::logPrograms() {
  // What support needs to know which programs and which configuration ran: compare the digests
  // with the release's SHA256SUMS.
  log_.write("start", {number("pid", ownProcessId()), text("guard", settings_.guard),
                       text("guard-sha256", sha256File(settings_.guard)), text("control", settings_.control),
                       text("control-sha256", sha256File(settings_.control)),
                       text("guard-config-sha256", sha256File(settings_.guardConfig))});
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto& path = (*settings_.slots)[i].broker;
    log_.write("slot", {number("slot", static_cast<std::int64_t>(i) + 1), text("broker", path),
                        text("broker-sha256", sha256File(path)),
                        number("port", settings_.localPortBase + static_cast<std::int64_t>(i))});
  }
}

void Client::updateNetworking() {
  bool usable = false;
  for (const auto& s : slots_) usable = usable || (s.ready && !s.upstreamError);
  bool on = guardOk_ && usable;
  if (networking_ == on) return;
  networking_ = on;
  log_.write("networking", {flag("on", on), flag("guard", guardOk_)});
}

bool Client::sleepUnlessStopping(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, wait, [&] { return stopping_; });
}

int Client::live() {
  logPrograms();
  {
    std::lock_guard lock(mutex_);
    promptArmed_ = false;  // the start's own prompt
  }
  install();
  checkAndAct();
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].thread = std::thread([this, i] { supervise(i); });
  // Standard input: one management operation per line; its end is the client's exit.
  std::thread commands([this] {
    for (std::string command; std::getline(std::cin, command);) {
      if (!command.empty()) operate(command);
    }
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (wake_.wait_for(lock, timing_.checkEvery, [&] { return stopping_; })) break;
      lock.unlock();
      checkAndAct();
      askHealthChecks();
      lock.lock();
    }
  }
  for (auto& s : slots_) s.thread.join();
  commands.join();
  log_.write("end", {});
  return 0;
}

int Client::uninstall() {
  // remove with the configuration that install used, byte for byte, while every executable is still
  // there; then make sure that nothing is left before the installer deletes anything.
  auto elevated = [&](const char* action) {
    std::error_code ignored;
    std::filesystem::remove(settings_.result, ignored);
    auto folder = std::filesystem::path(settings_.guardConfig).parent_path().string();
    auto status = runElevated(settings_.guard, {"-action", action, "-config", settings_.guardConfig,
                                                "-result", settings_.result}, folder, timing_.installWait);
    std::ifstream in(settings_.result, std::ios::binary);
    std::string line;
    std::getline(in, line);
    log_.write(action, {hex("exit", status.value_or(0xFFFFFFFF)), json("result", line.empty() ? "\"\"" : line)});
    return line;
  };
  if (elevated("remove") != R"({"ok":true})") {
    log_.write("uninstall", {flag("ok", false), text("then", "keep the executables; run remove again")});
    return 1;
  }
  bool gone = elevated("verify").find(R"("detail":"network guard provider unavailable)") != std::string::npos;
  // The watch process deletes its handshake files when its client ends.
  auto config = std::filesystem::path(settings_.guardConfig);
  bool filesLeft = true;
  for (auto until = std::chrono::steady_clock::now() + timing_.checkWait;;) {
    filesLeft = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config.parent_path(), ec)) {
      filesLeft = filesLeft || entry.path().filename().string().starts_with(config.filename().string() + ".verify-");
    }
    if (!filesLeft || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool ok = gone && !filesLeft;
  log_.write("uninstall", {flag("ok", ok), flag("policy-gone", gone), flag("handshake-files-left", filesLeft)});
  return ok ? 0 : 1;
}

}  // namespace client
