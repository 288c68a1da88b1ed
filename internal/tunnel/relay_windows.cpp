// The Windows pump: a copy through a buffer. Every read and write completes through the completion
// port's queue, so one turn of a relay moves at most one buffer (64 KiB), as one pipe's worth does on
// Linux: new connections get their turn while bulk flows.
#include "tunnel/relay.h"

namespace tunnel {

asio::awaitable<Flow> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) { co_return co_await copyPump(from, to); }

}  // namespace tunnel
