#pragma once
// Reads one SOCKS5 message from a connection with its byte-level parser: exactly the bytes the parser
// asks for, never more, so bytes that follow the message stay unread.
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "tunnel/conn.h"
#include "tunnel/messages.h"

namespace tunnel {

// The complete or malformed message, or the error of a read that failed or ended early. `received`, when
// given, is set to the number of bytes of the message that had arrived, which tells a caller which part
// of the message a failed read was waiting for. `first` says whether the message's first bytes are
// likely to be there already; the rest of a message comes with its head.
template <class T>
asio::awaitable<native::Result<messages::Parsed<T>>> readMessage(Conn& conn, messages::Parsed<T> (*parse)(messages::Bytes),
                                                                 Conn::Expect first, std::size_t* received = nullptr) {
  std::vector<std::uint8_t> bytes;
  for (auto expect = first;; expect = Conn::Expect::Arrived) {
    auto parsed = parse(bytes);
    if (received) *received = bytes.size();
    if (parsed.status != messages::Status::NeedMore) co_return parsed;
    const std::size_t have = bytes.size();
    bytes.resize(parsed.size);
    if (auto got = co_await conn.readExact({bytes.data() + have, parsed.size - have}, expect); !got) {
      co_return std::unexpected(got.error());
    }
  }
}

}  // namespace tunnel
