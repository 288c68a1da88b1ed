#include "broker.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "command.h"
#include "events.h"
#include "health.h"
#include "lines.h"
#include "tunnel/server.h"

namespace broker {
namespace {

using namespace std::chrono_literals;

// How long the shutdown waits for event lines that are still queued.
constexpr auto finalFlushBound = 1s;

// The start-up authentication: bounded, and the proven connection closed at once.
native::Result<void> authenticateAtStartup(const tunnel::Config& config, const Timing& timing) {
  asio::io_context io(1);
  auto ctx = tunnel::Context::background()->withTimeout(timing.startup);
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<native::Result<void>> {
        auto conn = co_await tunnel::Authenticate(ctx, config, timing.server.auth);
        if (!conn) co_return std::unexpected(conn.error());
        co_return native::Result<void>{};
      },
      asio::use_future);
  io.run();
  ctx->cancel();
  return done.get();
}

// Everything that lives while the broker serves; shared with the command reader.
struct Session {
  Session(int out, const tunnel::Config& config, const Timing& timing)
      : events(out),
        server(tunnel::Server::New(config, timing.server)),
        healthCtx(tunnel::Context::background()->withCancel()),
        health(server->executor(), config, healthCtx, events, timing) {}
  // The server's tasks are abandoned first: they still refer to the health supervisor and the events,
  // and reports waiting for room in the event queue must not be woken on the executor that goes away.
  ~Session() {
    events.detachWaiters();
    server.reset();
  }

  void shutdown() {
    healthCtx->cancel();
    server->Close();
  }

  EventWriter events;
  std::unique_ptr<tunnel::Server> server;
  tunnel::Context::Ptr healthCtx;
  Health health;
  std::atomic<bool> inputEnded{false};
};

// The failure handler, on the reporting connection's task: the event (which may make this connection
// wait while the event queue is full), then a health check unless the upstream refused the destination.
asio::awaitable<void> onFailure(Session* session, tunnel::Failure failure) {
  bool refusedTarget = failure.Kind == "target";
  co_await session->events.report(requestError, std::move(failure));
  if (!refusedTarget) session->health.trigger();
}

void readCommands(std::shared_ptr<Session> session, LineReader& lines) {
  while (auto line = lines.next()) {
    if (isCheck(*line)) session->health.trigger();
  }
  session->inputEnded = true;
  session->shutdown();
}

}  // namespace

int run(int in, int out, const Timing& timing, std::function<void(int)> exitNow) {
  auto lines = std::make_shared<LineReader>(in);
  auto first = lines->next();
  if (!first) return 2;
  tunnel::Config config;
  if (!jsonconv::decode(*first, config) || !tunnel::Validate(config)) {
    (void)!::write(out, invalidConfigurationLine.data(), invalidConfigurationLine.size());
    return 2;
  }

  auto session = std::make_shared<Session>(out, config, timing);
  if (auto proven = authenticateAtStartup(config, timing); !proven) {
    session->events.send(startupFailed, transportFailure("startup-authenticate", proven.error()));
    session->events.flush();
    return 3;
  }
  session->server->OnFailure = [raw = session.get()](tunnel::Failure failure) {
    return onFailure(raw, std::move(failure));
  };
  if (!session->server->Listen()) {
    session->events.send(portUnavailable);
    session->events.flush();
    return 4;
  }
  session->events.send(ready);

  std::thread reader([session, lines] { readCommands(session, *lines); });
  (void)session->server->Serve();
  session->shutdown();
  // Lines already queued still go out when standard output is read; the exit waits only briefly.
  (void)session->events.flush(finalFlushBound);
  if (session->inputEnded) {
    reader.join();  // it has ended the server and returns at once
  } else {
    reader.detach();  // still reading; it owns what it uses
  }
  if (exitNow) exitNow(0);
  return 0;
}

}  // namespace broker
