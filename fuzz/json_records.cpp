// Decoding into every record the programs read, with and without refusal of unknown members: whatever
// decodes re-encodes, the re-encoding decodes to the same record (it encodes the same again), and a
// document that decodes with refusal decodes the same without it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "command.h"
#include "control/config.h"
#include "control/request.h"
#include "filtering/simulated/document.h"
#include "jsonconv/json.h"
#include "policy/check.h"
#include "policy/config.h"
#include "support/check.h"
#include "tunnel/socks.h"

namespace {

template <class Record>
void roundTrip(std::string_view document, jsonconv::Unknown unknown) {
  Record record;
  if (!jsonconv::decode(document, record, unknown)) return;
  auto encoded = jsonconv::encodeChecked(record);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(jsonconv::valid(*encoded));
  Record again;
  FUZZ_CHECK(jsonconv::decode(*encoded, again, jsonconv::Unknown::Refuse).has_value());
  FUZZ_CHECK(jsonconv::encode(again) == *encoded);
  if (unknown == jsonconv::Unknown::Refuse) {
    Record skipping;
    FUZZ_CHECK(jsonconv::decode(document, skipping, jsonconv::Unknown::Skip).has_value());
    FUZZ_CHECK(jsonconv::encode(skipping) == *encoded);
  }
}

template <class Record>
void both(std::string_view document) {
  roundTrip<Record>(document, jsonconv::Unknown::Skip);
  roundTrip<Record>(document, jsonconv::Unknown::Refuse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view document(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: both<control::Request>(document); break;
    case 1: both<control::Config>(document); break;
    case 2: both<tunnel::Config>(document); break;
    case 3: both<broker::Command>(document); break;
    case 4: both<policy::Config>(document); break;
    case 5: both<policy::Probe>(document); break;
    case 6: both<filtering::simulated::Store>(document); break;
    case 7: both<filtering::simulated::StoreHead>(document); break;
  }
  return 0;
}
