#include "peers.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "endpoint.h"
#include "fixtures.h"
#include "process.h"

namespace docs {
namespace {

const char* const kToken = "dG9rZW4tZm9yLXRoZS1kb2N1bWVudGF0aW9uLXBhZ2U";

// The management endpoint of the pages: a session service whose answers show what control passes on.
controltest::Reply answer(const controltest::Request& request) {
  const std::string operation = request.target.substr(request.target.rfind('/') + 1);
  if (operation == "login") return {200, "{\"token\": \"" + std::string(kToken) + "\", \"expires\": 3600}"};
  if (request.header("Authorization") != "Bearer " + std::string(kToken)) {
    return {401, "{\"error\": \"session expired\"}"};
  }
  if (operation == "session") return {200, "{\n  \"user\": \"demo\",\n  \"plan\": \"<trial>\"\n}\n"};
  if (operation == "business-read") return {200, request.body};
  return {200, "{\"ok\": true}"};
}

}  // namespace

struct Fixtures::Peers {
  testsupport::TempDir certificateDir;
  std::optional<controltest::Endpoint> endpoint, tlsEndpoint;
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
      p.endpoint.emplace();
      p.tlsEndpoint.emplace(controltest::Endpoint::Tls{certificates.hostCert, certificates.hostKey});
      p.endpoint->setHandler(answer);
      p.tlsEndpoint->setHandler(answer);
      variables_["ENDPOINT_PORT"] = std::to_string(p.endpoint->port());
      variables_["ENDPOINT_TLS_PORT"] = std::to_string(p.tlsEndpoint->port());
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
