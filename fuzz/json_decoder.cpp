// The value-by-value decoder: what it reads does not depend on how the input arrives (all at once, in
// pieces of random sizes, one byte at a time).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/request.h"
#include "jsonconv/json.h"
#include "support/check.h"

namespace {

// Piece sizes from a small generator seeded by the input, so a run can be repeated.
struct Pieces {
  std::uint64_t state;
  std::size_t max;
  std::size_t next() {
    if (max == 0) return SIZE_MAX;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return 1 + (state >> 33) % max;
  }
};

// Every outcome of reading the stream value by value, as text: the values, the errors, and the end.
std::string readAll(std::string_view stream, Pieces pieces, bool asRequest) {
  jsonconv::Decoder decoder([&](char* buffer, std::size_t size) -> native::Result<std::size_t> {
    const std::size_t n = std::min({size, stream.size(), pieces.next()});
    std::copy_n(stream.data(), n, buffer);
    stream.remove_prefix(n);
    return n;
  });
  std::string outcome;
  // Every value takes at least one byte, and a fault of the stream itself repeats; a bound on the rounds
  // covers both.
  const std::size_t rounds = stream.size() + 2;
  for (std::size_t round = 0; round < rounds; ++round) {
    native::Result<bool> got;
    std::string value;
    if (asRequest) {
      control::Request request;
      got = decoder.next(request, jsonconv::Unknown::Refuse);
      if (got && *got) value = jsonconv::encode(request);
    } else {
      jsonconv::Raw raw;
      got = decoder.next(raw);
      if (got && *got) value = raw.bytes;
    }
    if (!got) {
      outcome += "error " + got.error().text() + "\n";
      continue;
    }
    if (!*got) return outcome + "end\n";
    outcome += "value " + value + "\n";
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool asRequest = data[0] & 1;
  const std::size_t maxPiece = 1 + data[1] % 64;
  const std::uint64_t seed = data[2];
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::string whole = readAll(stream, Pieces{seed, 0}, asRequest);
  FUZZ_CHECK(readAll(stream, Pieces{seed, maxPiece}, asRequest) == whole);
  FUZZ_CHECK(readAll(stream, Pieces{seed, 1}, asRequest) == whole);
  return 0;
}
