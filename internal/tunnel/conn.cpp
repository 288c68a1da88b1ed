#include "tunnel/conn.h"

#include <asio/post.hpp>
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

bool Conn::State::lapsed() {
  if (!expired && deadline && *deadline <= Clock::now()) expired = true;
  return expired;
}

Conn::Conn(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

Conn::~Conn() {
  if (state_) state_->close();
}

void Conn::close() { state_->close(); }

void Conn::reset() {
  auto& s = *state_;
  if (s.closed) return;
  std::error_code ignored;
  s.socket.set_option(asio::socket_base::linger(true, 0), ignored);  // a close without a linger resets
  s.close();
}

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
  if (state_->lapsed()) return netError(NetFault::Timeout, "i/o timeout");
  if (state_->closed) return netError(NetFault::Closed, "use of closed network connection");
  return netError(ec);
}

// Every operation of a connection starts and ends here: it fails before it starts when the deadline has
// passed or the connection is closed, and it fails when it completes after either, whatever the wait's
// own outcome (the watchdog's cancel misses a completion already on its way, and cancels nothing between
// two waits).
bool Conn::usable() const { return !state_->lapsed() && !state_->closed; }

asio::awaitable<native::Result<void>> Conn::connect(const tcp::endpoint& endpoint) {
  auto state = state_;
  if (!usable()) co_return std::unexpected(failure({}));
  auto ec = co_await connectSocket(state->socket, endpoint);
  if (ec || !usable()) co_return std::unexpected(failure(ec));
  co_return native::Result<void>{};
}

asio::awaitable<native::Result<std::size_t>> Conn::readSome(std::span<std::uint8_t> buffer) {
  auto state = state_;
  if (!usable()) co_return std::unexpected(failure({}));
  auto [readError, n] = co_await state->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), asTuple);
  if (!usable()) co_return std::unexpected(failure(readError));
  if (readError) co_return std::unexpected(failure(readError));
  if (n == 0) co_return std::unexpected(failure(asio::error::eof));
  co_return n;
}

asio::awaitable<native::Result<std::size_t>> Conn::writeSome(std::span<const std::uint8_t> buffer) {
  auto state = state_;
  if (!usable()) co_return std::unexpected(failure({}));
  std::error_code ec;
  std::size_t put = writeNow(state->socket.native_handle(), buffer, ec);
  if (!ec) co_return put;
  if (ec != asio::error::would_block) co_return std::unexpected(failure(ec));
  auto [writeError, n] = co_await state->socket.async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asTuple);
  if (writeError || !usable()) co_return std::unexpected(failure(writeError));
  co_return n;
}

asio::awaitable<void> Conn::finishSending(Clock::duration timeBound) {
  auto state = state_;
  if (state->finished || state->closed) co_return;
  state->finished = true;
  std::error_code ec;
  state->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // The peer's end of stream answers the end of ours, so it is still on its way: the first thing is a
  // wait, and after each wait one discard of what has come (all of it, at most one turn's work).
  setDeadline(Clock::now() + timeBound);
  for (;;) {
    if (co_await awaitArrival(state->socket) || !usable()) break;
    discardArrived(state->socket.native_handle(), ec);
    if (ec && ec != asio::error::would_block) break;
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
