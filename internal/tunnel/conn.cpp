#include "tunnel/conn.h"

#include <array>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

namespace tunnel {

native::Error netError(NetFault::Kind kind, std::string text) {
  return native::Error(std::move(text), std::make_shared<NetFault>(kind));
}

native::Error netError(const std::error_code& ec) {
  NetFault::Kind kind = NetFault::Other;
  if (ec == asio::error::eof) {
    kind = NetFault::EndOfStream;
  } else if (ec == asio::error::timed_out) {
    kind = NetFault::Timeout;
  } else if (ec == asio::error::bad_descriptor) {
    kind = NetFault::Closed;
  }
  return netError(kind, ec.message());
}

Conn::State::State(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

void Conn::State::close() {
  closed = true;
  watchdog.cancel();
  std::error_code ignored;
  socket.close(ignored);
}

Conn::Conn(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

Conn::~Conn() {
  if (state_) state_->close();
}

void Conn::close() { state_->close(); }

// The watchdog waits for the earliest time a deadline may fall: moving the deadline later, or clearing
// it, leaves the wait alone (when it ends it looks at the deadline then in force and waits on for it),
// so only an earlier deadline replaces the wait. A connection usually gets a later deadline for each
// stage and a cleared one for its relay, and the watchdog is armed once for all of them.
void Conn::setDeadline(Clock::time_point deadline) {
  auto& s = *state_;
  s.deadline = deadline;
  s.expired = deadline <= Clock::now();
  if (s.expired || (s.armed && s.watchdog.expiry() <= deadline)) return;
  arm(state_, deadline);
}

void Conn::clearDeadline() {
  state_->deadline.reset();
  state_->expired = false;
}

void Conn::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->watchdog.expires_at(at);  // a wait still pending ends as cancelled and changes nothing
  state->armed = true;
  ++state->generation;
  state->watchdog.async_wait([weak = std::weak_ptr(state), generation = state->generation](std::error_code ec) {
    auto s = weak.lock();
    if (!s || s->generation != generation) return;
    s->armed = false;
    if (ec || !s->deadline) return;
    if (Clock::now() < *s->deadline) {
      arm(s, *s->deadline);
      return;
    }
    s->expired = true;
    std::error_code ignored;
    s->socket.cancel(ignored);
  });
}

native::Error Conn::failure(const std::error_code& ec) const {
  if (state_->expired) return netError(NetFault::Timeout, "i/o timeout");
  if (state_->closed) return netError(NetFault::Closed, "use of closed network connection");
  return netError(ec);
}

asio::awaitable<native::Result<void>> Conn::connect(const tcp::endpoint& endpoint) {
  auto state = state_;
  if (state->expired || state->closed) co_return std::unexpected(failure({}));
  if (auto ec = co_await connectSocket(state->socket, endpoint)) co_return std::unexpected(failure(ec));
  co_return native::Result<void>{};
}

asio::awaitable<native::Result<void>> Conn::readExact(std::span<std::uint8_t> buffer, Expect expect) {
  auto state = state_;
  if (state->expired || state->closed) co_return std::unexpected(failure({}));
  std::error_code ec;
  while (expect == Expect::Arrived && !buffer.empty()) {
    buffer = buffer.subspan(readArrived(state->socket.native_handle(), buffer, ec));
    if (ec == asio::error::would_block) break;
    if (ec) co_return std::unexpected(failure(ec));
  }
  if (buffer.empty()) co_return native::Result<void>{};
  auto [readError, n] = co_await asio::async_read(state->socket, asio::buffer(buffer.data(), buffer.size()), asTuple);
  if (readError || n != buffer.size()) co_return std::unexpected(failure(readError ? readError : asio::error::eof));
  co_return native::Result<void>{};
}

asio::awaitable<native::Result<std::size_t>> Conn::writeSome(std::span<const std::uint8_t> buffer) {
  auto state = state_;
  if (state->expired || state->closed) co_return std::unexpected(failure({}));
  std::error_code ec;
  std::size_t put = writeNow(state->socket.native_handle(), buffer, ec);
  if (!ec) co_return put;
  if (ec != asio::error::would_block) co_return std::unexpected(failure(ec));
  auto [writeError, n] = co_await state->socket.async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asTuple);
  if (writeError) co_return std::unexpected(failure(writeError));
  co_return n;
}

asio::awaitable<void> Conn::finishSending(Clock::duration timeBound, std::size_t byteBound) {
  auto state = state_;
  if (state->finished || state->closed) co_return;
  state->finished = true;
  std::error_code ec;
  state->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // What arrives is thrown away, so one buffer serves every connection of the thread. The peer's end of
  // stream answers the end of ours, so it is still on its way: no read of our own goes before the wait.
  thread_local std::array<std::uint8_t, 16 * 1024> discard;
  setDeadline(Clock::now() + timeBound);
  std::size_t drained = 0;
  while (drained < byteBound) {
    auto [readError, got] = co_await state->socket.async_read_some(asio::buffer(discard), asTuple);
    if (readError) break;
    drained += got;
  }
  if (!state->closed) clearDeadline();
}

std::function<void()> Conn::remoteCloser() {
  return [weak = std::weak_ptr(state_), executor = state_->socket.get_executor()] {
    asio::post(executor, [weak] {
      auto state = weak.lock();
      if (state && state->remoteClose) state->close();
    });
  };
}

}  // namespace tunnel
