#pragma once
// Relaying bytes between two connected sockets in both directions (on Linux in the kernel, spliced
// through a pipe per direction; on Windows through a buffer per direction), until either direction
// ends. There is no half-close and no idle timeout: when one direction ends, the other is cancelled and
// the caller closes both sockets.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tunnel {

// Copies a → b until reading from a ends (end of stream or error) or writing to b fails.
asio::awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

// Runs both directions; returns when the first of them ends, the other one cancelled.
asio::awaitable<void> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b);

}  // namespace tunnel
