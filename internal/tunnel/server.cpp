#include "tunnel/server.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tunnel/address.h"
#include "tunnel/read_message.h"
#include "tunnel/relay.h"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// The 10-byte failure reply: REP, then the address 0.0.0.0 and port 0. Whether it is written is not
// looked at.
asio::awaitable<void> writeFailureReply(Conn& client, std::uint8_t rep) {
  const std::array<std::uint8_t, 10> reply{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_await writeAll(client, reply);
}

// An accept failure that passes once descriptors, buffers or memory are free again, or that concerned
// only the connection being accepted.
bool transientAcceptError(const std::error_code& ec) {
#ifndef _WIN32
  if (ec == std::error_code(ENFILE, std::system_category())) return true;
#endif
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted;
}

// A 3-byte message head followed by an address record.
std::vector<std::uint8_t> withHead(std::array<std::uint8_t, 3> head, const Address& address) {
  std::vector<std::uint8_t> message(head.size() + address.size());
  std::copy(head.begin(), head.end(), message.begin());
  std::copy(address.begin(), address.end(), message.begin() + head.size());
  return message;
}

// Takes one socket out of a set kept as a vector.
void removeFrom(std::vector<NativeSocket>& set, NativeSocket fd) {
  if (auto at = std::find(set.begin(), set.end(), fd); at != set.end()) {
    *at = set.back();
    set.pop_back();
  }
}

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

}  // namespace

std::unique_ptr<Server> Server::New(Config config, ServerTiming timing) {
  return std::make_unique<Server>(std::move(config), timing);
}

Server::Server(Config config, ServerTiming t) : cfg(std::move(config)), timing(t), ctx(Context::background()) {
  // A relayed peer that goes away must end its relay, not the process (Windows has no such signal).
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif
  cancel = [c = ctx] { c->cancel(); };
  conns.reserve(2 * slots);
  lingering.reserve(lingerLimit);
}

Server::~Server() { Close(); }

native::Result<void> Server::Listen() {
  if (auto valid = Validate(cfg); !valid) return std::unexpected(valid.error());
  tcp::acceptor acceptor(io);
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(cfg.ListenPort));
  acceptor.open(tcp::v4(), ec);
  if (!ec) ec = reserveListenAddress(acceptor);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return native::fail("local proxy port unavailable");
  tuneListener(acceptor);
  // The accept loop takes the connections that are already waiting without a wait of its own.
  acceptor.non_blocking(true, ec);
  std::lock_guard lock(mu);
  listenerFd = acceptor.native_handle();
  listener.emplace(std::move(acceptor));
  return {};
}

native::Error Server::Serve() {
  native::Error result("server is not listening");
  if (!listener) return result;
  asio::co_spawn(io, acceptLoop(), [&](std::exception_ptr, native::Error error) {
    result = std::move(error);
    io.stop();
  });
  io.restart();
  io.run();
  return result;
}

void Server::Close() {
  cancel();
  std::lock_guard lock(mu);
  closed = true;
  if (listenerFd) {
    shutdownSocket(*listenerFd);
    listenerFd.reset();
    asio::post(io, [this] {
      std::error_code ignored;
      if (listener) listener->close(ignored);
    });
  }
  for (NativeSocket fd : conns) shutdownSocket(fd);
  for (NativeSocket fd : lingering) shutdownSocket(fd);
}

asio::awaitable<void> Server::report(Failure failure) {
  if (!OnFailure || ctx->ended()) co_return;
  co_await OnFailure(std::move(failure));
}

void Server::track(NativeSocket fd) {
  std::lock_guard lock(mu);
  if (closed) {
    shutdownSocket(fd);
    return;
  }
  conns.push_back(fd);
}

void Server::untrack(NativeSocket fd) {
  std::lock_guard lock(mu);
  removeFrom(conns, fd);
}

bool Server::mayLinger(NativeSocket fd) {
  std::lock_guard lock(mu);
  if (closed || lingering.size() >= lingerLimit) return false;
  lingering.push_back(fd);
  return true;
}

