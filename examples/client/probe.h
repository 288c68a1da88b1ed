#pragma once
// What the first-run check asks of the system: blocking loopback sockets with deadlines, where it runs,
// and its own rights. One implementation per platform (probe_posix.cpp, probe_windows.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace client::probe {

// Where the check runs decides what it can observe: only Windows' own filtering engine enforces the
// filters, has access control and shows a consent prompt. Wine is recognised by the export of its
// ntdll.dll that Windows' own lacks; Linux has the simulated engine, which stores filters and enforces none.
enum class Where { Windows, Wine, Linux };
Where where();
std::string_view name(Where where);

bool elevated();  // this process runs with administrator rights (an elevated token; root on Linux)
bool canOpenForWriting(const std::string& path);  // without changing the file

class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  bool valid() const { return handle_ != -1; }
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

struct Connected {
  enum class Outcome { Connected, Blocked, Failed };
  Outcome outcome = Outcome::Failed;
  Socket socket;       // when connected
  std::string detail;  // the system's error, when not connected
};
// Blocked: the system refused the connection itself, as a block filter does (WSAEACCES on Windows).
Connected connectTo(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout);

native::Result<Socket> listenLoopback(std::uint16_t port);  // 127.0.0.1; port 0: any free one
std::uint16_t localPort(const Socket& socket);
std::optional<Socket> accept(const Socket& listener, std::chrono::milliseconds timeout);
bool sendAll(const Socket& socket, std::span<const std::uint8_t> bytes);
// Up to bytes.size() bytes, waiting at most `timeout` for the first: nullopt when none came in that time,
// 0 at the end of the stream or on an error.
std::optional<std::size_t> receive(const Socket& socket, std::span<std::uint8_t> bytes, std::chrono::milliseconds timeout);

}  // namespace client::probe
