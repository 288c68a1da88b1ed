#include "peers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "endpoint.h"
#include "fixtures.h"
#include "process.h"

namespace docs {
namespace {

using namespace std::chrono_literals;

const char* const kToken = "dG9rZW4tZm9yLXRoZS1kb2N1bWVudGF0aW9uLXBhZ2U";

// The control-endpoint program, serving until the object goes away; its port once it listens.
struct ScriptedEndpoint {
  explicit ScriptedEndpoint(std::vector<std::string> options) {
    std::vector<std::string> argv{DOCS_ENDPOINT_PROGRAM, "-token", kToken};
    argv.insert(argv.end(), options.begin(), options.end());
    child.emplace(argv);
    const auto line = child->readLine(30s);
    if (!line || line->empty()) throw std::runtime_error("control-endpoint did not start: " + child->stderrText());
    port = *line;
  }
  std::optional<testsupport::Child> child;
  std::string port;
};

}  // namespace

struct Fixtures::Peers {
  testsupport::TempDir certificateDir;
  std::optional<ScriptedEndpoint> endpoint, tlsEndpoint;
  std::optional<brokertest::Microsocks> upstream;
  std::optional<brokertest::HttpServer> target;
  std::optional<brokertest::EchoServer> echo;
  std::optional<testsupport::Child> client;
};

bool knownFixture(const std::string& name) { return name == "endpoint" || name == "upstream" || name == "engine"; }

Fixtures::Fixtures(const std::filesystem::path& scratch) : scratch_(scratch), peers_(std::make_unique<Peers>()) {
  variables_["SCRATCH"] = scratch.string();
}

Fixtures::~Fixtures() = default;

std::expected<void, std::string> Fixtures::start(const std::string& name) {
  if (!knownFixture(name)) return std::unexpected("unknown fixture: " + name);
  auto& p = *peers_;
  try {
    if (name == "endpoint" && !p.endpoint) {
      controltest::Certificates certificates(p.certificateDir.path());
      if (!certificates.ok) return std::unexpected("openssl could not make the endpoint's certificates");
      p.endpoint.emplace(std::vector<std::string>{});
      p.tlsEndpoint.emplace(
          std::vector<std::string>{"-cert", certificates.hostCert.string(), "-key", certificates.hostKey.string()});
      variables_["ENDPOINT_PORT"] = p.endpoint->port;
      variables_["ENDPOINT_TLS_PORT"] = p.tlsEndpoint->port;
      variables_["ENDPOINT_TOKEN"] = kToken;
    } else if (name == "upstream" && !p.upstream) {
      p.upstream.emplace();
      p.target.emplace("hello from the target\n");
      p.echo.emplace();
      variables_["UPSTREAM_PORT"] = std::to_string(p.upstream->port());
      variables_["UPSTREAM_USER"] = brokertest::kUser;
      variables_["UPSTREAM_PASSWORD"] = brokertest::kPass;
      variables_["TARGET_PORT"] = std::to_string(p.target->port());
      variables_["ECHO_PORT"] = std::to_string(p.echo->port());
      // Free loopback ports, distinct from each other: two for brokers, one where nothing will listen.
      std::vector<std::uint16_t> ports;
      while (ports.size() < 3) {
        const auto port = testsupport::freePort();
        if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
      }
      variables_["BROKER_PORT"] = std::to_string(ports[0]);
      variables_["BROKER_PORT2"] = std::to_string(ports[1]);
      variables_["CLOSED_PORT"] = std::to_string(ports[2]);
    } else if (name == "engine" && !p.client) {
      p.client.emplace(std::vector<std::string>{"/bin/sleep", "3600"});
      variables_["SIMULATED_BFE_STORE"] = (scratch_ / "engine" / "store.json").string();
      variables_["CLIENT_PID"] = std::to_string(p.client->pid());
    }
  } catch (const std::exception& e) {
    return std::unexpected("fixture " + name + " did not start: " + e.what());
  }
  return {};
}

}  // namespace docs
