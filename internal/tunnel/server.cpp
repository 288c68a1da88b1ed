#include "tunnel/server.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/peer_user.h"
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

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

// Untracks and closes the upstream connection on every way out of handling.
struct UpstreamRelease {
  std::function<void()> release;
  ~UpstreamRelease() { release(); }
};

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
  conns.insert(fd);
}

void Server::untrack(NativeSocket fd) {
  std::lock_guard lock(mu);
  conns.erase(fd);
}

asio::awaitable<native::Error> Server::acceptLoop() {
  auto pause = firstAcceptPause;
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asTuple);
    if (ec) {
      if (!transientAcceptError(ec)) co_return netError(ec);
      if (!co_await sleepFor(ctx, pause)) co_return netError(ec);  // closed meanwhile
      pause = std::min(pause * 2, longestAcceptPause);
      continue;
    }
    pause = firstAcceptPause;
    // Only this process's own user may relay through it: another user's connection, or one whose user
    // cannot be told, is closed before a byte of it is read, without a reply and without a slot.
    if (auto own = platform::peerIsOwnUser(socket.native_handle()); !own || !*own) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (!limit.try_acquire()) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    tuneAccepted(socket);
    track(socket.native_handle());
    asio::co_spawn(io, connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::connection(tcp::socket socket) {
  NativeSocket fd = socket.native_handle();
  Conn client(std::move(socket));
  co_await handle(client);
  co_await finish(client);
  limit.release();
  untrack(fd);
  client.close();
}

asio::awaitable<void> Server::handle(Conn& client) {
  client.setDeadline(Clock::now() + timing.client);

  // A client writes its greeting as soon as it has connected, so it is usually there when the
  // connection is accepted; every later message answers one of ours.
  auto greeting = co_await readMessage(client, messages::parseGreeting, Conn::Expect::Arrived);
  if (!greeting || greeting->status != messages::Status::Complete) co_return;
  if (!greeting->value.offersNoAuthentication) {
    static constexpr std::uint8_t noAcceptable[] = {0x05, 0xFF};
    co_await writeAll(client, noAcceptable);
    co_return;
  }
  static constexpr std::uint8_t noAuthentication[] = {0x05, 0x00};
  if (!co_await writeAll(client, noAuthentication)) co_return;

  // A malformed request (version, reserved byte, address type, empty name) is dropped without a reply;
  // a command other than CONNECT is refused before its address is read.
  auto request = co_await readMessage(client, messages::parseRequest, Conn::Expect::OnTheirWay);
  if (!request || request->status != messages::Status::Complete) co_return;
  if (request->value.command != 0x01) {
    co_await writeFailureReply(client, 0x07);
    co_return;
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
    co_return;
  }
  Conn upstream = std::move(*authenticated);
  NativeSocket upstreamFd = upstream.fd();
  track(upstreamFd);
  UpstreamRelease release{[&] {
    untrack(upstreamFd);
    upstream.close();
  }};

  const auto connect = withHead({0x05, 0x01, 0x00}, address);
  if (!co_await writeAll(upstream, std::span<const std::uint8_t>(connect))) {
    co_await report(failure("transport", "connect-write"));
    co_return;
  }
  // The head of the reply (4 bytes: version, code, reserved byte, address type) and the bound address
  // after it fail at different stages.
  std::size_t received = 0;
  auto reply = co_await readMessage(upstream, messages::parseConnectReply, Conn::Expect::OnTheirWay, &received);
  const bool addressFault =
      reply ? reply->fault == messages::Fault::AddressType || reply->fault == messages::Fault::EmptyName
            : received >= 4;
  if (!addressFault && (!reply || reply->status != messages::Status::Complete)) {
    co_await report(failure("transport", "connect-reply"));
    co_return;
  }
  if (addressFault) {
    co_await report(failure("transport", "connect-address"));
    co_return;
  }
  if (reply->value.reply != 0x00) {
    co_await writeFailureReply(client, reply->value.reply);
    auto f = failure("target", "connect-rejected");
    f.Reply = reply->value.reply;
    co_await report(std::move(f));
    co_return;
  }
  const auto success = withHead({0x05, 0x00, 0x00}, reply->value.bound);
  if (!co_await writeAll(client, std::span<const std::uint8_t>(success))) co_return;

  client.clearDeadline();
  upstream.clearDeadline();
  auto ended = co_await relay(client.socket(), upstream.socket());
  // A side whose stream has ended has nothing left to arrive: its close is clean as it is. Usually one
  // side ended the relay, and only the other one lingers.
  if (ended.a || ended.b) {
    co_await finish(ended.a ? upstream : client);
  } else {
    using namespace asio::experimental::awaitable_operators;
    co_await (finish(client) && finish(upstream));
  }
}

asio::awaitable<void> Server::finish(Conn& conn) { return conn.finishSending(timing.linger, timing.lingerBytes); }

}  // namespace tunnel
