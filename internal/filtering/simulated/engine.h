#pragma once
// The simulated engine's calls, shaped like the engine's own API (open, enumeration handles handing out
// pages, add, delete by key) and failing with the engine's status codes. It works on the stored forms;
// the conversion to the guard's records lives in convert.h.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "filtering/simulated/store.h"

namespace filtering::simulated {

// An enumeration: a snapshot of the objects taken when the handle was made, handed out page by page.
template <class T>
class EnumHandle {
 public:
  explicit EnumHandle(std::vector<T> items) : items_(std::move(items)) {}
  std::span<const T> page(std::uint32_t size) {
    std::size_t count = std::min<std::size_t>(size, items_.size() - next_);
    std::span<const T> out(items_.data() + next_, count);
    next_ += count;
    return out;
  }

 private:
  std::vector<T> items_;
  std::size_t next_ = 0;
};

class Engine {
 public:
  // The store path comes from the engine's own setting, SIMULATED_BFE_STORE.
  static std::string storePath();
  // Opens a session. In a dynamic session (FWPM_SESSION_FLAG_DYNAMIC) every object it adds is removed
  // again when the session closes, and it may delete only objects it added.
  static native::Result<Engine> open(const std::string& storePath, bool dynamic = false);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&&) = delete;
  ~Engine();  // closes the session

  native::Result<EnumHandle<StoredProvider>> enumProviders() const;
  // All sublayers, or those of one provider key when `provider` is not empty.
  native::Result<EnumHandle<StoredSublayer>> enumSublayers(const std::string& provider) const;
  native::Result<EnumHandle<StoredFilter>> enumFilters() const;

  native::Result<void> add(StoredProvider provider);
  native::Result<void> add(StoredSublayer sublayer);
  native::Result<void> add(StoredFilter filter);

  native::Result<void> deleteProvider(const std::string& key);
  native::Result<void> deleteSublayer(const std::string& key);
  native::Result<void> deleteFilter(const std::string& key);

 private:
  Engine(StoreFile store, std::string session) : store_(std::move(store)), session_(std::move(session)) {}
  StoreFile store_;
  std::string session_;  // the dynamic session's key, "" outside one
};


}  // namespace filtering::simulated
