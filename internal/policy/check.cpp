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

native::Result<void> Check(const std::string& configPath, std::string_view configBytes, CheckTiming timing) {
  auto files = ProbePaths(configPath, configBytes);
  std::array<std::uint8_t, 24> random{};
  if (auto r = platform::secureRandom(random); !r) return r;
  Probe request{platform::hexLower(random), files.digest, false};
  if (auto written = atomicJSON(files.request, request, platform::FileRights::replaceableByUsers); !written) return written;

  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = readProbe(files.response);
    if (response && response->nonce == request.nonce && response->digest == request.digest) {
      if (response->ok) return {};
      return native::fail("network guard verification failed");
    }
    std::this_thread::sleep_for(timing.poll);
  }
  return native::fail("network guard verifier unavailable; enable protection");
}

void Answer(const std::string& configPath, std::string_view configBytes,
            const std::function<native::Result<void>()>& verdict) {
  auto files = ProbePaths(configPath, configBytes);
  auto request = readProbe(files.request);
  if (!request || request->digest != files.digest) return;
  if (request->nonce.size() != 48) return;
  auto response = readProbe(files.response);
  if (response && response->nonce == request->nonce && response->digest == files.digest) return;
  Probe answer{request->nonce, request->digest, verdict().has_value()};
  (void)atomicJSON(files.response, answer, platform::FileRights::readableByUsers);
}

}  // namespace policy
