// The one-value validity test, against decoding and the value-by-value decoder; compaction of raw
// values; and the writing of texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonconv/json.h"
#include "support/check.h"
#include "support/meaning.h"
#include "support/utf8.h"

namespace {

// True when the value-by-value decoder finds exactly one value and then the end of the input.
bool decoderFindsOneValue(std::string_view bytes) {
  jsonconv::Decoder decoder([&](char* buffer, std::size_t size) -> native::Result<std::size_t> {
    const std::size_t n = std::min(size, bytes.size());
    std::copy_n(bytes.data(), n, buffer);
    bytes.remove_prefix(n);
    return n;
  });
  jsonconv::Raw first, second;
  auto one = decoder.next(first);
  if (!one || !*one) return false;
  auto end = decoder.next(second);
  return end && !*end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const bool valid = jsonconv::valid(bytes);
  jsonconv::Raw raw;
  FUZZ_CHECK(jsonconv::decode(bytes, raw).has_value() == valid);
  FUZZ_CHECK(decoderFindsOneValue(bytes) == valid);

  if (valid) {
    // A raw value keeps the exact bytes of the value, and compacting it keeps its meaning.
    const std::size_t begin = bytes.find_first_not_of(" \t\n\r");
    const std::size_t end = bytes.find_last_not_of(" \t\n\r");
    FUZZ_CHECK(raw.present && raw.bytes == bytes.substr(begin, end + 1 - begin));
    const std::string compacted = jsonconv::compact(raw.bytes);
    FUZZ_CHECK(jsonconv::valid(compacted));
    FUZZ_CHECK(jsonconv::compact(compacted) == compacted);
    FUZZ_CHECK(fuzz::meaning(compacted) == fuzz::meaning(bytes));
    FUZZ_CHECK(compacted.find_first_of("\t\n\r<>&") == std::string::npos);
    FUZZ_CHECK(compacted.find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_CHECK(compacted.find("\xE2\x80\xA9") == std::string::npos);
    auto encoded = jsonconv::encodeChecked(jsonconv::Raw::of(std::string(bytes)));
    FUZZ_CHECK(encoded && *encoded == compacted);
  }

  // Any bytes as a text: written as one valid string that reads back as the text with each invalid
  // byte replaced by U+FFFD, and with nothing in it that must be escaped.
  const std::string text(bytes);
  const std::string written = jsonconv::encode(text);
  FUZZ_CHECK(jsonconv::valid(written));
  FUZZ_CHECK(fuzz::wellFormed(written));
  FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos);
  for (unsigned char c : written) FUZZ_CHECK(c >= 0x20);
  std::string read;
  FUZZ_CHECK(jsonconv::decode(written, read).has_value());
  FUZZ_CHECK(read == fuzz::replaceInvalid(text));
  return 0;
}
