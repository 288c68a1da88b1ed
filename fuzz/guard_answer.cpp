// The answering side of the verification handshake on arbitrary request and response files: the verdict
// is asked exactly when a new, well-formed request for this configuration waits, the response then
// carries the request's nonce, the digest and the verdict, and names the client process the request
// names only when the answerer watches it; a second call asks nothing.
//
// Input: a flag byte (bit 0: the verdict; bit 1: the answerer watches every client process it is asked
// to), then the request file and the response file separated by the first NUL byte. "@D" in either stands for this configuration's digest, which no fuzzer could guess.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "jsonconv/json.h"
#include "policy/check.h"
#include "support/check.h"

namespace {

const std::string configBytes = "{\"client\":\"//tmp/client.exe\"}";

const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/guard-answer-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

std::string withDigest(std::string_view text, const std::string& digest) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "@D") {
      out += digest;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool verdictOk = data[0] & 1;
  const bool watches = data[0] & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string configPath = scratch() + "/guard.json";
  const auto files = policy::ProbePaths(configPath, configBytes);
  const std::string request = withDigest(rest.substr(0, nul), files.digest);
  const std::string response = nul == std::string_view::npos ? "" : withDigest(rest.substr(nul + 1), files.digest);
  put(files.request, request);
  if (nul == std::string_view::npos) {
    ::unlink(files.response.c_str());
  } else {
    put(files.response, response);
  }

  // What the request and the response files say, read by the rules of the handshake.
  policy::Probe asked, answered;
  const bool requestUsable = request.size() <= policy::maximumRequestSize && jsonconv::decode(request, asked) &&
                             asked.digest == files.digest && asked.nonce.size() == 48;
  const bool responded = nul != std::string_view::npos && response.size() <= policy::maximumRequestSize &&
                         jsonconv::decode(response, answered) && answered.nonce == asked.nonce &&
                         answered.digest == files.digest;
  const bool watching = watches && asked.parent != 0;
  const bool alreadyAnswered = responded && (answered.parent == asked.parent || !watching);

  int calls = 0;
  const auto verdict = [&]() -> native::Result<void> {
    ++calls;
    if (verdictOk) return {};
    return native::fail("network guard rule missing: x");
  };
  const policy::Watcher watcher = [&](std::uint32_t) { return watches; };
  policy::Answer(configPath, configBytes, verdict, watcher);
  FUZZ_CHECK(calls == (requestUsable && !alreadyAnswered ? 1 : 0));
  if (calls == 1) {
    std::ifstream in(files.response, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    policy::Probe probe;
    FUZZ_CHECK(jsonconv::decode(written, probe, jsonconv::Unknown::Refuse).has_value());
    FUZZ_CHECK(probe.nonce == asked.nonce && probe.digest == files.digest && probe.ok == verdictOk);
    FUZZ_CHECK(probe.parent == (watching ? asked.parent : 0));
  }
  if (requestUsable) {
    policy::Answer(configPath, configBytes, verdict, watcher);
    FUZZ_CHECK(calls == (alreadyAnswered ? 0 : 1));
  }
  return 0;
}
