#pragma once
// Reads one SOCKS5 message from a connection with its byte-level parser. What has come is read, a
// message's worth or more at a time, so that a message that arrives whole takes one read; bytes that
// came behind the message stay with the connection (Conn::ahead), the start of whatever follows it.
#include <algorithm>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "tunnel/conn.h"
#include "tunnel/messages.h"

namespace tunnel {

// The complete or malformed message, or the error of a read that failed or ended early. `received`, when
// given, is set to the number of bytes of the message that had arrived, which tells a caller which part
// of the message a failed read was waiting for.
template <class T>
asio::awaitable<native::Result<messages::Parsed<T>>> readMessage(Conn& conn, messages::Parsed<T> (*parse)(messages::Bytes),
                                                                 std::size_t* received = nullptr) {
  // Enough for any message of the protocol (the longest, a request for a 255-byte name, is 262 bytes).
  constexpr std::size_t readAhead = 512;
  // What has come is gathered in the connection's own buffer, whose storage serves its next message too.
  std::vector<std::uint8_t>& bytes = conn.ahead;
  for (;;) {
    auto parsed = parse(bytes);
    if (received) *received = bytes.size();
    if (parsed.status == messages::Status::Complete) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(parsed.size));
      co_return parsed;
    }
    if (parsed.status != messages::Status::NeedMore) co_return parsed;
    const std::size_t have = bytes.size();
    bytes.resize(have + std::max(parsed.size - have, readAhead));
    auto got = co_await conn.readSome({bytes.data() + have, bytes.size() - have});
    bytes.resize(got ? have + *got : have);
    if (!got) co_return std::unexpected(got.error());
  }
}

}  // namespace tunnel
