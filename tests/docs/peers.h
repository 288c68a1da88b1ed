#pragma once
// The peers that a page's examples name with fixture=..., each exporting variables:
//   endpoint  a scripted management endpoint on 127.0.0.1 (the one of control's tests):
//             ENDPOINT_PORT      plain HTTP, for control's loopback preview
//             ENDPOINT_TLS_PORT  the same over TLS, with a certificate for the host name mgmt.test from
//                                an authority that the system does not trust
//             ENDPOINT_TOKEN     the 43-byte session token that "login" hands out
//             "login" answers 200 {"token": "<ENDPOINT_TOKEN>", "expires": 3600}; every other operation
//             without "Bearer <ENDPOINT_TOKEN>" 401 {"error": "session expired"}; "session" 200 with
//             {"user": "demo", "plan": "<trial>"} pretty-printed; "business-read" 200 with the request
//             body as it arrived; the others 200 {"ok": true}
//   upstream  UPSTREAM_PORT, UPSTREAM_USER, UPSTREAM_PASSWORD: a real microsocks with that user name
//             and password; TARGET_PORT: an HTTP target that answers every request with 200 and the
//             body "hello from the target\n"; ECHO_PORT: a target that echoes every byte;
//             BROKER_PORT, BROKER_PORT2: loopback ports that were free a moment ago, for brokers'
//             listenPort; CLOSED_PORT: one more where nothing listens (connections are refused)
//   engine    SIMULATED_BFE_STORE: a fresh stand-in engine store, engine/store.json in the scratch
//             directory; CLIENT_PID: a process that lives until the page ends
// Every page also has SCRATCH, the absolute path of its scratch directory (lower case).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "marking.h"

namespace docs {

bool knownFixture(const std::string& name);

class Fixtures {
 public:
  explicit Fixtures(const std::filesystem::path& scratch);
  Fixtures(const Fixtures&) = delete;
  Fixtures& operator=(const Fixtures&) = delete;
  ~Fixtures();

  // Starts the named fixture unless it runs already.
  std::expected<void, std::string> start(const std::string& name);
  const Variables& variables() const { return variables_; }

 private:
  struct Peers;
  std::filesystem::path scratch_;
  std::unique_ptr<Peers> peers_;
  Variables variables_;
};

}  // namespace docs
