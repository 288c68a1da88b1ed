#include "filtering/engine_library_windows.h"

#include "platform/winapi_windows.h"

namespace filtering::wfp {

namespace {

constexpr const wchar_t* libraryName = L"fwpuclnt.dll";

// `missing` keeps the first name that the library does not export.
template <class F>
void resolve(HMODULE library, const char* name, F& function, const char*& missing) {
  // The library's exports have the types its header declares.
  function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
  if (function == nullptr && missing == nullptr) missing = name;
}

native::Result<EngineLibrary> load() {
  HMODULE library = ::LoadLibraryExW(libraryName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return platform::winFail("load", "fwpuclnt.dll");
  EngineLibrary api{};
  const char* missing = nullptr;
#define NATIVE_RESOLVE(name) resolve(library, #name, api.name, missing)
  NATIVE_RESOLVE(FwpmEngineOpen0);
  NATIVE_RESOLVE(FwpmEngineClose0);
  NATIVE_RESOLVE(FwpmFreeMemory0);
  NATIVE_RESOLVE(FwpmLayerCreateEnumHandle0);
  NATIVE_RESOLVE(FwpmLayerEnum0);
  NATIVE_RESOLVE(FwpmLayerDestroyEnumHandle0);
  NATIVE_RESOLVE(FwpmProviderCreateEnumHandle0);
  NATIVE_RESOLVE(FwpmProviderEnum0);
  NATIVE_RESOLVE(FwpmProviderDestroyEnumHandle0);
  NATIVE_RESOLVE(FwpmSubLayerCreateEnumHandle0);
  NATIVE_RESOLVE(FwpmSubLayerEnum0);
  NATIVE_RESOLVE(FwpmSubLayerDestroyEnumHandle0);
  NATIVE_RESOLVE(FwpmFilterCreateEnumHandle0);
  NATIVE_RESOLVE(FwpmFilterEnum0);
  NATIVE_RESOLVE(FwpmFilterDestroyEnumHandle0);
  NATIVE_RESOLVE(FwpmProviderAdd0);
  NATIVE_RESOLVE(FwpmSubLayerAdd0);
  NATIVE_RESOLVE(FwpmFilterAdd0);
  NATIVE_RESOLVE(FwpmProviderDeleteByKey0);
  NATIVE_RESOLVE(FwpmSubLayerDeleteByKey0);
  NATIVE_RESOLVE(FwpmFilterDeleteByKey0);
  NATIVE_RESOLVE(FwpmGetAppIdFromFileName0);
#undef NATIVE_RESOLVE
  if (missing != nullptr) {
    DWORD code = ::GetLastError();
    ::FreeLibrary(library);
    return platform::winFail("find", std::string("fwpuclnt.dll!") + missing, code);
  }
  return api;
}

}  // namespace

native::Result<const EngineLibrary*> engineLibrary() {
  static const native::Result<EngineLibrary> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace filtering::wfp
