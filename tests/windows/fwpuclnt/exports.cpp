// fwpuclnt.dll for tests: the engine library's functions that the guard calls, with the signatures
// that fwpmu.h declares, over the store file of the simulated engine. Sessions and enumeration handles
// are registered while open; a call on one that is closed or unknown, memory or handles left behind,
// and structures that do not hold what they say are written to the breach log.
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "convert.h"
#include "filtering/simulated/rules.h"
#include "ledger.h"
#include "packer.h"
#include "store.h"

namespace standin {

namespace {

using filtering::simulated::Store;

struct Enumeration {
  std::variant<std::vector<StoredProvider>, std::vector<StoredSublayer>, std::vector<StoredFilter>, int> items;
  std::size_t next = 0;
};

struct Engine {
  StoreFile store;
  std::string session;  // the key of a dynamic session, "" for any other
  std::map<HANDLE, std::unique_ptr<Enumeration>> enumerations;
};

namespace rules = filtering::simulated;

struct Registry {
  std::recursive_mutex lock;
  std::map<HANDLE, std::unique_ptr<Engine>> engines;
  std::uint64_t nextHandle = 0x5EED0000;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: read by the checks at process exit
  return *r;
}

HANDLE newHandle() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(registry().nextHandle += 0x10)); }

Engine* engineOf(HANDLE handle, const char* call) {
  auto& r = registry();
  if (auto at = r.engines.find(handle); at != r.engines.end()) return at->second.get();
  breach(std::string(call) + ": a session handle that is closed or was never opened");
  return nullptr;
}

Enumeration* enumerationOf(Engine& engine, HANDLE handle, const char* call) {
  if (auto at = engine.enumerations.find(handle); at != engine.enumerations.end()) return at->second.get();
  breach(std::string(call) + ": an enumeration handle that is destroyed or not of this session");
  return nullptr;
}

template <class T>
std::vector<T>& listOf(Store& store);
template <>
std::vector<StoredProvider>& listOf(Store& s) {
  if (!s.providers) s.providers.emplace();
  return *s.providers;
}
template <>
std::vector<StoredSublayer>& listOf(Store& s) {
  if (!s.sublayers) s.sublayers.emplace();
  return *s.sublayers;
}
template <>
std::vector<StoredFilter>& listOf(Store& s) {
  if (!s.filters) s.filters.emplace();
  return *s.filters;
}

// Creates an enumeration of a snapshot of one kind of object.
template <class T, class Keep>
DWORD createEnum(HANDLE engineHandle, HANDLE* enumHandle, const char* call, Keep keep) {
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, call);
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  if (enumHandle == nullptr) {
    breach(std::string(call) + ": no place for the enumeration handle");
    return ERROR_INVALID_PARAMETER;
  }
  Store store;
  if (DWORD s = engine->store.read(store); s != 0) return s;
  auto e = std::make_unique<Enumeration>();
  std::vector<T> items;
  for (const auto& o : listOf<T>(store)) {
    if (keep(o)) items.push_back(o);
  }
  e->items = std::move(items);
  HANDLE h = newHandle();
  engine->enumerations[h] = std::move(e);
  *enumHandle = h;
  return 0;
}

// Hands out the next entries of an enumeration: the pointer array and the entries in one block.
// `total` is the number of objects in the enumeration, `packOne(packer, i)` packs the i-th.
template <class Raw, class Total, class PackOne>
DWORD nextEntries(HANDLE engineHandle, HANDLE enumHandle, UINT32 requested, Raw*** entries, UINT32* returned,
                  const char* call, Total total, PackOne packOne) {
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, call);
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  Enumeration* e = enumerationOf(*engine, enumHandle, call);
  if (e == nullptr) return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
  if (entries == nullptr || returned == nullptr) {
    breach(std::string(call) + ": no place for the entries or their count");
    return ERROR_INVALID_PARAMETER;
  }
  *entries = nullptr;
  *returned = 0;
  const std::size_t all = total(*e);
  if (all == std::size_t(-1)) {
    breach(std::string(call) + ": an enumeration handle of another kind of object");
    return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
  }
  const std::size_t count = std::min<std::size_t>(requested, all - std::min(all, e->next));
  if (count == 0) return 0;
  Packer page;
  const std::size_t table = page.add<Raw*>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t object = packOne(page, *e, e->next + i);
    page.link<Raw*>(table + i * sizeof(Raw*), [](Raw*& slot) -> auto& { return slot; }, object);
  }
  void* block = handOut(page.size(), engineHandle);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  page.place(block);
  e->next += count;
  *entries = static_cast<Raw**>(block);
  *returned = static_cast<UINT32>(count);
  return 0;
}