void Server::lingered(NativeSocket fd) {
  std::lock_guard lock(mu);
  removeFrom(lingering, fd);
}

asio::awaitable<native::Error> Server::acceptLoop() {
  auto pause = firstAcceptPause;
  for (;;) {
    // The peer's address comes with the accept, and ours is the listener's: the check of the peer's
    // user needs no more.
    tcp::endpoint peer;
    auto [ec, socket] = co_await listener->async_accept(peer, asTuple);
    if (ec) {
      if (!transientAcceptError(ec)) co_return netError(ec);
      if (!co_await sleepFor(ctx, pause)) co_return netError(ec);  // closed meanwhile
      pause = std::min(pause * 2, longestAcceptPause);
      continue;
    }
    pause = firstAcceptPause;
    admit(std::move(socket), peer);
    // Then every connection already waiting, in the same turn: under load one turn of the thread is
    // long, and one accept per turn would let new connections in no faster than one per turn. A
    // failure here is left to the next waiting accept, which sees it too.
    for (;;) {
      tcp::socket waiting(io);
      std::error_code waitingError;
      listener->accept(waiting, peer, waitingError);
      if (waitingError) break;
      admit(std::move(waiting), peer);
    }
  }
}

void Server::admit(tcp::socket socket, const tcp::endpoint& peer) {
  // Only this process's own user may relay through it: another user's connection, or one whose user
  // cannot be told, is closed before a byte of it is read, without a reply and without a slot.
  platform::ConnectionEnds ends;
  ends.localAddress = asio::ip::address_v4::loopback().to_bytes();
  ends.localPort = static_cast<std::uint16_t>(cfg.ListenPort);
  if (peer.address().is_v4()) ends.peerAddress = peer.address().to_v4().to_bytes();
  ends.peerPort = peer.port();
  if (auto own = peerUsers.isOwnUser(socket.native_handle(), ends); !own || !*own) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (!limit.try_acquire()) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  tuneAccepted(socket);
  track(socket.native_handle());
  asio::co_spawn(io, connection(std::move(socket)), asio::detached);
}

asio::awaitable<void> Server::connection(tcp::socket socket) {
  Conn client(std::move(socket));
  std::optional<Conn> upstream;
  const Endings endings = co_await handle(client, upstream);
  // The slot and the tracking end with the handling: the closes may linger for a while and hold
  // neither.
  limit.release();
  untrack(client.fd());
  if (!upstream) {
    co_await end(client, endings.client);
    co_return;
  }
  untrack(upstream->fd());
  // At most one side lingers: a side whose stream ended or failed is closed at once, and one whose
  // peer failed is reset. That one is ended first, so that its peer never waits for the other's linger.
  if (endings.client == Ending::Linger) {
    co_await end(*upstream, endings.upstream);
    co_await end(client, endings.client);
  } else {
    co_await end(client, endings.client);
    co_await end(*upstream, endings.upstream);
  }
}

asio::awaitable<void> Server::end(Conn& conn, Ending ending) {
  if (ending == Ending::Reset) {
    conn.reset();
    co_return;
  }
  const NativeSocket fd = conn.fd();
  if (ending == Ending::Linger && mayLinger(fd)) {
    co_await conn.finishSending(timing.linger);
    lingered(fd);
  }
  conn.close();
}

