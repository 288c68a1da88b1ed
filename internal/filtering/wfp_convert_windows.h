#pragma once
// Conversions between the guard's records and the Windows Filtering Platform's structures, kept apart
// from the engine calls so that they can be checked without an engine.
//
// Records to structures: each Engine* object owns everything its structure points to (texts, keys,
// byte blobs, the weight, the conditions), so the structure stays valid for as long as the object
// lives; the object can be neither copied nor moved. Empty texts become null pointers, a zero provider
// key a null provider pointer, absent or empty provider data an empty blob.
//
// Structures to records: texts are decoded from UTF-16, a filter's weight is its effective weight when
// that is FWP_UINT64 (else 0), conditions come back in the forms of the guard's condition fields; a
// value of any other form (other providers' filters hold ranges, masks, security descriptors) becomes an
// opaque empty value that keeps the engine's type number. An object whose pointers are missing fails.
#include <windows.h>
#include <fwpmu.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "filtering/records.h"

namespace filtering::wfp {

// Object flags (fwpmtypes.h of the Windows SDK).
inline constexpr UINT32 providerFlagPersistent = 0x00000001;
inline constexpr UINT32 providerFlagDisabled = 0x00000010;
inline constexpr UINT16 sublayerFlagPersistent = 0x0001;
inline constexpr UINT32 filterFlagPersistent = 0x00000001;
inline constexpr UINT32 filterFlagBootTime = 0x00000002;
inline constexpr UINT32 filterFlagClearActionRight = 0x00000008;
inline constexpr UINT32 filterFlagPermitIfCalloutUnregistered = 0x00000010;
inline constexpr UINT32 filterFlagDisabled = 0x00000020;

GUID toGuid(const Guid& key);
Guid fromGuid(const GUID& key);

// Application identifiers keep the engine's UTF-16 code units exactly. NTFS allows a file name with a
// surrogate that has no partner; as text, such a unit is written as the three bytes that UTF-8 would give
// its code point (the generalised UTF-8 known as WTF-8) and read back to the same unit, so the text of an
// identifier names its bytes one to one, and two identifiers compare equal only when their bytes do.
// Well-formed UTF-16 gives plain UTF-8.
// An application identifier as the engine holds it: UTF-16LE with a terminating zero.
std::vector<UINT8> appIdBytes(const std::string& appId);
// The identifier in a blob, read up to its first zero.
native::Result<std::string> appIdText(const FWP_BYTE_BLOB& blob);

class EngineProvider {
 public:
  explicit EngineProvider(const Provider& provider);
  EngineProvider(const EngineProvider&) = delete;
  EngineProvider& operator=(const EngineProvider&) = delete;
  const FWPM_PROVIDER0& raw() const { return raw_; }

 private:
  std::wstring name_, description_, serviceName_;
  std::vector<UINT8> data_;
  FWPM_PROVIDER0 raw_{};
};

class EngineSublayer {
 public:
  explicit EngineSublayer(const Sublayer& sublayer);
  EngineSublayer(const EngineSublayer&) = delete;
  EngineSublayer& operator=(const EngineSublayer&) = delete;
  const FWPM_SUBLAYER0& raw() const { return raw_; }

 private:
  std::wstring name_, description_;
  GUID provider_{};
  std::vector<UINT8> providerData_;
  FWPM_SUBLAYER0 raw_{};
};

class EngineFilter {
 public:
  explicit EngineFilter(const Filter& filter);
  EngineFilter(const EngineFilter&) = delete;
  EngineFilter& operator=(const EngineFilter&) = delete;
  const FWPM_FILTER0& raw() const { return raw_; }

 private:
  std::wstring name_, description_;
  GUID provider_{};
  std::vector<UINT8> providerData_;
  UINT64 weight_ = 0;
  std::vector<std::vector<UINT8>> blobBytes_;
  std::vector<FWP_BYTE_BLOB> blobs_;
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
  FWPM_FILTER0 raw_{};
};

native::Result<Provider> decode(const FWPM_PROVIDER0& raw);
native::Result<Sublayer> decode(const FWPM_SUBLAYER0& raw);
native::Result<Filter> decode(const FWPM_FILTER0& raw);
native::Result<Condition> decode(const FWPM_FILTER_CONDITION0& raw);

}  // namespace filtering::wfp
