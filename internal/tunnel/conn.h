#pragma once
// A TCP connection driven by coroutines on one single-threaded executor, with an absolute deadline for
// its reads and writes (one watchdog timer) that can be replaced or cleared, and errors as values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"

namespace tunnel {

using asio::ip::tcp;

// Completion token of the data path: errors come back as values, never as exceptions.
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a failed network operation amounts to, carried as the detail of its error.
struct NetFault : native::ErrorDetail {
  enum Kind { Timeout, EndOfStream, Closed, Other };
  explicit NetFault(Kind k) : kind(k) {}
  Kind kind;
};

// The error value of a failed network operation; its detail says which kind of fault it was.
native::Error netError(NetFault::Kind kind, std::string text);
native::Error netError(const std::error_code& ec);

// Keep-alive (first probe after 15 s idle, then every 15 s, 9 probes) and no-delay on a connected socket.
void tuneSocket(tcp::socket& socket);
// The same for every connection that a listener accepts: POSIX sockets take these options over from the
// listener they were accepted on, so they are set once on the listener there (tuneListener) and
// tuneAccepted does nothing; on Windows each accepted socket is tuned.
void tuneListener(tcp::acceptor& acceptor);
void tuneAccepted(tcp::socket& socket);

// The address options of the broker's listening socket, set after it is opened and before it is bound.
// POSIX: SO_REUSEADDR, so that connections of an earlier run left in TIME_WAIT do not block the port (a
// socket that holds the port, listening or bound, still does). Windows: SO_EXCLUSIVEADDRUSE, so that no
// other socket can bind the port while the broker holds it.
std::error_code reserveListenAddress(tcp::acceptor& acceptor);

// The operating system's handle of a socket.
using NativeSocket = tcp::socket::native_handle_type;

// Reads what has arrived on a socket without waiting: the count, or eof at the end of the stream, or
// would_block when nothing is there (always on Windows, where only the waiting read is used).
std::size_t readArrived(NativeSocket socket, std::span<std::uint8_t> buffer, std::error_code& ec);

// Writes what the socket takes now without waiting: the count, or would_block when it takes nothing
// (always on Windows, where only the waiting write is used).
std::size_t writeNow(NativeSocket socket, std::span<const std::uint8_t> buffer, std::error_code& ec);

// Throws away what has arrived on a socket without waiting and, where the system allows it, without
// copying it (Linux: a receive with MSG_TRUNC): the count, or eof at the end of the stream, or
// would_block when nothing is there (always on Windows, where what arrives is read by awaitArrival).
std::size_t discardArrived(NativeSocket socket, std::error_code& ec);

// Waits until the socket has something to read, its end of stream or a failure; on Windows, where the
// wait is a read, what it read is thrown away. The error of the wait (eof at the end of the stream).
asio::awaitable<std::error_code> awaitArrival(tcp::socket& socket);

// Connects an opened socket to `endpoint`: the error of the attempt, or none. On POSIX systems the
// socket is left non-blocking.
asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint);

// Shuts a socket down both ways from any thread, so that every operation waiting on it ends.
void shutdownSocket(NativeSocket socket);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(tcp::socket socket);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  tcp::socket& socket() { return state_->socket; }
  NativeSocket fd() { return state_->socket.native_handle(); }
  bool isOpen() const { return state_ && state_->socket.is_open(); }

  // Every read and write fails with a timeout once the deadline has passed, until it is cleared. Every
  // wait of the connection looks at the deadline again when it completes, so an operation whose
  // completion was already on its way when the deadline fell fails too, and none starts after it.
  void setDeadline(Clock::time_point deadline);
  void clearDeadline();

  // Connects the (opened) socket; bounded by the deadline.
  asio::awaitable<native::Result<void>> connect(const tcp::endpoint& endpoint);
  // Reads what has come, at least one byte and at most buffer.size(): the count. An end of stream is an
  // error (NetFault::EndOfStream). The executor's own read: it takes what is there at once, else waits.
  asio::awaitable<native::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer);
  // One write of up to buffer.size() bytes; the number written. Waits only when the socket takes nothing.
  asio::awaitable<native::Result<std::size_t>> writeSome(std::span<const std::uint8_t> buffer);

  // The first half of a lingering close: ends the sending side, so that the peer reads everything
  // already sent and then the end of stream, and discards what still arrives until the peer ends its
  // side, fails, or `timeBound` has passed. Closing a socket with unread input makes the system answer
  // with a reset, which throws away what the peer has not read yet; after this the close is clean
  // unless the bound was reached. There is no bound on the bytes: a peer that uploads without pause
  // while it reads an early answer reaches any such bound long before it has read the answer. Done once
  // per connection; later calls return at once. The deadline is cleared afterwards.
  asio::awaitable<void> finishSending(Clock::duration timeBound);

  // Closes the socket abortively: the peer gets a reset instead of an end of stream.
  void reset();

  // Closes the socket; pending operations end, later ones fail as operations on a closed connection.
  void close();

  // A callable, safe to call from any thread, that closes the connection on its own executor while
  // the connection is armed; once disarmed, closings still under way do nothing.
  std::function<void()> remoteCloser();
  void armRemoteClose(bool armed) { state_->remoteClose = armed; }

  // Bytes read past the end of a message (readMessage): the first bytes of whatever follows it. Its
  // storage is kept from one message to the next.
  std::vector<std::uint8_t> ahead;

 private:
  struct State {
    explicit State(tcp::socket s);
    tcp::socket socket;
    asio::steady_timer watchdog;
    std::optional<Clock::time_point> deadline;  // the one in force
    bool armed = false;                           // a wait on the watchdog is pending
    bool expired = false;
    bool closed = false;
    bool remoteClose = false;
    bool finished = false;
    std::uint64_t generation = 0;
    void close();
    // Whether the deadline has passed, by the clock: true from then on, whether or not the watchdog
    // has run yet. Asked after every wait, and before every operation.
    bool lapsed();
  };
  native::Error failure(const std::error_code& ec) const;
  bool usable() const;
  static void arm(const std::shared_ptr<State>& state, Clock::time_point at);

  std::shared_ptr<State> state_;
};

}  // namespace tunnel