asio::awaitable<Server::Endings> Server::handle(Conn& client, std::optional<Conn>& upstreamSlot) {
  client.setDeadline(Clock::now() + timing.client);

  auto greeting = co_await readMessage(client, messages::parseGreeting);
  if (!greeting || greeting->status != messages::Status::Complete) co_return Endings{};
  if (!greeting->value.offersNoAuthentication) {
    static constexpr std::uint8_t noAcceptable[] = {0x05, 0xFF};
    co_await writeAll(client, noAcceptable);
    co_return Endings{};
  }
  static constexpr std::uint8_t noAuthentication[] = {0x05, 0x00};
  if (!co_await writeAll(client, noAuthentication)) co_return Endings{};

  // A malformed request (version, reserved byte, address type, empty name) is dropped without a reply;
  // a command other than CONNECT is refused before its address is read.
  auto request = co_await readMessage(client, messages::parseRequest);
  if (!request || request->status != messages::Status::Complete) co_return Endings{};
  if (request->value.command != 0x01) {
    co_await writeFailureReply(client, 0x07);
    co_return Endings{};
  }
  const Address& address = request->value.destination;
  auto [host, port] = destination(address);
  auto failure = [&](std::string kind, std::string stage) {
    Failure f;
    f.Kind = std::move(kind);
    f.Stage = std::move(stage);
    f.Host = host;
    f.Port = port;
    return f;
  };

  auto authenticated = co_await Authenticate(ctx, cfg, timing.auth);
  if (!authenticated) {
    co_await writeFailureReply(client, 0x01);
    auto f = failure("transport", "authenticate");
    f.Code = AuthErrorCode(authenticated.error());
    f.Reason = AuthErrorReason(authenticated.error());
    co_await report(std::move(f));
    co_return Endings{};
  }
  Conn& upstream = upstreamSlot.emplace(std::move(*authenticated));
  track(upstream.fd());

  const auto connect = withHead({0x05, 0x01, 0x00}, address);
  if (!co_await writeAll(upstream, std::span<const std::uint8_t>(connect))) {
    co_await report(failure("transport", "connect-write"));
    co_return Endings{};
  }
  // The head of the reply (4 bytes: version, code, reserved byte, address type) and the bound address
  // after it fail at different stages.
  std::size_t received = 0;
  auto reply = co_await readMessage(upstream, messages::parseConnectReply, &received);
  const bool addressFault =
      reply ? reply->fault == messages::Fault::AddressType || reply->fault == messages::Fault::EmptyName
            : received >= 4;
  if (!addressFault && (!reply || reply->status != messages::Status::Complete)) {
    co_await report(failure("transport", "connect-reply"));
    co_return Endings{};
  }
  if (addressFault) {
    co_await report(failure("transport", "connect-address"));
    co_return Endings{};
  }
  if (reply->value.reply != 0x00) {
    co_await writeFailureReply(client, reply->value.reply);
    auto f = failure("target", "connect-rejected");
    f.Reply = reply->value.reply;
    co_await report(std::move(f));
    co_return Endings{};
  }
  const auto success = withHead({0x05, 0x00, 0x00}, reply->value.bound);
  if (!co_await writeAll(client, std::span<const std::uint8_t>(success))) co_return Endings{};
  // What came right behind the last messages of the handshake (a client's first data sent with its
  // request, the target's first data with the upstream's reply) goes on first, still within the
  // handshake's deadlines. A side that cannot take it has failed, and the other one learns so.
  if (!client.ahead.empty() && !co_await writeAll(upstream, std::span<const std::uint8_t>(client.ahead))) {
    co_return Endings{Ending::Reset, Ending::Now};
  }
  if (!upstream.ahead.empty() && !co_await writeAll(client, std::span<const std::uint8_t>(upstream.ahead))) {
    co_return Endings{Ending::Now, Ending::Reset};
  }

  client.clearDeadline();
  upstream.clearDeadline();
  const auto ended = co_await relay(client.socket(), upstream.socket());
  // A side whose stream has ended or failed has nothing left to arrive: it is closed as it is. The
  // other one passes on how its peer ended: a clean end as a clean end after its lingering close, a
  // failure (a reset, an error) as a reset, so that a cut transfer never reads as a whole one.
  auto endingOf = [](SocketEnd self, SocketEnd peer) {
    if (self != SocketEnd::Open) return Ending::Now;
    return peer == SocketEnd::Failed ? Ending::Reset : Ending::Linger;
  };
  co_return Endings{endingOf(ended.a, ended.b), endingOf(ended.b, ended.a)};
}

}  // namespace tunnel
