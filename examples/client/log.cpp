/*
 * Turns events into JSON lines and writes each to the log file and to standard output, or to the
 * latter alone when no file is open. The helpers encode one value each into a Member, and write()
 * joins these as they are, without checking them again. A line is built before the lock is taken
 * and written under it, so threads cannot mix their bytes.
 */
#include "log.h"

#include <cstdio>

#include "jsonconv/json.h"

namespace client {

Member text(std::string_view name, std::string_view value) { return {name, jsonconv::encode(std::string(value))}; }
Member number(std::string_view name, std::int64_t value) { return {name, std::to_string(value)}; }
Member flag(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }
// The quotes are part of the value and the digits are zero-filled: 5 becomes "0x00000005", 12
// characters that fit the buffer with their terminator.
Member hex(std::string_view name, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\"0x%08X\"", value);
  return {name, buffer};
}
// Input that is not valid JSON is stored as a JSON string, so it cannot break the log line around
// it.
Member json(std::string_view name, std::string_view jsonLine) {
  if (jsonconv::valid(jsonLine)) return {name, jsonconv::compact(jsonLine)};
  return text(name, jsonLine);
}

bool Log::open(const std::string& path) {
#ifdef _WIN32
  file_ = std::fopen(path.c_str(), "abN");  // N: not inherited by children
#else
  file_ = std::fopen(path.c_str(), "abe");  // e: closed in children
#endif
  return file_ != nullptr;
}

Log::~Log() {
  if (file_ != nullptr) std::fclose(file_);
}

void Log::write(std::string_view what, std::initializer_list<Member> members) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  std::string out = "{\"ms\":" + std::to_string(ms.count()) + ",\"what\":" + jsonconv::encode(std::string(what));
  for (const auto& m : members) {
    out += ',' + jsonconv::encode(std::string(m.name)) + ':' + m.json;
  }
  out += "}\n";
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) {
    std::fwrite(out.data(), 1, out.size(), file_);
    std::fflush(file_);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace client
