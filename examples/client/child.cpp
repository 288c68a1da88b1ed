// The platform-independent half of a child: its output lines and its exit.
#include "child.h"

#include "child_native.h"

namespace client {

using namespace std::chrono_literals;

void Child::readAll() {
  std::string partial;
  char buffer[4096];
  for (;;) {
    std::size_t n = native_process::read(*native_, buffer, sizeof buffer);
    if (n == 0) break;
    partial.append(buffer, n);
    std::lock_guard lock(mutex_);
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
      lines_.push_back(partial.substr(0, end));
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool Child::outputEnded() {
  std::lock_guard lock(mutex_);
  return ended_ && lines_.empty();
}

bool Child::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  return native_process::write(*native_, bytes);
}

void Child::closeInput() { native_process::closeInput(*native_); }

std::optional<std::uint32_t> Child::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    status_ = native_process::exited(*native_);
    if (status_ || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::uint32_t Child::waitOrKill(std::chrono::milliseconds timeout) {
  if (auto status = wait(timeout)) return *status;
  kill();
  return wait(timeout).value_or(0xFFFFFFFF);
}

void Child::kill() {
  if (!status_) native_process::kill(*native_);
}

void Child::finish() {
  if (native_) {
    kill();
    wait(10s);
    native_process::closeInput(*native_);
  }
  if (reader_.joinable()) reader_.join();
  if (native_) native_process::release(*native_);
}

}  // namespace client
