#include "tunnel/relay.h"

#include <array>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "tunnel/conn.h"

namespace tunnel {

asio::awaitable<bool> copyPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer), asTuple);
    if (readError || got == 0) co_return readError == asio::error::eof;
    auto [writeError, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), got), asTuple);
    if (writeError) co_return false;
  }
}

asio::awaitable<RelayEnd> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, Pump directions) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (directions(a, b) || directions(b, a));
  RelayEnd end;
  (first.index() == 0 ? end.a : end.b) = std::visit([](bool ended) { return ended; }, first);
  co_return end;
}

}  // namespace tunnel
