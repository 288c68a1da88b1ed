#pragma once
// The generated case tables (tables.cpp, written by gen_tables.py). Each range maps every `stride`-th
// code point from `lo` to `hi` to itself plus `delta`; ranges are sorted by `lo` and do not overlap.
#include <cstddef>
#include <cstdint>

namespace unicode::tables {

struct Range {
  char32_t lo;
  char32_t hi;
  std::uint8_t stride;
  std::int32_t delta;
};

extern const Range foldRanges[];
extern const std::size_t foldRangesSize;
extern const Range lowerRanges[];
extern const std::size_t lowerRangesSize;
extern const Range printableRanges[];  // delta 0: a code point is printable when a range holds it
extern const std::size_t printableRangesSize;

}  // namespace unicode::tables
