// The stand-in engine's store given arbitrary bytes: the document decodes or is refused, and every
// stored object that converts to a record converts back to a stored form that gives the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filtering/simulated/convert.h"
#include "filtering/simulated/document.h"
#include "jsonconv/json.h"
#include "support/check.h"

namespace {

using namespace filtering::simulated;

template <class Stored>
void roundTrip(const std::optional<std::vector<Stored>>& objects) {
  if (!objects) return;
  for (const Stored& stored : *objects) {
    auto record = fromStored(stored);
    if (!record) continue;
    const auto again = toStored(*record);
    auto back = fromStored(again);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(jsonconv::encode(toStored(*back)) == jsonconv::encode(again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Store store;
  if (!jsonconv::decode(bytes, store)) return 0;
  roundTrip(store.providers);
  roundTrip(store.sublayers);
  roundTrip(store.filters);
  return 0;
}
