// The shared writer on a pipe in no-wait mode (PIPE_NOWAIT), which a caller may hand over as standard
// output: WriteFile then takes nothing while the pipe is full, and the writer must wait, not give up.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "jsonconv/json.h"

namespace {

using namespace std::chrono_literals;

TEST(WriteAll, WaitsForAFullPipeInNoWaitMode) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr));
  DWORD state = 0;
  ASSERT_TRUE(::GetNamedPipeHandleState(writeEnd, &state, nullptr, nullptr, nullptr, nullptr, 0));
  if ((state & PIPE_NOWAIT) == 0) GTEST_SKIP() << "no-wait mode is not modelled here";
  // Filled until the pipe takes no more: in no-wait mode WriteFile then succeeds having written nothing.
  // A pipe that blocks instead is drained until the filling ends, and the case is not modelled here.
  const std::string block(512, '.');
  std::size_t filler = 0;
  std::atomic<bool> full = false, filled = false;
  std::thread filling([&] {
    for (int i = 0; i < 64; ++i) {
      DWORD put = 0;
      if (!::WriteFile(writeEnd, block.data(), static_cast<DWORD>(block.size()), &put, nullptr)) break;
      if (put == 0) {
        full = true;
        break;
      }
      filler += put;
    }
    filled = true;
  });
  for (int waited = 0; waited < 1000 && !filled; ++waited) ::Sleep(10);
  const bool drained = !filled;
  if (drained) {
    char sink[4096];
    while (!filled) {
      DWORD waiting = 0, n = 0;
      if (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
        (void)::ReadFile(readEnd, sink, sizeof sink, &n, nullptr);
      } else {
        ::Sleep(10);
      }
    }
  }
  filling.join();
  if (drained || !full) {
    ::CloseHandle(writeEnd);
    ::CloseHandle(readEnd);
    GTEST_SKIP() << "a full pipe in no-wait mode blocks here instead of taking nothing";
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_BINARY | _O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string line = "{\"status\":0}\n" + std::string(20000, 'x') + "\n";  // more than the pipe holds
  std::atomic<bool> done = false;
  native::Result<void> written;
  std::thread writer([&] {
    written = jsonconv::detail::writeAll(fd, line);
    done = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(done) << "the writer waits while the pipe is full";
  std::string got;
  char buffer[4096];
  // Read without ever blocking, so that a writer that gave up ends the test rather than hanging it.
  while (true) {
    // Looked at before the pipe: once the writer is done, all it wrote is in the pipe, so an empty pipe
    // after that means the end. Looked at after, its last write could land between the two looks.
    const bool finished = done;
    DWORD waiting = 0;
    if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr)) break;
    if (waiting == 0) {
      if (finished) break;
      ::Sleep(10);
      continue;
    }
    DWORD n = 0;
    if (!::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    got.append(buffer, n);
  }
  writer.join();
  ::_close(fd);
  ::CloseHandle(readEnd);
  EXPECT_TRUE(written) << (written ? "" : written.error().text());
  ASSERT_GE(got.size(), filler);
  EXPECT_EQ(got.substr(filler), line);
}

}  // namespace
