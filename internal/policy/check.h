#pragma once
// The verification handshake: two small files beside the guard configuration through which one process
// asks whether another, running guard process finds the protection intact.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "common/error.h"
#include "jsonconv/json.h"
#include "platform/files.h"

namespace policy {

// The content of the request and the response file.
struct Probe {
  std::string nonce;   // 48 lower-case hexadecimal digits
  std::string digest;  // SHA-256 of the configuration file's bytes, lower-case hexadecimal
  bool ok = false;     // false in a request, the verdict in a response
  // In a request: the client process that the asker wants watched (0: none, and then left out). In a
  // response: the client process that the answerer watches from now on until it ends (0: none). A
  // guard that does not know the member skips it.
  std::uint32_t parent = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("nonce", &Probe::nonce), jsonconv::field("digest", &Probe::digest),
                      jsonconv::field("ok", &Probe::ok),
                      jsonconv::field("parent", &Probe::parent, jsonconv::Omit::WhenEmpty)};
  }
};

// One handshake file: its name, and the start of its writers' temporary names. A temporary name is short
// and independent of the configuration's file name ("verify-", 16 digits of the digest, the file's kind,
// 16 random digits), so the handshake's own names are the longest the configuration's name leads to.
struct ProbeFile {
  std::string path;
  std::string temporaryPrefix;
};

struct ProbeFiles {
  std::string request;
  std::string response;
  std::string digest;
  std::string requestTemporary;   // the temporary prefix of the request's writers
  std::string responseTemporary;  // the temporary prefix of the response's writers
  ProbeFile requestFile() const { return {request, requestTemporary}; }
  ProbeFile responseFile() const { return {response, responseTemporary}; }
};

// The file names beside the configuration path as given (not made absolute), and the digest.
ProbeFiles ProbePaths(const std::string& configPath, std::string_view configBytes);

// How much the handshake's longest name adds to the configuration's file name: ".verify-", 64 digits,
// ".response".
inline constexpr std::size_t handshakeSuffixLength = 81;

// The longest file name a directory entry may have: 255 bytes on Linux, 255 UTF-16 units on NTFS.
inline constexpr std::size_t longestFileName = 255;

// Fails when the handshake files of this configuration path cannot exist: the configuration's file
// name (in UTF-16 units on Windows, in bytes elsewhere) leaves fewer than handshakeSuffixLength of the
// longestFileName units.
native::Result<void> CheckProbeNameLength(const std::string& configPath);

// Writes the record as JSON (no trailing newline, mode 0600, on Windows with `rights`) to a new temporary
// file of this writer's own beside the file, then renames it over the file; the temporary file is removed
// when a step fails, and stale ones that killed writers left are removed first. A request is replaceable
// by users: an elevated install writes one that a later check of a standard user replaces. A response
// only the answering side may replace.
native::Result<void> atomicJSON(const ProbeFile& file, const Probe& record,
                                platform::FileRights rights = platform::FileRights::readableByUsers);

// How long Check waits for an answer and how often it looks; tests shorten them.
struct CheckTiming {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds poll{100};
};

// Success when a running answerer reported the protection intact within the deadline. An asker whose
// request another asker replaced (or an answerer that ended deleted) before it was answered writes it
// again, so askers side by side are all answered.
native::Result<void> Check(const std::string& configPath, std::string_view configBytes, CheckTiming timing = {});

// Check on behalf of the client process `parent`: success tells whether the good answer came from an
// answerer that watches that process. An answer from one that does not ends the question at once, unless
// `awaitWatcher` is set: then the asker waits on, until the deadline, for an answer from one that does,
// and returns false only if none came.
native::Result<bool> CheckFor(const std::string& configPath, std::string_view configBytes, std::uint32_t parent,
                              bool awaitWatcher, CheckTiming timing = {});

// Tells whether the answerer watches client process `parent` from now on (it is its own client, or it
// took it on just now).
using Watcher = std::function<bool(std::uint32_t parent)>;

// Answers a new request once with the verdict; reports nothing. A request that names a client process is
// answered by an answerer that watches it even when another answerer that does not has answered it
// already, so the asker learns that a watcher serves its client.
void Answer(const std::string& configPath, std::string_view configBytes,
            const std::function<native::Result<void>()>& verdict, const Watcher& watcher = {});

inline constexpr std::size_t maximumRequestSize = 4096;

// The client process that the current request asks to have watched, when a request of this
// configuration names one.
std::optional<std::uint32_t> RequestedClient(const std::string& configPath, std::string_view configBytes);

}  // namespace policy
