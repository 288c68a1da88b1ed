#include "filtering/simulated/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "filtering/simulated/rules.h"
#include "filtering/status.h"
#include "platform/files.h"
#include "platform/guid.h"

namespace filtering::simulated {

namespace {

constexpr const char* defaultStorePath = "/var/lib/simulated-bfe/store.json";

// Runs one change of the rules on the store, failing `operation` with the status the rules refuse it with.
native::Result<void> change(StoreFile& store, std::string_view operation, const std::function<std::uint32_t(Store&)>& rule) {
  return store.modify(operation, [&](Store& document) -> native::Result<void> {
    if (auto s = rule(document); s != 0) return statusFail(operation, s);
    return {};
  });
}

// A hook for tests that kill a process in the middle of its work: while `<store>.pause-after-adds` holds
// a number N, the call that completes this process's Nth successful add writes the process identifier
// to `<store>.paused` and then never returns. The add is in the store and its lock released by then.
native::Result<void> pauseAfterAdd(native::Result<void> added, const std::string& store) {
  static std::atomic<long> adds{0};
  if (!added) return added;
  const long count = ++adds;
  auto text = platform::readFile(store + ".pause-after-adds", 64);
  if (!text) return added;
  long n = 0;
  if (std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc{} || count < n) return added;
  std::ofstream(store + ".paused") << ::getpid() << '\n';
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::string Engine::storePath() {
  const char* configured = std::getenv("SIMULATED_BFE_STORE");
  return configured != nullptr && *configured != '\0' ? configured : defaultStorePath;
}

native::Result<Engine> Engine::open(const std::string& storePath, bool dynamic) {
  // Every call reads and decodes the whole store, several megabytes for a large engine. Keep the memory
  // freed after one call in the heap for the next, instead of handing it back to the system and
  // faulting fresh pages in each time.
  static std::once_flag tuned;
  std::call_once(tuned, [] {
    ::mallopt(M_MMAP_MAX, 0);                // large blocks from the heap too, not mapped one by one
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);  // and the heap not shrunk after each call
  });
  auto store = StoreFile::open(storePath);
  if (!store) return std::unexpected(store.error());
  // A dynamic session is known by a fresh key.
  std::string session;
  if (dynamic) {
    auto key = platform::newGuid();
    if (!key) return std::unexpected(key.error());
    session = key->text();
  }
  return Engine(std::move(*store), std::move(session));
}

Engine::Engine(Engine&& other) noexcept : store_(std::move(other.store_)), session_(std::exchange(other.session_, {})) {}

Engine::~Engine() {
  if (session_.empty()) return;
  // The objects of a dynamic session go with it; a service that stopped or restarted has lost them
  // anyway.
  (void)store_.modify("FwpmEngineClose0", [&](Store& store) -> native::Result<void> {
    endSession(store, session_);
    return {};
  });
}

native::Result<EnumHandle<StoredProvider>> Engine::enumProviders() const {
  auto store = store_.readHead("FwpmProviderEnum0");
  if (!store) return std::unexpected(store.error());
  return EnumHandle<StoredProvider>(std::move(store->providers).value_or(std::vector<StoredProvider>{}));
}

native::Result<EnumHandle<StoredSublayer>> Engine::enumSublayers(const std::string& provider) const {
  auto store = store_.readHead("FwpmSubLayerEnum0");
  if (!store) return std::unexpected(store.error());
  auto sublayers = std::move(store->sublayers).value_or(std::vector<StoredSublayer>{});
  if (!provider.empty()) {
    std::erase_if(sublayers, [&](const StoredSublayer& s) { return !sameKeyText(s.provider, provider); });
  }
  return EnumHandle<StoredSublayer>(std::move(sublayers));
}

native::Result<EnumHandle<StoredFilter>> Engine::enumFilters() const {
  auto store = store_.read("FwpmFilterEnum0");
  if (!store) return std::unexpected(store.error());
  return EnumHandle<StoredFilter>(std::move(store->filters).value_or(std::vector<StoredFilter>{}));
}

native::Result<void> Engine::add(StoredProvider provider) {
  auto added = change(store_, "FwpmProviderAdd0", [&](Store& store) { return simulated::add(store, std::move(provider), session_); });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::add(StoredSublayer sublayer) {
  auto added = change(store_, "FwpmSubLayerAdd0", [&](Store& store) { return simulated::add(store, std::move(sublayer), session_); });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::add(StoredFilter filter) {
  auto added = change(store_, "FwpmFilterAdd0", [&](Store& store) { return simulated::add(store, std::move(filter), session_); });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::deleteProvider(const std::string& key) {
  return change(store_, "FwpmProviderDeleteByKey0", [&](Store& store) { return simulated::deleteProvider(store, key, session_); });
}

native::Result<void> Engine::deleteSublayer(const std::string& key) {
  return change(store_, "FwpmSubLayerDeleteByKey0", [&](Store& store) { return simulated::deleteSublayer(store, key, session_); });
}

native::Result<void> Engine::deleteFilter(const std::string& key) {
  return change(store_, "FwpmFilterDeleteByKey0", [&](Store& store) { return simulated::deleteFilter(store, key, session_); });
}

}  // namespace filtering::simulated
