// The Windows pump: each direction reads into a 64 KiB buffer and writes it on, until reading ends or
// writing fails.
#include <array>

#include <asio/write.hpp>

#include "tunnel/conn.h"
#include "tunnel/relay.h"

namespace tunnel {

asio::awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer), asTuple);
    if (readError || got == 0) co_return;
    auto [writeError, put] = co_await asio::async_write(to, asio::buffer(buffer.data(), got), asTuple);
    if (writeError) co_return;
  }
}

}  // namespace tunnel
