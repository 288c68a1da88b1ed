#include "upstream.h"

namespace client {

namespace {

using namespace std::chrono_literals;
namespace messages = tunnel::messages;

bool send(const probe::Socket& s, std::initializer_list<std::uint8_t> bytes) {
  return probe::sendAll(s, std::span(bytes.begin(), bytes.size()));
}

}  // namespace

HostedUpstream::HostedUpstream(probe::Socket listener, std::string username, std::string password)
    : listener_(std::move(listener)), username_(std::move(username)), password_(std::move(password)) {
  // One connection at a time: the broker's start-up proof, its health checks and the one relayed
  // connection of the check come one after another.
  thread_ = std::thread([this] {
    while (!stop_) {
      if (auto connection = probe::accept(listener_, 200ms)) serve(*connection);
    }
  });
}

HostedUpstream::~HostedUpstream() {
  stop_ = true;
  thread_.join();
}

void HostedUpstream::serve(const probe::Socket& c) {
  auto greeting = readSocks(c, messages::parseGreeting);
  if (!greeting) return;
  if (!greeting->offersUsernamePassword) {
    send(c, {0x05, 0xFF});
    return;
  }
  send(c, {0x05, 0x02});
  auto credentials = readSocks(c, messages::parseCredentials);
  if (!credentials) return;
  if (credentials->username != username_ || credentials->password != password_) {
    ++refused_;
    send(c, {0x01, 0x01});
    return;
  }
  ++authenticated_;
  send(c, {0x01, 0x00});
  auto request = readSocks(c, messages::parseRequest);  // a start-up proof or health check closes here
  if (!request) return;
  if (request->command != 0x01) {
    send(c, {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0});  // command not supported
    return;
  }
  send(c, {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0, 0});
  std::uint8_t buffer[4096];
  while (!stop_) {
    auto got = probe::receive(c, buffer, 200ms);  // a wait that ends empty-handed is looked at again
    if (!got) continue;
    if (*got == 0 || !probe::sendAll(c, std::span(buffer, *got))) return;
  }
}

}  // namespace client
