#include "tunnel/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace tunnel {

asio::awaitable<void> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(a, b) || pump(b, a));
}

}  // namespace tunnel
