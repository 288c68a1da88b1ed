// broker: the local SOCKS5 proxy in front of one authenticated upstream proxy.
#include <signal.h>
#include <unistd.h>

#include "broker.h"
#include "platform/streams.h"

int main() {
  platform::openMissingStandardStreams();
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);  // Windows has no such signal
#endif
  return broker::run(STDIN_FILENO, STDOUT_FILENO, broker::Timing{}, [](int status) { _exit(status); });
}
