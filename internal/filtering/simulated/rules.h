#pragma once
// What the filtering engine accepts and refuses when objects are added and deleted, on the stored forms
// of document.h. Every stand-in of the engine (the simulated engine here, the stand-in of the engine's
// client library under Wine) changes its store through these functions only, so that they refuse alike,
// each refusal with the status the engine documents for it (status.h). Pure: no file, no clock.
//
// Objects added in a dynamic session carry that session's key in their `session` member; the session
// removes them when it ends (endSession).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "filtering/simulated/document.h"

namespace filtering::simulated {

// FWP_DATA_TYPE values (fwptypes.h).
namespace dataType {
inline constexpr std::uint32_t empty = 0, uint8 = 1, uint16 = 2, uint32 = 3, uint64 = 4, byteArray16 = 11,
                               byteBlob = 12, v4AddrMask = 0x100, v6AddrMask = 0x101, range = 0x102;
}

// FWP_ACTION_TYPE values (fwptypes.h).
namespace action {
inline constexpr std::uint32_t block = 0x1001, permit = 0x1002, calloutTerminating = 0x5003,
                               calloutInspection = 0x6004, calloutUnknown = 0x4005;
}

// A layer the engine knows, with the condition fields a filter in it may use and their data types.
struct LayerField {
  std::string_view key;
  std::uint32_t type;
};
struct Layer {
  std::string_view key;
  std::string_view name;
  std::uint16_t id;  // the layer's run-time identifier (FWPS_BUILTIN_LAYERS)
  std::span<const LayerField> fields;
};
std::span<const Layer> layers();

// The data type of a stored condition value (FWP_DATA_TYPE).
std::uint32_t valueType(const StoredCondition& condition);

// Adds an object to `store` in the session `session` ("" outside a dynamic session); 0 or the status the
// engine refuses it with. A filter gets its run-time identifier, also written to `filterId`.
std::uint32_t add(Store& store, StoredProvider provider, const std::string& session);
std::uint32_t add(Store& store, StoredSublayer sublayer, const std::string& session);
std::uint32_t add(Store& store, StoredFilter filter, const std::string& session, std::uint64_t* filterId = nullptr);

// Deletes the object with `key` from `store` in the session `session`; 0 or the refusal's status.
std::uint32_t deleteProvider(Store& store, std::string_view key, const std::string& session);
std::uint32_t deleteSublayer(Store& store, std::string_view key, const std::string& session);
std::uint32_t deleteFilter(Store& store, std::string_view key, const std::string& session);

// Removes every object that the dynamic session `session` added: it has ended.
void endSession(Store& store, const std::string& session);

// True when two stored key texts name the same key: letter case aside, "" is the zero key.
bool sameKeyText(std::string_view a, std::string_view b);

}  // namespace filtering::simulated
