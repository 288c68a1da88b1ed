// filtering::Session over the Windows Filtering Platform (fwpuclnt.dll, from the system folder) on the local Base Filtering
// Engine, without transactions: every add and delete takes effect at once. Engine statuses come back
// unchanged, in texts that name the failing function and the status in hexadecimal.
#include <windows.h>
#include <fwpmu.h>
#include <rpcdce.h>

#include "filtering/session.h"
#include "filtering/engine_library_windows.h"
#include "filtering/status.h"
#include "filtering/wfp_convert_windows.h"
#include "filtering/wfp_enum_windows.h"
#include "platform/files.h"
#include "platform/winapi_windows.h"

namespace filtering {

struct Session::Impl {
  explicit Impl(const wfp::EngineLibrary& library) : api(library) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (engine != nullptr) api.FwpmEngineClose0(engine);
  }
  const wfp::EngineLibrary& api;
  HANDLE engine = nullptr;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

namespace {

// One enumeration's engine functions; `only`, when given, is the enumeration template and must outlive
// the walk.
template <class T, class Template>
wfp::EnumCalls<T> callsOf(const wfp::EngineLibrary& api, HANDLE engine, const char* createName, const char* nextName,
                          DWORD(WINAPI* create)(HANDLE, const Template*, HANDLE*),
                          DWORD(WINAPI* next)(HANDLE, HANDLE, UINT32, T***, UINT32*),
                          DWORD(WINAPI* destroy)(HANDLE, HANDLE), const Template* only = nullptr) {
  return {createName, nextName, [=](HANDLE* h) { return create(engine, only, h); },
          [=](HANDLE h, UINT32 n, T*** entries, UINT32* got) { return next(engine, h, n, entries, got); },
          [=](HANDLE h) { destroy(engine, h); }, api.FwpmFreeMemory0};
}

template <class T>
auto decodeWith() {
  return [](const T& raw) { return wfp::decode(raw); };
}

native::Result<void> check(const char* function, DWORD status) {
  if (status != 0) return statusFail(function, status);
  return {};
}

}  // namespace

native::Result<Session> Session::open(std::string_view displayName) {
  std::wstring name = platform::widen(displayName);
  FWPM_SESSION0 session{};
  session.displayData.name = name.empty() ? nullptr : name.data();
  session.flags = 0;
  session.txnWaitTimeoutInMSec = 0;
  auto api = wfp::engineLibrary();
  if (!api) return std::unexpected(api.error());
  auto impl = std::make_unique<Impl>(**api);
  if (DWORD s = impl->api.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &impl->engine); s != 0) {
    impl->engine = nullptr;
    return statusFail("FwpmEngineOpen0", s);
  }
  // The layers and their condition fields must be readable; the engine closes with `impl` otherwise.
  auto layers = wfp::enumerate(callsOf(impl->api, impl->engine, "FwpmLayerCreateEnumHandle0", "FwpmLayerEnum0",
                                       impl->api.FwpmLayerCreateEnumHandle0, impl->api.FwpmLayerEnum0, impl->api.FwpmLayerDestroyEnumHandle0), [](const FWPM_LAYER0&) -> native::Result<bool> { return true; },
                               [](bool) -> native::Result<void> { return {}; });
  if (!layers) return std::unexpected(layers.error());
  return Session(std::move(impl));
}

namespace {

// All sublayers, or with a template only those registered to its provider key.
native::Result<void> walkSublayers(const wfp::EngineLibrary& api, HANDLE engine, const FWPM_SUBLAYER_ENUM_TEMPLATE0* only,
                                   const Visit<Sublayer>& visit) {
  return wfp::enumerate(callsOf(api, engine, "FwpmSubLayerCreateEnumHandle0", "FwpmSubLayerEnum0",
                                api.FwpmSubLayerCreateEnumHandle0, api.FwpmSubLayerEnum0, api.FwpmSubLayerDestroyEnumHandle0,
                                only),
                        decodeWith<FWPM_SUBLAYER0>(), visit);
}

}  // namespace

