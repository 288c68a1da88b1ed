// control: relays one management operation. Reads the endpoint configuration named by -config and one
// request from standard input, performs the exchange and prints the result line, or the fixed failure
// line when anything after the command line fails.
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "../windows/arguments.h"
#include "cli/flags.h"
#include "control/config.h"
#include "control/relay.h"
#include "control/request.h"
#include "jsonconv/json.h"
#include "platform/files.h"
#include "platform/streams.h"

namespace {

// The result line.
struct Result {
  int Status = 0;
  jsonconv::Raw Body;

  static constexpr auto jsonFields() {
    return std::tuple{jsonconv::field("status", &Result::Status), jsonconv::field("body", &Result::Body)};
  }
};

constexpr std::size_t configWindow = 4096;
constexpr std::size_t requestWindow = 16385;

// The one line the client application reads on every failure after the command line.
constexpr std::string_view failureLine =
    "{\"status\":0,\"body\":{\"message\":\"管理服务连接未完成，请检查本机服务或稍后重试\"}}\n";

// Waits for input on standard input when the caller handed it over in non-blocking mode (a pipe with
// O_NONBLOCK, or on Windows a pipe in no-wait mode): control waits for the request as it would on a
// blocking pipe. False when the read failed for any other reason.
bool waitedForInput() {
#ifdef _WIN32
  if (::GetLastError() != ERROR_NO_DATA) return false;
  ::Sleep(10);
  return true;
#else
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
#endif
}

// A source over standard input that never reads beyond the window.
jsonconv::Decoder::Source windowOnStdin(std::size_t window) {
  return [left = window](char* buffer, std::size_t size) mutable -> native::Result<std::size_t> {
    if (left == 0) return std::size_t{0};
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buffer, size < left ? size : left);
      if (n < 0 && (errno == EINTR || waitedForInput())) continue;
      if (n < 0) return native::fail("cannot read standard input");
      left -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
}

std::optional<control::Config> readConfig(const std::string& path) {
  // Another process writes the file: a FIFO or a device there is refused, never waited on.
  auto text = platform::readFile(path, configWindow);
  if (!text) return std::nullopt;
  control::Config config;
  if (!jsonconv::decode(*text, config)) return std::nullopt;
  return config;
}

std::optional<control::Request> readRequest() {
  jsonconv::Decoder decoder(windowOnStdin(requestWindow));
  control::Request request;
  auto first = decoder.next(request, jsonconv::Unknown::Refuse);
  if (!first || !*first) return std::nullopt;
  jsonconv::Raw rest;
  auto second = decoder.next(rest);
  if (!second || *second) return std::nullopt;
  return request;
}

bool relay(const std::string& configPath) {
  auto config = readConfig(configPath);
  if (!config) return false;
  auto request = readRequest();
  if (!request) return false;
  auto response = control::Do(*config, request->Operation, request->Token, request->Input.bytes);
  if (!response) return false;
  return jsonconv::writeLine(STDOUT_FILENO, Result{response->status, jsonconv::Raw::of(std::move(response->body))})
      .has_value();
}

// The token passes through this process's memory. On Linux the process makes itself non-dumpable, as
// ssh-agent does for its keys: no core file holds the token and no other process of the same user may
// read its memory.
void forbidDumps() {
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// control reads no environment variable, and neither may the libraries it links. The start-up hook in
// empty_environment.cpp empties the environment before any library's start-up code runs; here it is
// cleared for good. control starts no other program, so nothing needs it later.
void forgetEnvironment() {
#ifndef _WIN32
  ::clearenv();
#endif
}

}  // namespace

int main(int narrowCount, char** narrowValues) {
  platform::openMissingStandardStreams();
  const auto [argc, argv] = startup::utf8Arguments(narrowCount, narrowValues);
  forbidDumps();
  forgetEnvironment();
  cli::FlagSet flags(argc > 0 ? argv[0] : "control");
  flags.addString("config", "", "management endpoint configuration");
  if (auto exitCode = cli::parseCommandLine(flags, argc, argv)) return *exitCode;
  if (relay(flags.text("config"))) return 0;
  (void)jsonconv::detail::writeAll(STDOUT_FILENO, failureLine);
  return 1;
}
