// The one writer of every line the three programs print. The caller may hand over its pipe in
// non-blocking mode (O_NONBLOCK, or on Windows a pipe in no-wait mode, PIPE_NOWAIT), where a write
// takes nothing while the reader is behind: the writer then waits until the pipe takes more, as a
// blocking write would, so that no line is lost or cut short.
#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "jsonconv/json.h"

namespace jsonconv::detail {

#ifdef _WIN32

namespace {
// A pipe in no-wait mode cannot be waited on: it is looked at again after this pause.
constexpr DWORD fullPipePause = 10;
// What one WriteFile call is handed at most.
constexpr std::size_t largestWrite = 1u << 20;
}  // namespace

Result<void> writeAll(int fd, std::string_view bytes) {
  if (fd < 0) return native::fail("write: bad descriptor");
  // The descriptor's handle is written directly: the C runtime's write reports a pipe in no-wait mode
  // that took nothing as an error, and the bytes would be lost. The standard descriptors are in binary
  // mode, so nothing is translated on the way either.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return native::fail("write: bad descriptor");
  std::size_t chunk = largestWrite;
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto size = static_cast<DWORD>(bytes.size() < chunk ? bytes.size() : chunk);
    if (!::WriteFile(handle, bytes.data(), size, &put, nullptr)) {
      return native::fail("write: error " + std::to_string(::GetLastError()));
    }
    if (put == 0) {
      // A pipe in no-wait mode without room takes nothing; where it takes a write only whole (as Wine's
      // pipes do), a smaller one may still fit. Once not even one byte fits, wait for the reader.
      if (size > 1) {
        chunk = size / 2;
      } else {
        ::Sleep(fullPipePause);
      }
      continue;
    }
    bytes.remove_prefix(put);
    chunk = chunk < largestWrite / 2 ? chunk * 2 : largestWrite;
  }
  return {};
}

#else

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, -1);
        continue;
      }
      return native::fail("write: " + std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

#endif

}  // namespace jsonconv::detail
