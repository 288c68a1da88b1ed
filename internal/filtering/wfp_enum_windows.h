#pragma once
// Enumerations of the filtering engine through an enum handle, in pages of 100: the handle is destroyed
// and every page freed on every way out, whether the walk ends at the last page, at an engine failure,
// at an object that cannot be decoded or at an error of the caller's visitor. The engine calls come in as
// function objects, so a fake page source can stand in for the engine.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

#include "filtering/pages.h"
#include "filtering/status.h"

namespace filtering::wfp {

template <class T>
struct EnumCalls {
  std::string createName;  // the engine functions, for error texts
  std::string nextName;
  std::function<DWORD(HANDLE* handle)> create;
  std::function<DWORD(HANDLE handle, UINT32 requested, T*** entries, UINT32* returned)> next;
  std::function<void(HANDLE handle)> destroy;
  std::function<void(void** memory)> free;  // FwpmFreeMemory0
};

// One page of entries as the engine handed it out; freed when it goes away.
template <class T>
class Page {
 public:
  Page(T** entries, UINT32 count, const std::function<void(void**)>* free)
      : entries_(entries), count_(entries == nullptr ? 0 : count), free_(free) {}
  Page(Page&& other) noexcept
      : entries_(std::exchange(other.entries_, nullptr)), count_(std::exchange(other.count_, 0)), free_(other.free_) {}
  Page& operator=(Page&&) = delete;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() {
    if (entries_ != nullptr) (*free_)(reinterpret_cast<void**>(&entries_));
  }

  std::size_t size() const { return count_; }
  const T& operator[](std::size_t i) const { return *entries_[i]; }

 private:
  T** entries_;
  UINT32 count_;
  const std::function<void(void**)>* free_;
};

// Walks every object of one enumeration, turning each into a record with `decode` and handing it to
// `visit`; the first error of the engine, of `decode` or of `visit` ends the walk.
template <class T, class Decode, class Visit>
native::Result<void> enumerate(const EnumCalls<T>& calls, Decode decode, Visit&& visit) {
  HANDLE handle = nullptr;
  if (DWORD s = calls.create(&handle); s != 0) return statusFail(calls.createName, s);
  ScopeExit destroy([&] { calls.destroy(handle); });
  return walkPages(
      [&](std::uint32_t requested) -> native::Result<Page<T>> {
        T** entries = nullptr;
        UINT32 returned = 0;
        DWORD s = calls.next(handle, requested, &entries, &returned);
        Page<T> page(entries, s == 0 ? returned : 0, &calls.free);  // freed even when the call failed
        if (s != 0) return statusFail(calls.nextName, s);
        return page;
      },
      decode, std::forward<Visit>(visit));
}

}  // namespace filtering::wfp
