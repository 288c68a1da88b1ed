#include "tunnel/relay.h"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "tunnel/conn.h"

namespace tunnel {

asio::awaitable<void> copyPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer), asTuple);
    if (readError || got == 0) co_return;
    auto [writeError, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), got), asTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, Pump directions) {
  using namespace asio::experimental::awaitable_operators;
  co_await (directions(a, b) || directions(b, a));
}

}  // namespace tunnel
