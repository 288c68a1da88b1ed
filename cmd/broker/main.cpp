// broker: the local SOCKS5 proxy in front of one authenticated upstream proxy.
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "broker.h"
#include "platform/streams.h"

int main() {
  platform::openMissingStandardStreams();
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);  // Windows has no such signal
#endif
#ifndef _WIN32
  // 128 relays with their lingering closes and pipes come near the usual soft limit of 1,024
  // descriptors; the hard limit is what the system grants this process.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
  return broker::run(STDIN_FILENO, STDOUT_FILENO, broker::Timing{}, [](int status) { _exit(status); });
}
