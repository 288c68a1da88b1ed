// The broker's check of the peer's user (one exact socket-diagnostics lookup) per accepted connection,
// as a one-off lookup and as the broker makes it (on a diagnostics socket kept with the server),
// against what every connection costs anyway: connect, accept and close on loopback. Measured with no
// other connections open and again with thousands open, to show that the lookup does not grow with
// the machine's connection table. Every figure is the median of interleaved rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/peer_user.h"
#include "platform/loopback_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// The test listener, failing loudly; accepted ends close with a reset, so that tens of thousands of
// connections leave no TIME_WAIT behind to use up the loopback ports.
struct Listener {
  platform::testing::LoopbackListener l;
  Listener() {
    if (!l.fd) fail("listener");
  }
  UniqueFd connect() const {
    auto c = l.connect();
    if (!c) fail("connect");
    return c;
  }
  UniqueFd accept() const {
    auto a = l.accept();
    if (!a) fail("accept");
    const linger abortive{1, 0};
    ::setsockopt(a.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    return a;
  }
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }
};

constexpr int kPerRound = 2000;
constexpr int kRounds = 7;

// How the accepted end is checked: not at all, by a one-off lookup, or as the broker does it (a check
// kept with the server).
enum class Check { None, OneOff, Kept };

// Nanoseconds per connection of connect, accept and close, with the check on the accepted end or not.
double round(const Listener& l, Check check) {
  platform::PeerUserCheck kept;
  const auto start = Clock::now();
  for (int i = 0; i < kPerRound; ++i) {
    auto client = l.connect();
    auto accepted = l.accept();
    if (check != Check::None) {
      auto own = check == Check::Kept ? kept.isOwnUser(accepted.get()) : platform::peerIsOwnUser(accepted.get());
      if (!own || !*own) {
        std::fprintf(stderr, "check failed: %s\n", own ? "another user" : own.error().text().c_str());
        std::exit(1);
      }
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Connections held open beside the measured ones: client and accepted ends of each.
std::vector<UniqueFd> holdOpen(const Listener& l, int n) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < n; ++i) {
    held.push_back(l.connect());
    held.push_back(l.accept());
  }
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::atoi(argv[1]) : 5000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  Listener listener;
  std::printf("%-38s %9s %12s %12s %12s\n", "per connection (median of 7 rounds)", "plain ns", "one-off ns",
              "kept ns", "kept/plain");
  double alone = 0;
  for (int open : {0, many}) {
    auto held = holdOpen(listener, open);
    std::vector<double> plain, oneOff, kept;
    for (int r = 0; r < kRounds; ++r) {
      plain.push_back(round(listener, Check::None));
      oneOff.push_back(round(listener, Check::OneOff));
      kept.push_back(round(listener, Check::Kept));
    }
    const double p = median(plain), o = median(oneOff) - p, k = median(kept) - p;
    if (open == 0) alone = k;
    char label[64];
    std::snprintf(label, sizeof label, "connect+accept+close, %d others open", open);
    std::printf("%-38s %9.0f %12.0f %12.0f %12.2f", label, p, o, k, k / p);
    if (open != 0) std::printf("   kept vs none open %.2f", k / alone);
    std::printf("\n");
  }
  return 0;
}