template <class Raw, class T>
DWORD nextOf(HANDLE engineHandle, HANDLE enumHandle, UINT32 requested, Raw*** entries, UINT32* returned,
             const char* call) {
  return nextEntries<Raw>(
      engineHandle, enumHandle, requested, entries, returned, call,
      [](Enumeration& e) {
        const auto* items = std::get_if<std::vector<T>>(&e.items);
        return items == nullptr ? std::size_t(-1) : items->size();
      },
      [](Packer& p, Enumeration& e, std::size_t i) { return packOut(p, std::get<std::vector<T>>(e.items)[i]); });
}

DWORD destroyEnum(HANDLE engineHandle, HANDLE enumHandle, const char* call) {
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, call);
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  if (enumerationOf(*engine, enumHandle, call) == nullptr) return static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR);
  engine->enumerations.erase(enumHandle);
  return 0;
}

template <class Work>
DWORD change(HANDLE engineHandle, const void* object, const char* call, Work work) {
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, call);
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  if (object == nullptr) {
    breach(std::string(call) + ": a null object");
    return ERROR_INVALID_PARAMETER;
  }
  return engine->store.modify(work);
}

// The engine's rules for a change in `engine`'s session, as DWORD statuses.
template <class Rule>
DWORD changeIn(HANDLE engineHandle, const void* object, const char* call, Rule rule) {
  return change(engineHandle, object, call, [&](Store& store) -> DWORD {
    return static_cast<DWORD>(rule(store, registry().engines.at(engineHandle)->session));
  });
}

// Removes the objects of a dynamic session that ends.
void endSession(Engine& engine) {
  if (engine.session.empty()) return;
  (void)engine.store.modify([&](Store& store) -> DWORD {
    rules::endSession(store, engine.session);
    return 0;
  });
}

// An application identifier in the device form: \device\harddiskvolume1 in place of the drive, lower case.
std::wstring deviceForm(std::wstring full) {
  if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
  if (full.size() >= 2 && full[1] == L':') {
    full = L"\\device\\harddiskvolume1" + full.substr(2);
  } else if (full.starts_with(L"\\\\")) {
    full = L"\\device\\mup" + full.substr(1);
  }
  if (!full.empty()) ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

}  // namespace

}  // namespace standin

using namespace standin;

extern "C" {

__declspec(dllexport) DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                                                    SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                                    const FWPM_SESSION0* session, HANDLE* engineHandle) {
  (void)authIdentity;
  if (engineHandle == nullptr) {
    breach("FwpmEngineOpen0: no place for the session handle");
    return ERROR_INVALID_PARAMETER;
  }
  if (serverName != nullptr) return ERROR_NOT_SUPPORTED;  // only the local engine
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return ERROR_INVALID_PARAMETER;
  // FWPM_SESSION0 (optional): FWPM_SESSION_FLAG_DYNAMIC and the reserved flag are its only flags; a
  // dynamic session is known by its key, or by one the engine makes when it is zero. The process,
  // user and mode are the engine's to fill in, not the caller's.
  constexpr UINT32 sessionDynamic = 0x00000001, sessionReserved = 0x10000000;
  if (session != nullptr && (session->flags & ~(sessionDynamic | sessionReserved)) != 0) {
    return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
  }
  std::lock_guard guard(registry().lock);
  auto engine = std::make_unique<Engine>();
  if (DWORD s = StoreFile::open(engine->store); s != 0) return s;
  if (session != nullptr && (session->flags & sessionDynamic) != 0) {
    GUID key = session->sessionKey;
    if (keyText(key).empty()) ::CoCreateGuid(&key);
    engine->session = keyText(key);
  }
  HANDLE h = newHandle();
  registry().engines[h] = std::move(engine);
  *engineHandle = h;
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, "FwpmEngineClose0");
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  if (!engine->enumerations.empty()) {
    breach("FwpmEngineClose0: " + std::to_string(engine->enumerations.size()) +
           " enumeration handle(s) not destroyed");
  }
  if (auto n = outstanding(engineHandle); n > 0) {
    breach("FwpmEngineClose0: " + std::to_string(n) + " block(s) of the session not freed");
  }
  endSession(*engine);
  registry().engines.erase(engineHandle);
  return 0;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr) {
    breach("FwpmFreeMemory0: a null address of the pointer");
    return;
  }
  if (*p == nullptr) return;
  takeBack(*p);
  *p = nullptr;
}

