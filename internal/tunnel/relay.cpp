#include "tunnel/relay.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "tunnel/conn.h"

namespace tunnel {

using Clock = std::chrono::steady_clock;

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
  // Each direction is a task of its own. The first to end has the other one cancelled, as the library
  // cancels an operation: a wait under way ends at once, and every wait it starts afterwards fails.
  // Both have ended before this returns, so neither outlives the sockets.
  struct Race {
    explicit Race(const asio::any_io_executor& executor) : bothEnded(executor, Clock::time_point::max()) {}
    std::array<asio::cancellation_signal, 2> stop;
    int first = -1;  // the direction that ended first
    Flow flow = Flow::Ended;  // how it ended
    int running = 2;
    asio::basic_waitable_timer<Clock> bothEnded;  // woken by the last one to end
  };
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  for (int i : {0, 1}) {
    auto& from = i == 0 ? a : b;
    auto& to = i == 0 ? b : a;
    asio::co_spawn(executor, directions(from, to),
                   asio::bind_cancellation_slot(race->stop[i].slot(), [race, i](std::exception_ptr thrown, Flow flow) {
                     if (race->first < 0) {
                       // A direction that threw, which only a cancelled one does, counts as failed.
                       race->first = i;
                       race->flow = thrown ? Flow::FromFailed : flow;
                       race->stop[1 - i].emit(asio::cancellation_type::terminal);
                     }
                     if (--race->running == 0) race->bothEnded.cancel();
                   }));
  }
  while (race->running > 0) co_await race->bothEnded.async_wait(asTuple);

  const SocketEnd from = race->flow == Flow::Ended        ? SocketEnd::Ended
                         : race->flow == Flow::FromFailed ? SocketEnd::Failed
                                                          : SocketEnd::Open;
  const SocketEnd to = race->flow == Flow::ToFailed ? SocketEnd::Failed : SocketEnd::Open;
  RelayEnd end;
  if (race->first == 0) {
    end = {from, to};
  } else {
    end = {to, from};
  }
  co_return end;
}

}  // namespace tunnel
