#pragma once
// Running the real programs as processes in tests: one-shot runs with piped standard streams, and
// long-lived children read line by line.
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Path of a built program, e.g. program("control"). The environment variable NATIVE_PROGRAM_<NAME>
// (the name in upper case) names another build of it instead, e.g. a launcher of the Windows program
// under Wine.
#ifdef NATIVE_BIN_DIR
inline std::string program(std::string_view name) {
  std::string variable = "NATIVE_PROGRAM_";
  for (char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* other = std::getenv(variable.c_str()); other != nullptr && *other != '\0') return other;
  return std::string(NATIVE_BIN_DIR) + "/" + std::string(name);
}
#endif

struct Exit {
  int code = -1;      // exit status, or 128 + signal, or -1 when killed at the timeout
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
  bool timedOut = false;
};

// Runs argv[0] with the arguments, writes `input` to its standard input and closes it, collects both
// output streams, and kills the process when it outlives `timeout`. `env` entries ("NAME=value") are
// added to the inherited environment.
Exit run(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds timeout = 60s,
         const std::vector<std::string>& env = {});

// Runs argv[0] with an empty standard input and with its standard output (`stream` 1) or standard error
// (`stream` 2) a pipe in non-blocking mode that is already full when the program starts, as a caller
// that reads late hands it over; the pipe is read only `late` after the start, then to its end. `out`
// holds what the program wrote to that stream, `err` stays empty; `code` is its exit status.
Exit runIntoFullPipe(const std::vector<std::string>& argv, int stream, std::chrono::milliseconds late);

// A child with piped standard streams that the test drives step by step. The destructor kills and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool write(std::string_view bytes);   // false once the pipe is closed
  void closeInput();
  // The next standard output line without its line feed, or nullopt at the timeout or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Everything left on standard output until it ends or the timeout passes.
  std::string readRest(std::chrono::milliseconds timeout = 10s);
  std::string stderrText();             // what standard error holds so far (read without blocking)
  // The exit status once the child has ended within the timeout (128 + signal when killed by one).
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  void kill(int signal = 9);

 private:
  bool fill(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_, errBuffer_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file inside the directory and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