native::Result<void> Session::forEachProvider(const Visit<Provider>& visit) {
  return wfp::enumerate(callsOf(impl_->api, impl_->engine, "FwpmProviderCreateEnumHandle0", "FwpmProviderEnum0",
                                impl_->api.FwpmProviderCreateEnumHandle0, impl_->api.FwpmProviderEnum0, impl_->api.FwpmProviderDestroyEnumHandle0),
                        decodeWith<FWPM_PROVIDER0>(), visit);
}

native::Result<void> Session::forEachSublayer(const Visit<Sublayer>& visit) {
  return walkSublayers(impl_->api, impl_->engine, nullptr, visit);
}

native::Result<void> Session::forEachSublayerOf(const Guid& provider, const Visit<Sublayer>& visit) {
  GUID key = wfp::toGuid(provider);
  FWPM_SUBLAYER_ENUM_TEMPLATE0 only{};
  only.providerKey = &key;
  return walkSublayers(impl_->api, impl_->engine, &only, visit);
}

native::Result<void> Session::forEachFilter(const Visit<Filter>& visit) {
  return wfp::enumerate(callsOf(impl_->api, impl_->engine, "FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0",
                                impl_->api.FwpmFilterCreateEnumHandle0, impl_->api.FwpmFilterEnum0, impl_->api.FwpmFilterDestroyEnumHandle0),
                        decodeWith<FWPM_FILTER0>(), visit);
}

native::Result<void> Session::add(const Provider& provider) {
  wfp::EngineProvider raw(provider);
  return check("FwpmProviderAdd0", impl_->api.FwpmProviderAdd0(impl_->engine, &raw.raw(), nullptr));
}

native::Result<void> Session::add(const Sublayer& sublayer) {
  wfp::EngineSublayer raw(sublayer);
  return check("FwpmSubLayerAdd0", impl_->api.FwpmSubLayerAdd0(impl_->engine, &raw.raw(), nullptr));
}

native::Result<void> Session::add(const Filter& filter) {
  wfp::EngineFilter raw(filter);
  return check("FwpmFilterAdd0", impl_->api.FwpmFilterAdd0(impl_->engine, &raw.raw(), nullptr, nullptr));
}

native::Result<void> Session::deleteProvider(const Guid& key) {
  GUID k = wfp::toGuid(key);
  return check("FwpmProviderDeleteByKey0", impl_->api.FwpmProviderDeleteByKey0(impl_->engine, &k));
}

native::Result<void> Session::deleteSublayer(const Guid& key) {
  GUID k = wfp::toGuid(key);
  return check("FwpmSubLayerDeleteByKey0", impl_->api.FwpmSubLayerDeleteByKey0(impl_->engine, &k));
}

native::Result<void> Session::deleteFilter(const Guid& key) {
  GUID k = wfp::toGuid(key);
  return check("FwpmFilterDeleteByKey0", impl_->api.FwpmFilterDeleteByKey0(impl_->engine, &k));
}

native::Result<std::string> appIdFromFileName(const std::string& path) {
  // A NUL would end the name at the engine's interface: such a path names no file.
  if (!platform::isPathText(path)) return statusFail("FwpmGetAppIdFromFileName0", status::fileNotFound);
  auto api = wfp::engineLibrary();
  if (!api) return std::unexpected(api.error());
  FWP_BYTE_BLOB* blob = nullptr;
  if (DWORD s = (*api)->FwpmGetAppIdFromFileName0(platform::widen(path).c_str(), &blob); s != 0) {
    return statusFail("FwpmGetAppIdFromFileName0", s);
  }
  ScopeExit release([&] { (*api)->FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); });
  if (blob == nullptr) return statusFail("FwpmGetAppIdFromFileName0", status::invalidData);
  return wfp::appIdText(*blob);
}

}  // namespace filtering
