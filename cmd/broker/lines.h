#pragma once
// Standard input read line by line: a line ends at "\n", a "\r" before it is dropped, the last line may
// lack its "\n". The buffer starts at 4096 bytes and grows to 16384; a line that does not fit with its
// "\n" ends the input, and so does a read error.
#include <cstddef>
#include <optional>
#include <string>

namespace broker {

class LineReader {
 public:
  static constexpr std::size_t initialBuffer = 4096;
  static constexpr std::size_t maxBuffer = 16384;

  explicit LineReader(int fd) : fd_(fd) { buffer_.reserve(initialBuffer); }
  // The next line, or nullopt at the end of the input.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool stopped_ = false;
};

}  // namespace broker
