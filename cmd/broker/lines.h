#pragma once
// Standard input read line by line: a line ends at "\n", a "\r" before it is dropped, the last line may
// lack its "\n". The buffer starts at 4096 bytes and grows to 16384; a line that does not fit with its
// "\n" ends the input, and so does a read error.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace broker {

class LineReader {
 public:
  static constexpr std::size_t initialBuffer = 4096;
  static constexpr std::size_t maxBuffer = 16384;

  // Reads as read(2) does: the count of bytes placed, 0 at the end, -1 with errno on an error.
  using Source = std::function<std::ptrdiff_t(char* into, std::size_t room)>;

  explicit LineReader(int fd);
  explicit LineReader(Source source) : source_(std::move(source)) { buffer_.reserve(initialBuffer); }
  // The next line, or nullopt at the end of the input.
  std::optional<std::string> next();

 private:
  Source source_;
  std::string buffer_;
  bool eof_ = false;
  bool stopped_ = false;
};

}  // namespace broker
