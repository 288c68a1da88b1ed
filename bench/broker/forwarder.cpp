// A plain TCP forwarder for the benchmark: event-driven (one thread, coroutines), each accepted
// connection forwarded to one fixed port with a splice relay. The cheapest possible extra hop.
//   bench_forwarder LISTEN_PORT TARGET_PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "tunnel/conn.h"
#include "tunnel/relay.h"
#include "serve.h"

namespace {

using asio::ip::tcp;
using tunnel::asTuple;

asio::awaitable<void> forward(tcp::socket client, tcp::endpoint target) {
  tcp::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect(target, asTuple);
  if (ec) co_return;
  tunnel::tuneSocket(client);
  tunnel::tuneSocket(upstream);
  co_await tunnel::relay(client, upstream, tunnel::splicePump);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, static_cast<unsigned short>(std::atoi(argv[1]))));
  tcp::endpoint target(loopback, static_cast<unsigned short>(std::atoi(argv[2])));
  asio::co_spawn(io, benchbroker::acceptEach(acceptor, [target](tcp::socket s) { return forward(std::move(s), target); }),
                 asio::detached);
  io.run();
}
