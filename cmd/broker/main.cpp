// broker: the local SOCKS5 proxy in front of one authenticated upstream proxy.
#include <signal.h>
#include <unistd.h>

#include "broker.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  return broker::run(STDIN_FILENO, STDOUT_FILENO, broker::Timing{}, [](int status) { _exit(status); });
}
