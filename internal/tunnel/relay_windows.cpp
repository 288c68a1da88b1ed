// The Windows pump: a copy through a buffer.
#include "tunnel/relay.h"

namespace tunnel {

asio::awaitable<Flow> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) { co_return co_await copyPump(from, to); }

}  // namespace tunnel
