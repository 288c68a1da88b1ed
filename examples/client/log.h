#pragma once
// The support log: one JSON line per thing that happened, in the log file and on standard output.
// It never holds the broker's standard input (the upstream proxy's password), a bearer token or a
// management body: only what support needs to tell what happened.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace client {

// One member of a log line: a name and its value already written as JSON.
struct Member {
  std::string_view name;
  std::string json;
};
Member text(std::string_view name, std::string_view value);
Member number(std::string_view name, std::int64_t value);
Member flag(std::string_view name, bool value);
Member hex(std::string_view name, std::uint32_t value);  // "0xC0000005"
Member json(std::string_view name, std::string_view jsonLine);  // a program's JSON line as it came

class Log {
 public:
  bool open(const std::string& path);  // appends; false when the file cannot be opened
  ~Log();
  void write(std::string_view what, std::initializer_list<Member> members = {});

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace client
