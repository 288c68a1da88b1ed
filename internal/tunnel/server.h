#pragma once
// The broker's local SOCKS5 server on 127.0.0.1: no authentication, CONNECT only, at most 128 client
// connections at once, each relayed through a fresh authenticated connection to the upstream proxy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"
#include "jsonconv/json.h"
#include "platform/peer_user.h"
#include "tunnel/conn.h"
#include "tunnel/context.h"
#include "tunnel/socks.h"

namespace tunnel {

// One failed client connection, as the owner reports it.
struct Failure {
  std::string Kind;
  std::string Stage;
  std::string Code;
  std::string Reason;
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t Reply = 0;
  bool operator==(const Failure&) const = default;

  static constexpr auto jsonFields() {
    using jsonconv::field;
    using jsonconv::Omit;
    return std::tuple{field("kind", &Failure::Kind),
                      field("stage", &Failure::Stage),
                      field("code", &Failure::Code, Omit::WhenEmpty),
                      field("reason", &Failure::Reason, Omit::WhenEmpty),
                      field("host", &Failure::Host, Omit::WhenEmpty),
                      field("port", &Failure::Port, Omit::WhenEmpty),
                      field("reply", &Failure::Reply, Omit::WhenEmpty)};
  }
};

// The time bounds of the server; tests shorten them.
struct ServerTiming {
  std::chrono::steady_clock::duration client = 15s;  // from the start of handling to the success reply
  AuthTiming auth;
  // The lingering close of each connection: how long what still arrives on it after the broker has
  // ended its sending side is discarded.
  std::chrono::steady_clock::duration linger = 2s;
};

class Server {
 public:
  static constexpr std::ptrdiff_t slots = 128;
  // Connections in their lingering close at once; beyond it a connection is closed at once. A
  // lingering connection holds no slot.
  static constexpr std::size_t lingerLimit = 2 * slots;

  static std::unique_ptr<Server> New(Config config, ServerTiming timing = {});
  Server(Config config, ServerTiming timing);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the listener on 127.0.0.1:ListenPort; a port that another socket holds is refused.
  native::Result<void> Listen();
  // Runs the accept loop (and every connection) on the calling thread; the error that ended it. A
  // failure to accept for want of descriptors, buffers or memory, or a connection aborted before it
  // was accepted, pauses the loop (5 ms, doubling up to 1 s, back to 5 ms after an accept) instead.
  native::Error Serve();
  // Shuts the server down, lingering closes included; any thread, any number of times.
  void Close();

  // Called on the connection's task with each failure it reports; the connection goes on when the
  // returned task ends, so a slow consumer of reports holds up only the connection that reports.
  std::function<asio::awaitable<void>(Failure)> OnFailure;

  // The executor that Serve runs; other tasks of the owner may run on it too.
  asio::any_io_executor executor() { return io.get_executor(); }

 private:
  // How a connection is closed once its handling is over.
  enum class Ending {
    Linger,  // a lingering close (Conn::finishSending), so that the peer reads all it was sent
    Now,     // at once: its stream has ended or failed, or it was never relayed
    Reset,   // abortively: the other connection's stream failed, and a clean end would hide the cut
  };
  struct Endings {
    Ending client = Ending::Linger;
    Ending upstream = Ending::Now;
  };

  asio::awaitable<void> report(Failure failure);
  void track(NativeSocket fd);
  void untrack(NativeSocket fd);
  asio::awaitable<native::Error> acceptLoop();
  // Takes on one accepted connection: a slot, the socket options, tracking and its task.
  void admit(tcp::socket socket, const tcp::endpoint& peer);
  asio::awaitable<void> connection(tcp::socket socket);
  asio::awaitable<Endings> handle(Conn& client, std::optional<Conn>& upstream);
  // Closes a connection that is no longer tracked as its ending says.
  asio::awaitable<void> end(Conn& conn, Ending ending);
  // Whether a connection may linger now; if so it counts among the lingering ones (and Close ends it)
  // until lingered(). After Close it may not.
  bool mayLinger(NativeSocket fd);
  void lingered(NativeSocket fd);

  Config cfg;
  ServerTiming timing;
  std::mutex mu;
  std::optional<NativeSocket> listenerFd;  // under mu: what Close shuts down
  // Sets of sockets, kept as vectors with room for all they can hold (a client connection and an
  // upstream connection per slot; lingerLimit lingering ones), so that neither allocates per connection.
  std::vector<NativeSocket> conns;      // under mu
  std::vector<NativeSocket> lingering;  // under mu: connections in their lingering close
  bool closed = false;  // under mu
  std::counting_semaphore<slots> limit{slots};
  // Who may connect: opened with the server, so that no lookup needs a descriptor of its own.
  platform::PeerUserCheck peerUsers;
  Context::Ptr ctx;
  std::function<void()> cancel;
  asio::io_context io{1};
  std::optional<tcp::acceptor> listener;  // used on the executor only
};

}  // namespace tunnel
