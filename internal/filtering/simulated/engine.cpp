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

#include "filtering/records.h"
#include "filtering/status.h"
#include "platform/files.h"

namespace filtering::simulated {

namespace {

constexpr const char* defaultStorePath = "/var/lib/simulated-bfe/store.json";

Guid keyOf(std::string_view text) {
  if (text.empty()) return Guid{};
  auto parsed = Guid::parse(text);
  return parsed ? *parsed : Guid{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
}

template <class T>
std::vector<T>& listOf(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
  return *list;
}

template <class T>
bool holds(const std::optional<std::vector<T>>& list, std::string_view key, std::string T::*member) {
  return list && std::any_of(list->begin(), list->end(), [&](const T& item) { return sameKey(item.*member, key); });
}

template <class T>
native::Result<void> eraseByKey(std::optional<std::vector<T>>& list, std::string_view key, std::string_view operation,
                                std::uint32_t notFound) {
  if (!holds(list, key, &T::id)) return statusFail(operation, notFound);
  std::erase_if(*list, [&](const T& item) { return sameKey(item.id, key); });
  return {};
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

bool sameKey(std::string_view a, std::string_view b) { return a == b || keyOf(a) == keyOf(b); }

std::string Engine::storePath() {
  const char* configured = std::getenv("SIMULATED_BFE_STORE");
  return configured != nullptr && *configured != '\0' ? configured : defaultStorePath;
}

native::Result<Engine> Engine::open(const std::string& storePath) {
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
  return Engine(std::move(*store));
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
    std::erase_if(sublayers, [&](const StoredSublayer& s) { return !sameKey(s.provider, provider); });
  }
  return EnumHandle<StoredSublayer>(std::move(sublayers));
}

native::Result<EnumHandle<StoredFilter>> Engine::enumFilters() const {
  auto store = store_.read("FwpmFilterEnum0");
  if (!store) return std::unexpected(store.error());
  return EnumHandle<StoredFilter>(std::move(store->filters).value_or(std::vector<StoredFilter>{}));
}

native::Result<void> Engine::add(StoredProvider provider) {
  constexpr std::string_view op = "FwpmProviderAdd0";
  auto added = store_.modify(op, [&](Store& store) -> native::Result<void> {
    if (holds(store.providers, provider.id, &StoredProvider::id)) return statusFail(op, status::alreadyExists);
    listOf(store.providers).push_back(std::move(provider));
    return {};
  });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::add(StoredSublayer sublayer) {
  constexpr std::string_view op = "FwpmSubLayerAdd0";
  auto added = store_.modify(op, [&](Store& store) -> native::Result<void> {
    if (holds(store.sublayers, sublayer.id, &StoredSublayer::id)) return statusFail(op, status::alreadyExists);
    if (!keyOf(sublayer.provider).isZero() && !holds(store.providers, sublayer.provider, &StoredProvider::id)) {
      return statusFail(op, status::providerNotFound);
    }
    listOf(store.sublayers).push_back(std::move(sublayer));
    return {};
  });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::add(StoredFilter filter) {
  constexpr std::string_view op = "FwpmFilterAdd0";
  auto added = store_.modify(op, [&](Store& store) -> native::Result<void> {
    if (holds(store.filters, filter.id, &StoredFilter::id)) return statusFail(op, status::alreadyExists);
    auto layer = keyOf(filter.layer);
    if (layer != layerAleAuthConnectV4 && layer != layerAleAuthConnectV6) {
      return statusFail(op, status::layerNotFound);
    }
    if (!keyOf(filter.provider).isZero() && !holds(store.providers, filter.provider, &StoredProvider::id)) {
      return statusFail(op, status::providerNotFound);
    }
    if (!keyOf(filter.sublayer).isZero() && !holds(store.sublayers, filter.sublayer, &StoredSublayer::id)) {
      return statusFail(op, status::sublayerNotFound);
    }
    filter.filterId = store.nextFilterId++;
    listOf(store.filters).push_back(std::move(filter));
    return {};
  });
  return pauseAfterAdd(std::move(added), store_.path());
}

native::Result<void> Engine::deleteProvider(const std::string& key) {
  constexpr std::string_view op = "FwpmProviderDeleteByKey0";
  return store_.modify(op, [&](Store& store) -> native::Result<void> {
    if (holds(store.providers, key, &StoredProvider::id) &&
        (holds(store.sublayers, key, &StoredSublayer::provider) || holds(store.filters, key, &StoredFilter::provider))) {
      return statusFail(op, status::inUse);
    }
    return eraseByKey(store.providers, key, op, status::providerNotFound);
  });
}

native::Result<void> Engine::deleteSublayer(const std::string& key) {
  constexpr std::string_view op = "FwpmSubLayerDeleteByKey0";
  return store_.modify(op, [&](Store& store) -> native::Result<void> {
    if (holds(store.sublayers, key, &StoredSublayer::id) && holds(store.filters, key, &StoredFilter::sublayer)) {
      return statusFail(op, status::inUse);
    }
    return eraseByKey(store.sublayers, key, op, status::sublayerNotFound);
  });
}

native::Result<void> Engine::deleteFilter(const std::string& key) {
  constexpr std::string_view op = "FwpmFilterDeleteByKey0";
  return store_.modify(op, [&](Store& store) { return eraseByKey(store.filters, key, op, status::filterNotFound); });
}

}  // namespace filtering::simulated
