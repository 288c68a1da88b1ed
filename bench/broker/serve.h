#pragma once
// The accept loop of the benchmark's servers: one coroutine per accepted connection, one thread.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "tunnel/conn.h"

namespace benchbroker {

template <class Handler>
asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor& acceptor, Handler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tunnel::asTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), handler(std::move(socket)), asio::detached);
  }
}

}  // namespace benchbroker
