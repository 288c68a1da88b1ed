#pragma once
// A listener on 127.0.0.1 that answers no connection: its backlog is full and nothing accepts, so Linux
// drops every new SYN and a connect to it hangs until the connecting side gives up.
#include <cstdint>
#include <vector>

namespace controltest {

class FullBacklog {
 public:
  FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  ~FullBacklog();

  std::uint16_t port() const { return port_; }
  // True once the listener's own connections fill its backlog.
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> waiting_;  // connections that fill the backlog, never accepted
  bool full_ = false;
};

}  // namespace controltest
