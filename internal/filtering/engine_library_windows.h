#pragma once
// The filtering engine's client library, fwpuclnt.dll, taken from the system folder alone: it is no
// known DLL, so an import of it would be looked for beside the program first, where anyone who can write
// the program's folder could put a library of their own for an elevated guard to run. It is loaded once,
// on first use, and its functions are resolved by name; it stays loaded for the life of the process.
#include <windows.h>
#include <fwpmu.h>

#include "common/error.h"

namespace filtering::wfp {

struct EngineLibrary {
  decltype(&::FwpmEngineOpen0) FwpmEngineOpen0;
  decltype(&::FwpmEngineClose0) FwpmEngineClose0;
  decltype(&::FwpmFreeMemory0) FwpmFreeMemory0;
  decltype(&::FwpmLayerCreateEnumHandle0) FwpmLayerCreateEnumHandle0;
  decltype(&::FwpmLayerEnum0) FwpmLayerEnum0;
  decltype(&::FwpmLayerDestroyEnumHandle0) FwpmLayerDestroyEnumHandle0;
  decltype(&::FwpmProviderCreateEnumHandle0) FwpmProviderCreateEnumHandle0;
  decltype(&::FwpmProviderEnum0) FwpmProviderEnum0;
  decltype(&::FwpmProviderDestroyEnumHandle0) FwpmProviderDestroyEnumHandle0;
  decltype(&::FwpmSubLayerCreateEnumHandle0) FwpmSubLayerCreateEnumHandle0;
  decltype(&::FwpmSubLayerEnum0) FwpmSubLayerEnum0;
  decltype(&::FwpmSubLayerDestroyEnumHandle0) FwpmSubLayerDestroyEnumHandle0;
  decltype(&::FwpmFilterCreateEnumHandle0) FwpmFilterCreateEnumHandle0;
  decltype(&::FwpmFilterEnum0) FwpmFilterEnum0;
  decltype(&::FwpmFilterDestroyEnumHandle0) FwpmFilterDestroyEnumHandle0;
  decltype(&::FwpmProviderAdd0) FwpmProviderAdd0;
  decltype(&::FwpmSubLayerAdd0) FwpmSubLayerAdd0;
  decltype(&::FwpmFilterAdd0) FwpmFilterAdd0;
  decltype(&::FwpmProviderDeleteByKey0) FwpmProviderDeleteByKey0;
  decltype(&::FwpmSubLayerDeleteByKey0) FwpmSubLayerDeleteByKey0;
  decltype(&::FwpmFilterDeleteByKey0) FwpmFilterDeleteByKey0;
  decltype(&::FwpmGetAppIdFromFileName0) FwpmGetAppIdFromFileName0;
};

// The library's functions, or the error of loading it or of finding one of them; the first call's answer
// holds for every later call.
native::Result<const EngineLibrary*> engineLibrary();

}  // namespace filtering::wfp
