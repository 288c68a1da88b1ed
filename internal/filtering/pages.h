#pragma once
// The engine hands out enumerations through a handle, page by page: this walks them. Every handle and
// every page is released on every way out (the page types free themselves; the caller holds the
// handle in a ScopeExit).
#include <cstdint>
#include <utility>

#include "common/error.h"

namespace filtering {

inline constexpr std::uint32_t pageSize = 100;

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Asks `nextPage(pageSize)` for pages (a Result of a page with size() and operator[]) until one comes
// back shorter than pageSize; turns each raw entry into a record with `decode` (a Result) and hands it
// to `visit` (a Result<void>). The first error of any of them ends the walk.
template <class NextPage, class Decode, class Visit>
native::Result<void> walkPages(NextPage nextPage, Decode decode, Visit&& visit) {
  for (;;) {
    auto page = nextPage(pageSize);
    if (!page) return std::unexpected(page.error());
    const std::uint32_t count = static_cast<std::uint32_t>(page->size());
    for (std::uint32_t i = 0; i < count; ++i) {
      auto record = decode((*page)[i]);
      if (!record) return std::unexpected(record.error());
      if (auto visited = visit(*record); !visited) return visited;
    }
    if (count < pageSize) return {};
  }
}

}  // namespace filtering
