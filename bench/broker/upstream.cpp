// A minimal authenticated SOCKS5 upstream for the benchmark: event-driven (one thread, coroutines),
// username/password only, CONNECT to IPv4 or numeric names, then a splice relay.
//   bench_socks_upstream PORT USER PASS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tunnel/conn.h"
#include "tunnel/relay.h"
#include "serve.h"

namespace {

using asio::ip::tcp;
using tunnel::asTuple;

std::string user, pass;

asio::awaitable<bool> readExact(tcp::socket& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), asTuple);
  co_return !ec && got == n;
}

asio::awaitable<bool> writeExact(tcp::socket& s, const void* data, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(s, asio::buffer(data, n), asTuple);
  co_return !ec && put == n;
}

asio::awaitable<void> serve(tcp::socket client) {
  unsigned char buf[600];
  if (!co_await readExact(client, buf, 2) || buf[0] != 5 || !co_await readExact(client, buf + 2, buf[1])) co_return;
  const unsigned char method[] = {5, 2};
  if (!co_await writeExact(client, method, 2)) co_return;
  if (!co_await readExact(client, buf, 2) || !co_await readExact(client, buf + 2, buf[1] + 1u)) co_return;
  std::string u(reinterpret_cast<char*>(buf + 2), buf[1]);
  std::size_t plen = buf[2 + buf[1]];
  if (!co_await readExact(client, buf, plen)) co_return;
  std::string p(reinterpret_cast<char*>(buf), plen);
  const unsigned char ok[] = {1, 0}, bad[] = {1, 1};
  if (u != user || p != pass) {
    co_await writeExact(client, bad, 2);
    co_return;
  }
  if (!co_await writeExact(client, ok, 2)) co_return;
  if (!co_await readExact(client, buf, 4) || buf[1] != 1) co_return;
  asio::ip::address_v4 address;
  if (buf[3] == 1) {
    if (!co_await readExact(client, buf + 4, 6)) co_return;
    address = asio::ip::address_v4({buf[4], buf[5], buf[6], buf[7]});
  } else if (buf[3] == 3) {
    if (!co_await readExact(client, buf + 4, 1) || !co_await readExact(client, buf + 5, buf[4] + 2u)) co_return;
    std::error_code ec;
    address = asio::ip::make_address_v4(std::string(reinterpret_cast<char*>(buf + 5), buf[4]), ec);
    if (ec) co_return;
  } else {
    co_return;
  }
  std::size_t portAt = buf[3] == 1 ? 8 : 5 + buf[4];
  unsigned short port = static_cast<unsigned short>(buf[portAt] << 8 | buf[portAt + 1]);
  tcp::socket target(client.get_executor());
  auto [ec] = co_await target.async_connect(tcp::endpoint(address, port), asTuple);
  unsigned char reply[10] = {5, static_cast<unsigned char>(ec ? 5 : 0), 0, 1, 127, 0, 0, 1, 0, 0};
  if (!co_await writeExact(client, reply, 10) || ec) co_return;
  tunnel::tuneSocket(target);
  tunnel::tuneSocket(client);
  co_await tunnel::relay(client, target, tunnel::splicePump);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT USER PASS\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  user = argv[2];
  pass = argv[3];
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(io, benchbroker::acceptEach(acceptor, serve), asio::detached);
  io.run();
}
