#pragma once
// Relaying bytes between two connected sockets in both directions until either direction ends. On
// Linux a direction is copied until it carries bulk, and then its bytes move in the kernel, spliced
// through a pipe; where no pipe can be had, and on Windows, they are copied through a buffer. There is
// no half-close and no idle timeout: when one direction ends, everything already read from it has been
// written on, the other direction is cancelled, and the relay tells the caller how it ended, so that a
// clean end is passed on as a clean end and a failure as a reset.
#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tunnel {

// How one direction ended: at the end of `from`'s stream with everything before it written on, or by a
// failure to read from `from` (a reset, an error), or by a failure to write to `to`.
enum class Flow { Ended, FromFailed, ToFailed };

// Copies from → to until reading from `from` ends (end of stream or error) or writing to `to` fails.
asio::awaitable<Flow> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

#ifndef _WIN32
// The same, spliced from the first byte (Linux).
asio::awaitable<Flow> splicePump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);
#endif

// The same through a 64 KiB buffer in the coroutine frame; needs nothing but the two sockets.
asio::awaitable<Flow> copyPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

// Writes all of `bytes`: at once what the socket takes, waiting only for the rest. False when writing
// failed.
asio::awaitable<bool> writeOn(asio::ip::tcp::socket& to, std::span<const std::uint8_t> bytes);

// The copy of copyPump through the caller's buffer. With `untilBulk` it also stops after a read that fills
// the buffer, and then returns nothing; otherwise how the direction ended, as a pump returns it.
asio::awaitable<std::optional<Flow>> copyThrough(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                 std::span<std::uint8_t> buffer, bool untilBulk);

using Pump = asio::awaitable<Flow> (*)(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

// How each socket stood when the relay ended: still open (its direction was cancelled), at the end of
// its stream (nothing more can arrive on it), or failed (reset, or an error of a read or a write).
enum class SocketEnd { Open, Ended, Failed };
struct RelayEnd {
  SocketEnd a = SocketEnd::Open;
  SocketEnd b = SocketEnd::Open;
};

// Runs both directions with the pump; returns when the first of them ends, the other one cancelled.
asio::awaitable<RelayEnd> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, Pump directions = pump);

}  // namespace tunnel