__declspec(dllexport) DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  if (fileName == nullptr || appId == nullptr) {
    breach("FwpmGetAppIdFromFileName0: a null file name or result");
    return ERROR_INVALID_PARAMETER;
  }
  DWORD n = ::GetFullPathNameW(fileName, 0, nullptr, nullptr);
  if (n == 0) return ::GetLastError();
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(fileName, n, full.data(), nullptr);
  full.resize(n);
  HANDLE file = ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(file);
  const std::wstring device = deviceForm(full);
  Packer packer;
  std::size_t blob = packer.add<FWP_BYTE_BLOB>();
  packer.at<FWP_BYTE_BLOB>(blob).size = static_cast<UINT32>((device.size() + 1) * sizeof(wchar_t));
  packer.link<FWP_BYTE_BLOB>(blob, [](FWP_BYTE_BLOB& b) -> auto& { return b.data; }, packer.text(device));
  void* block = handOut(packer.size(), nullptr);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  packer.place(block);
  *appId = static_cast<FWP_BYTE_BLOB*>(block);
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                                                     PSECURITY_DESCRIPTOR sd) {
  (void)sd;
  return pauseAfterAdd(changeIn(engineHandle, provider, "FwpmProviderAdd0", [&](Store& store, const std::string& session) {
    StoredProvider stored;
    if (DWORD s = takeIn(*provider, stored); s != 0) return s;
    return static_cast<DWORD>(rules::add(store, std::move(stored), session));
  }));
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                                                     PSECURITY_DESCRIPTOR sd) {
  (void)sd;
  return pauseAfterAdd(changeIn(engineHandle, subLayer, "FwpmSubLayerAdd0", [&](Store& store, const std::string& session) {
    StoredSublayer stored;
    if (DWORD s = takeIn(*subLayer, stored); s != 0) return s;
    return static_cast<DWORD>(rules::add(store, std::move(stored), session));
  }));
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter,
                                                   PSECURITY_DESCRIPTOR sd, UINT64* id) {
  (void)sd;
  return pauseAfterAdd(changeIn(engineHandle, filter, "FwpmFilterAdd0", [&](Store& store, const std::string& session) {
    StoredFilter stored;
    if (DWORD s = takeIn(*filter, stored); s != 0) return s;
    if (stored.id.empty()) {  // FWPM_FILTER0: the engine makes a key when the caller leaves it zero
      GUID fresh{};
      ::CoCreateGuid(&fresh);
      stored.id = keyText(fresh);
    }
    std::uint64_t added = 0;
    DWORD s = static_cast<DWORD>(rules::add(store, std::move(stored), session, &added));
    if (s == 0 && id != nullptr) *id = added;
    return s;
  }));
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return changeIn(engineHandle, key, "FwpmProviderDeleteByKey0", [&](Store& store, const std::string& session) {
    return rules::deleteProvider(store, keyText(*key), session);
  });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return changeIn(engineHandle, key, "FwpmSubLayerDeleteByKey0", [&](Store& store, const std::string& session) {
    return rules::deleteSublayer(store, keyText(*key), session);
  });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return changeIn(engineHandle, key, "FwpmFilterDeleteByKey0", [&](Store& store, const std::string& session) {
    return rules::deleteFilter(store, keyText(*key), session);
  });
}

