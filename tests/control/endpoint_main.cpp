// control-endpoint: a scripted management endpoint on 127.0.0.1 for the demo, the benchmark and the
// pages' examples. "login" answers with the session token; every other operation answers 401 unless it
// carries "Bearer <token>"; then "session" answers a pretty-printed record, "business-read" the request
// body exactly as it arrived, the others {"ok": true}. Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "cli/flags.h"
#include "endpoint.h"

int main(int argc, char** argv) {
  cli::FlagSet flags(argv[0]);
  flags.addString("cert", "", "certificate chain file; empty: plain HTTP");
  flags.addString("key", "", "private key file");
  flags.addString("token", std::string(43, 'T'), "the session token that login hands out");
  flags.addString("port-file", "", "file that receives the port once listening");
  flags.addUint64("port", 0, "port to listen on; 0: any free port");
  if (auto exitCode = cli::parseCommandLine(flags, argc, argv)) return *exitCode;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the serving thread starts, so it inherits the mask

  std::optional<controltest::Endpoint::Tls> tls;
  if (!flags.text("cert").empty()) tls = controltest::Endpoint::Tls{flags.text("cert"), flags.text("key")};
  controltest::Endpoint endpoint(tls, static_cast<std::uint16_t>(flags.number("port")));
  const std::string token = flags.text("token");
  endpoint.setHandler([token](const controltest::Request& r) -> controltest::Reply {
    if (r.target == "/client/login") return {200, "{\"token\": \"" + token + "\", \"expires\": 3600}"};
    if (r.header("Authorization") != "Bearer " + token) return {401, "{\"error\": \"session expired\"}"};
    if (r.target == "/client/session") {
      return {200, "{\n  \"user\": \"demo\",\n  \"plan\": \"<trial>\",\n  \"remaining\": 3600\n}\n"};
    }
    if (r.target == "/client/business-read") return {200, r.body};
    return {200, "{\"ok\": true}"};
  });
  if (!flags.text("port-file").empty()) {
    std::ofstream(flags.text("port-file") + ".tmp") << endpoint.port() << "\n";
    std::rename((flags.text("port-file") + ".tmp").c_str(), flags.text("port-file").c_str());
  } else {
    std::printf("%u\n", endpoint.port());
    std::fflush(stdout);
  }
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
