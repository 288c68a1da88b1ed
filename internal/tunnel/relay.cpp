#include "tunnel/relay.h"

#include <array>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "tunnel/conn.h"

namespace tunnel {

asio::awaitable<bool> writeOn(asio::ip::tcp::socket& to, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  bytes = bytes.subspan(writeNow(to.native_handle(), bytes, ec));
  if (ec && ec != asio::error::would_block) co_return false;
  if (bytes.empty()) co_return true;
  auto [writeError, put] = co_await asio::async_write(to, asio::buffer(bytes.data(), bytes.size()), asTuple);
  co_return !writeError;
}

asio::awaitable<std::optional<Flow>> copyThrough(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                 std::span<std::uint8_t> buffer, bool untilBulk) {
  for (;;) {
    auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), asTuple);
    if (readError || got == 0) co_return readError == asio::error::eof ? Flow::Ended : Flow::FromFailed;
    if (!co_await writeOn(to, buffer.first(got))) co_return Flow::ToFailed;
    if (untilBulk && got == buffer.size()) co_return std::nullopt;
  }
}

asio::awaitable<Flow> copyPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<std::uint8_t, 64 * 1024> buffer;
  auto ended = co_await copyThrough(from, to, buffer, false);
  co_return ended.value_or(Flow::FromFailed);
}

asio::awaitable<RelayEnd> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, Pump directions) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (directions(a, b) || directions(b, a));
  const Flow flow = std::visit([](Flow f) { return f; }, first);
  const SocketEnd from = flow == Flow::Ended        ? SocketEnd::Ended
                         : flow == Flow::FromFailed ? SocketEnd::Failed
                                                    : SocketEnd::Open;
  const SocketEnd to = flow == Flow::ToFailed ? SocketEnd::Failed : SocketEnd::Open;
  RelayEnd end;
  if (first.index() == 0) {
    end = {from, to};
  } else {
    end = {to, from};
  }
  co_return end;
}

}  // namespace tunnel