__declspec(dllexport) DWORD WINAPI FwpmProviderCreateEnumHandle0(HANDLE engineHandle,
                                                                  const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                                                  HANDLE* enumHandle) {
  (void)enumTemplate;
  return createEnum<StoredProvider>(engineHandle, enumHandle, "FwpmProviderCreateEnumHandle0",
                                    [](const StoredProvider&) { return true; });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerCreateEnumHandle0(HANDLE engineHandle,
                                                                  const FWPM_SUBLAYER_ENUM_TEMPLATE0* enumTemplate,
                                                                  HANDLE* enumHandle) {
  std::string provider;
  const bool some = enumTemplate != nullptr && enumTemplate->providerKey != nullptr;
  if (some) provider = keyText(*enumTemplate->providerKey);
  return createEnum<StoredSublayer>(engineHandle, enumHandle, "FwpmSubLayerCreateEnumHandle0",
                                    [&](const StoredSublayer& s) { return !some || sameKey(s.provider, provider); });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                                                const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                                                HANDLE* enumHandle) {
  if (enumTemplate != nullptr) return ERROR_NOT_SUPPORTED;  // the stand-in walks all filters only
  return createEnum<StoredFilter>(engineHandle, enumHandle, "FwpmFilterCreateEnumHandle0",
                                  [](const StoredFilter&) { return true; });
}

__declspec(dllexport) DWORD WINAPI FwpmLayerCreateEnumHandle0(HANDLE engineHandle,
                                                               const FWPM_LAYER_ENUM_TEMPLATE0* enumTemplate,
                                                               HANDLE* enumHandle) {
  (void)enumTemplate;
  std::lock_guard guard(registry().lock);
  Engine* engine = engineOf(engineHandle, "FwpmLayerCreateEnumHandle0");
  if (engine == nullptr) return ERROR_INVALID_HANDLE;
  if (enumHandle == nullptr) return ERROR_INVALID_PARAMETER;
  auto e = std::make_unique<Enumeration>();
  e->items = static_cast<int>(rules::layers().size());
  HANDLE h = newHandle();
  engine->enumerations[h] = std::move(e);
  *enumHandle = h;
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle,
                                                      UINT32 numEntriesRequested, FWPM_PROVIDER0*** entries,
                                                      UINT32* numEntriesReturned) {
  return nextOf<FWPM_PROVIDER0, StoredProvider>(engineHandle, enumHandle, numEntriesRequested, entries,
                                                numEntriesReturned, "FwpmProviderEnum0");
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerEnum0(HANDLE engineHandle, HANDLE enumHandle,
                                                      UINT32 numEntriesRequested, FWPM_SUBLAYER0*** entries,
                                                      UINT32* numEntriesReturned) {
  return nextOf<FWPM_SUBLAYER0, StoredSublayer>(engineHandle, enumHandle, numEntriesRequested, entries,
                                                numEntriesReturned, "FwpmSubLayerEnum0");
}

__declspec(dllexport) DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                                    FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  return nextOf<FWPM_FILTER0, StoredFilter>(engineHandle, enumHandle, numEntriesRequested, entries,
                                            numEntriesReturned, "FwpmFilterEnum0");
}

__declspec(dllexport) DWORD WINAPI FwpmLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                                   FWPM_LAYER0*** entries, UINT32* numEntriesReturned) {
  return nextEntries<FWPM_LAYER0>(
      engineHandle, enumHandle, numEntriesRequested, entries, numEntriesReturned, "FwpmLayerEnum0",
      [](Enumeration& e) {
        const int* count = std::get_if<int>(&e.items);
        return count != nullptr ? static_cast<std::size_t>(*count) : std::size_t(-1);
      },
      [](Packer& p, Enumeration&, std::size_t i) { return packLayer(p, i); });
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnum(engineHandle, enumHandle, "FwpmProviderDestroyEnumHandle0");
}
__declspec(dllexport) DWORD WINAPI FwpmSubLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnum(engineHandle, enumHandle, "FwpmSubLayerDestroyEnumHandle0");
}
__declspec(dllexport) DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnum(engineHandle, enumHandle, "FwpmFilterDestroyEnumHandle0");
}
__declspec(dllexport) DWORD WINAPI FwpmLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnum(engineHandle, enumHandle, "FwpmLayerDestroyEnumHandle0");
}

// At process exit: whatever the process still holds of the library.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH) return TRUE;
  auto& r = registry();
  std::size_t enumerations = 0;
  for (const auto& [handle, engine] : r.engines) enumerations += engine->enumerations.size();
  if (!r.engines.empty()) breach("process exit: " + std::to_string(r.engines.size()) + " session(s) not closed");
  // The engine ends the sessions of a process that is gone, and with them what dynamic ones added.
  for (const auto& [handle, engine] : r.engines) endSession(*engine);
  if (enumerations > 0) breach("process exit: " + std::to_string(enumerations) + " enumeration handle(s) not destroyed");
  if (auto n = outstanding(nullptr); n > 0) breach("process exit: " + std::to_string(n) + " block(s) not freed");
  return TRUE;
}

}  // extern "C"
