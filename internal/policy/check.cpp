#include "policy/check.h"

#include <array>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"

namespace policy {

ProbeFiles ProbePaths(const std::string& configPath, std::string_view configBytes) {
  std::string digest = platform::hexLower(platform::sha256(configBytes));
  std::string stem = configPath + ".verify-" + digest;
  return {stem + ".request", stem + ".response", digest};
}

native::Result<void> atomicJSON(const std::string& path, const Probe& record, platform::FileRights rights) {
  // A temporary name of this writer's own: writers running side by side never truncate or rename each
  // other's temporary file, so every rename moves a complete record; it is removed when a step fails.
  return platform::replaceWithPrivateFile(path, jsonconv::encode(record), ".tmp", rights);
}

namespace {

// Either file is written by another process: a file larger than a request may be, or one that is no
// regular file, is no record.
std::optional<Probe> readProbe(const std::string& path) {
  auto bytes = platform::readFile(path, maximumRequestSize);
  if (!bytes) return std::nullopt;
  Probe probe;
  if (!jsonconv::decode(*bytes, probe)) return std::nullopt;
  return probe;
}

}  // namespace

native::Result<bool> CheckFor(const std::string& configPath, std::string_view configBytes, std::uint32_t parent,
                              bool awaitWatcher, CheckTiming timing) {
  auto files = ProbePaths(configPath, configBytes);
  std::array<std::uint8_t, 24> random{};
  if (auto r = platform::secureRandom(random); !r) return std::unexpected(r.error());
  Probe request{platform::hexLower(random), files.digest, false, parent};
  if (auto written = atomicJSON(files.request, request, platform::FileRights::replaceableByUsers); !written) {
    return std::unexpected(written.error());
  }

  bool answeredByOther = false;  // a good answer came, but from an answerer that does not watch `parent`
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = readProbe(files.response);
    if (response && response->nonce == request.nonce && response->digest == request.digest) {
      if (!response->ok) return native::fail("network guard verification failed");
      if (response->parent == parent) return true;
      if (!awaitWatcher) return false;
      answeredByOther = true;
    }
    // Requests are not queued: another asker's request may have replaced this one, or an answerer that
    // ended may have deleted it, before it was answered. Asking again puts it back for the next answer;
    // a failed write is tried again on the next look.
    auto current = readProbe(files.request);
    if (!current || current->nonce != request.nonce) {
      (void)atomicJSON(files.request, request, platform::FileRights::replaceableByUsers);
    }
    std::this_thread::sleep_for(timing.poll);
  }
  if (answeredByOther) return false;
  return native::fail("network guard verifier unavailable; enable protection");
}

native::Result<void> Check(const std::string& configPath, std::string_view configBytes, CheckTiming timing) {
  auto checked = CheckFor(configPath, configBytes, 0, false, timing);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

void Answer(const std::string& configPath, std::string_view configBytes,
            const std::function<native::Result<void>()>& verdict, const Watcher& watcher) {
  auto files = ProbePaths(configPath, configBytes);
  auto request = readProbe(files.request);
  if (!request || request->digest != files.digest) return;
  if (request->nonce.size() != 48) return;
  auto response = readProbe(files.response);
  const bool answered = response && response->nonce == request->nonce && response->digest == files.digest;
  if (answered && response->parent == request->parent) return;
  // Answered already, but not by a watcher of the client that the request names: only an answerer that
  // watches it can say more.
  const bool watching = request->parent != 0 && watcher && watcher(request->parent);
  if (answered && !watching) return;
  Probe answer{request->nonce, request->digest, verdict().has_value(), watching ? request->parent : 0};
  (void)atomicJSON(files.response, answer, platform::FileRights::readableByUsers);
}

}  // namespace policy
