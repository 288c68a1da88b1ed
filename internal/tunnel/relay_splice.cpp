// The Linux pump: the first bytes of a direction are copied, and once it carries bulk they move in the
// kernel, through a pipe, without a copy in user space. Without a pipe (no descriptor to spare) the
// direction goes on copying: a relay answered with success always relays.
#include "tunnel/conn.h"
#include "tunnel/relay.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tunnel {
namespace {

void closePair(const std::array<int, 2>& ends) {
  ::close(ends[0]);
  ::close(ends[1]);
}

// Empty pipes of ended directions, kept for the next relays of the same thread: creating and closing a
// pipe per direction costs more than a short relay's whole transfer. The pool shrinks with the load: it
// keeps no more idle pipes than are in use, and a few besides, so that the pipes of a burst of relays
// are closed as the burst ends instead of holding two descriptors each for the rest of the run.
class PipePool {
 public:
  static constexpr std::size_t spare = 4;
  ~PipePool() {
    for (const auto& ends : idle_) closePair(ends);
  }
  std::optional<std::array<int, 2>> take() {
    if (!idle_.empty()) {
      auto ends = idle_.back();
      idle_.pop_back();
      ++inUse_;
      return ends;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    ++inUse_;
    return std::array<int, 2>{fds[0], fds[1]};
  }
  // Hands back a pipe that take gave out: kept when it is empty and the pool is not over its size.
  void give(const std::array<int, 2>& ends, bool empty) {
    --inUse_;
    if (empty && idle_.size() < inUse_ + spare) {
      idle_.push_back(ends);
    } else {
      closePair(ends);
    }
    while (idle_.size() > inUse_ + spare) {
      closePair(idle_.back());
      idle_.pop_back();
    }
  }

 private:
  std::vector<std::array<int, 2>> idle_;
  std::size_t inUse_ = 0;
};

thread_local PipePool pipes;

// The two ends of one pipe for one direction. Back to the pool when it ends empty; closed when bytes
// are left in it, which belong to this relay alone.
struct Pipe {
  int read = -1, write = -1;
  bool empty = true;
  Pipe() {
    if (auto ends = pipes.take()) {
      read = (*ends)[0];
      write = (*ends)[1];
    }
  }
  ~Pipe() {
    if (read >= 0) pipes.give({read, write}, empty);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read >= 0; }
};

constexpr std::size_t chunk = 1 << 20;
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// True when the next byte to read is the urgent mark. Splicing from a socket stops short of the mark:
// it reports nothing to read (or the end, when the peer has ended after the urgent byte) while the
// socket stays readable, so the bytes after the mark are read past it by recv instead.
bool atUrgentMark(int fd) {
  int mark = 0;
  return ::ioctl(fd, SIOCATMARK, &mark) == 0 && mark != 0;
}

// Reads past the urgent mark with an ordinary read, which leaves the urgent byte out, and writes what
// came after it on. Nothing when the direction goes on; else how it ended, as the pump returns it.
asio::awaitable<std::optional<Flow>> passUrgentMark(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<std::uint8_t, 4096> buffer;
  std::error_code ec;
  const std::size_t got = readArrived(from.native_handle(), buffer, ec);
  if (ec == asio::error::eof) co_return Flow::Ended;
  if (ec == asio::error::would_block) co_return std::nullopt;
  if (ec) co_return Flow::FromFailed;
  if (!co_await writeOn(to, std::span(buffer).first(got))) co_return Flow::ToFailed;
  co_return std::nullopt;
}

// Most relays are short exchanges, for which a pipe costs more than a copy: two calls per chunk instead
// of one, and a look at the urgent mark at the end. So a direction is copied until one read fills the
// buffer, which marks bulk; then it is spliced. An ordinary read passes the urgent mark by itself. The
// buffer lives in this frame, so a direction that splices no longer holds it.
asio::awaitable<std::optional<Flow>> copyUntilBulk(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<std::uint8_t, 8 * 1024> buffer;
  co_return co_await copyThrough(from, to, buffer, true);
}

}  // namespace

asio::awaitable<Flow> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  if (auto ended = co_await copyUntilBulk(from, to)) co_return *ended;
  co_return co_await splicePump(from, to);
}

asio::awaitable<Flow> splicePump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  Pipe pipe;
  if (!pipe.ok()) co_return co_await copyPump(from, to);
  std::error_code ignored;
  for (auto* socket : {&from, &to}) {
    if (!socket->native_non_blocking()) socket->native_non_blocking(true, ignored);
  }
  bool woken = false;
  for (;;) {
    ssize_t got = splice(from.native_handle(), nullptr, pipe.write, nullptr, chunk, spliceFlags);
    const bool blocked = got < 0 && wouldBlock();
    const bool stalled = got == 0 || (blocked && woken);  // the end, or nothing although readable
    woken = false;
    if (stalled && atUrgentMark(from.native_handle())) {
      if (auto ended = co_await passUrgentMark(from, to)) co_return *ended;
      continue;
    }
    if (got == 0) co_return Flow::Ended;
    if (got < 0) {
      if (!blocked) {
        if (errno == EINTR) continue;
        co_return Flow::FromFailed;
      }
      auto [ec] = co_await from.async_wait(asio::socket_base::wait_read, asTuple);
      if (ec) co_return Flow::FromFailed;
      woken = true;  // readable: nothing to splice now means the urgent mark
      continue;
    }
    auto pending = static_cast<std::size_t>(got);
    pipe.empty = false;
    while (pending > 0) {
      ssize_t put = splice(pipe.read, nullptr, to.native_handle(), nullptr, pending, spliceFlags);
      if (put > 0) {
        pending -= static_cast<std::size_t>(put);
        pipe.empty = pending == 0;
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put == 0 || !wouldBlock()) co_return Flow::ToFailed;
      auto [ec] = co_await to.async_wait(asio::socket_base::wait_write, asTuple);
      if (ec) co_return Flow::ToFailed;
    }
    // One pipe's worth per turn: the other connections of the thread, new ones above all, get their
    // turn between any two rounds of a relay whose source is never empty.
    co_await asio::post(from.get_executor(), asio::use_awaitable);
  }
}

}  // namespace tunnel
