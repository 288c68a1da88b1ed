#pragma once
// The upstream SOCKS5 proxy that the first-run check hosts itself at slot 1's configured endpoint, so that
// the broker's whole road can be shown without an outside proxy: it asks for the configured user name
// and password (RFC 1929) and answers a CONNECT itself, echoing every byte back, since the confined
// client process may connect nowhere but to the broker ports.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "tunnel/messages.h"

namespace client {

// One SOCKS5 message, read exactly as its parser asks for it; nullopt when it is malformed or does not
// arrive within 15 s.
template <class T>
std::optional<T> readSocks(const probe::Socket& s, tunnel::messages::Parsed<T> (*parse)(tunnel::messages::Bytes)) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto parsed = parse(bytes);
    if (parsed.status == tunnel::messages::Status::Complete) return parsed.value;
    if (parsed.status == tunnel::messages::Status::Malformed) return std::nullopt;
    const std::size_t have = bytes.size();
    bytes.resize(parsed.size);
    for (std::size_t at = have; at < bytes.size();) {
      auto got = probe::receive(s, std::span(bytes).subspan(at), std::chrono::seconds(15));
      if (!got || *got == 0) return std::nullopt;
      at += *got;
    }
  }
}

class HostedUpstream {
 public:
  HostedUpstream(probe::Socket listener, std::string username, std::string password);
  ~HostedUpstream();  // stops serving
  HostedUpstream(const HostedUpstream&) = delete;
  HostedUpstream& operator=(const HostedUpstream&) = delete;

  int authenticated() const { return authenticated_; }  // connections whose credentials matched
  int refused() const { return refused_; }              // connections refused for their credentials

 private:
  void serve(const probe::Socket& connection);
  probe::Socket listener_;
  std::string username_, password_;
  std::atomic<bool> stop_{false};
  std::atomic<int> authenticated_{0}, refused_{0};
  std::thread thread_;
};

}  // namespace client
