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
  std::string temporary = platform::directoryPart(configPath) + "verify-" + digest.substr(0, 16);
  return {stem + ".request", stem + ".response", digest, temporary + "-request-", temporary + "-response-"};
}

native::Result<void> CheckProbeNameLength(const std::string& configPath) {
  const std::string_view name = std::string_view(configPath).substr(platform::directoryPart(configPath).size());
  const std::size_t length = platform::fileNameLength(name);
  if (length + handshakeSuffixLength <= longestFileName) return {};
  return native::fail("configuration file name too long for the handshake files beside it: " + std::to_string(length) +
                      " characters, at most " + std::to_string(longestFileName - handshakeSuffixLength));
}

native::Result<void> atomicJSON(const ProbeFile& file, const Probe& record, platform::FileRights rights) {
  // A temporary name of this writer's own: writers running side by side never truncate or rename each
  // other's temporary file, so every rename moves a complete record; it is removed when a step fails.
  return platform::replaceWithPrivateFile(file.path, jsonconv::encode(record), file.temporaryPrefix, rights);
}

namespace {

// Either file is written by another process: a file larger than a request may be, or one that is no
// regular file, is no record.
std::optional<Probe> decodeProbe(const native::Result<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  Probe probe;
  if (!jsonconv::decode(*bytes, probe)) return std::nullopt;
  return probe;
}

// A request: whoever may ask writes one.
std::optional<Probe> readRequest(const std::string& path) {
  return decodeProbe(platform::readFile(path, maximumRequestSize));
}

// A response counts only when the guard's own elevated side wrote it (owner.h): others may create files
// in the folder, and a response of theirs neither answers an asker nor makes the answerer believe that
// it has answered; the answerer replaces it with its own.
std::optional<Probe> readResponse(const std::string& path) {
  return decodeProbe(platform::readOwnFile(path, maximumRequestSize));
}

}  // namespace

native::Result<bool> CheckFor(const std::string& configPath, std::string_view configBytes, std::uint32_t parent,
                              bool awaitWatcher, CheckTiming timing) {
  auto files = ProbePaths(configPath, configBytes);
  std::array<std::uint8_t, 24> random{};
  if (auto r = platform::secureRandom(random); !r) return std::unexpected(r.error());
  Probe request{platform::hexLower(random), files.digest, false, parent};
  auto ask = [&] { return atomicJSON(files.requestFile(), request, platform::FileRights::replaceableByUsers); };
  // A write that fails is tried again on every look until the deadline, the first one too: where the
  // file system has no POSIX rename, a reader that has the request open holds up its replacement.
  auto written = ask();

  bool answeredByOther = false;  // a good answer came, but from an answerer that does not watch `parent`
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = readResponse(files.response);
    if (response && response->nonce == request.nonce && response->digest == request.digest) {
      if (!response->ok) return native::fail("network guard verification failed");
      if (response->parent == parent) return true;
      if (!awaitWatcher) return false;
      answeredByOther = true;
    }
    // Requests are not queued: another asker's request may have replaced this one, or an answerer that
    // ended may have deleted it, before it was answered. Asking again puts it back for the next answer;
    // a failed write is tried again on the next look.
    auto current = readRequest(files.request);
    if (!current || current->nonce != request.nonce) {
      if (auto again = ask(); again || !written) written = again;
    }
    std::this_thread::sleep_for(timing.poll);
  }
  if (answeredByOther) return false;
  if (!written) return std::unexpected(written.error());  // never asked: the write's own error says why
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
  auto request = readRequest(files.request);
  if (!request || request->digest != files.digest) return;
  if (request->nonce.size() != 48) return;
  auto response = readResponse(files.response);
  const bool answered = response && response->nonce == request->nonce && response->digest == files.digest;
  if (answered && response->parent == request->parent) return;
  // Answered already, but not by a watcher of the client that the request names: only an answerer that
  // watches it can say more.
  const bool watching = request->parent != 0 && watcher && watcher(request->parent);
  if (answered && !watching) return;
  Probe answer{request->nonce, request->digest, verdict().has_value(), watching ? request->parent : 0};
  if (atomicJSON(files.responseFile(), answer, platform::FileRights::readableByUsers)) return;
  // Something that another process put at the response path keeps the rename out (a directory, on
  // Windows a file marked read-only on a system that cannot ignore that): it is taken away, and the
  // answer written again. What cannot be taken away is met again at the next poll.
  platform::removeSquatter(files.response);
  (void)atomicJSON(files.responseFile(), answer, platform::FileRights::readableByUsers);
}

std::optional<std::uint32_t> RequestedClient(const std::string& configPath, std::string_view configBytes) {
  auto files = ProbePaths(configPath, configBytes);
  auto request = readRequest(files.request);
  if (!request || request->digest != files.digest || request->nonce.size() != 48 || request->parent == 0) {
    return std::nullopt;
  }
  return request->parent;
}

}  // namespace policy
