#pragma once
// Engine status codes and the error texts built from them: "<operation> failed: <meaning> (0x<status>)".
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace filtering {

namespace status {
inline constexpr std::uint32_t fileNotFound = 0x00000002;      // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t accessDenied = 0x00000005;      // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t invalidHandle = 0x00000006;     // ERROR_INVALID_HANDLE (RPC_X_SS_CONTEXT_MISMATCH)
inline constexpr std::uint32_t invalidData = 0x0000000D;       // ERROR_INVALID_DATA
inline constexpr std::uint32_t rpcServerUnavailable = 0x000006BA;  // RPC_S_SERVER_UNAVAILABLE
inline constexpr std::uint32_t rpcCallFailed = 0x000006BE;     // RPC_S_CALL_FAILED
inline constexpr std::uint32_t endpointNotRegistered = 0x000006D9;  // EPT_S_NOT_REGISTERED
inline constexpr std::uint32_t calloutNotFound = 0x80320001;   // FWP_E_CALLOUT_NOT_FOUND
inline constexpr std::uint32_t conditionNotFound = 0x80320002;  // FWP_E_CONDITION_NOT_FOUND
inline constexpr std::uint32_t filterNotFound = 0x80320003;    // FWP_E_FILTER_NOT_FOUND
inline constexpr std::uint32_t layerNotFound = 0x80320004;     // FWP_E_LAYER_NOT_FOUND
inline constexpr std::uint32_t providerNotFound = 0x80320005;  // FWP_E_PROVIDER_NOT_FOUND
inline constexpr std::uint32_t sublayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr std::uint32_t alreadyExists = 0x80320009;     // FWP_E_ALREADY_EXISTS
inline constexpr std::uint32_t inUse = 0x8032000A;             // FWP_E_IN_USE
inline constexpr std::uint32_t dynamicSessionInProgress = 0x8032000B;  // FWP_E_DYNAMIC_SESSION_IN_PROGRESS
inline constexpr std::uint32_t wrongSession = 0x8032000C;      // FWP_E_WRONG_SESSION
inline constexpr std::uint32_t sessionAborted = 0x80320010;    // FWP_E_SESSION_ABORTED
inline constexpr std::uint32_t timeout = 0x80320012;           // FWP_E_TIMEOUT
inline constexpr std::uint32_t lifetimeMismatch = 0x80320016;  // FWP_E_LIFETIME_MISMATCH
inline constexpr std::uint32_t invalidFlags = 0x8032001E;      // FWP_E_INVALID_FLAGS
inline constexpr std::uint32_t nullDisplayName = 0x80320023;   // FWP_E_NULL_DISPLAY_NAME
inline constexpr std::uint32_t invalidActionType = 0x80320024;  // FWP_E_INVALID_ACTION_TYPE
inline constexpr std::uint32_t invalidWeight = 0x80320025;     // FWP_E_INVALID_WEIGHT
inline constexpr std::uint32_t matchTypeMismatch = 0x80320026;  // FWP_E_MATCH_TYPE_MISMATCH
inline constexpr std::uint32_t typeMismatch = 0x80320027;      // FWP_E_TYPE_MISMATCH
inline constexpr std::uint32_t duplicateCondition = 0x8032002A;  // FWP_E_DUPLICATE_CONDITION
}  // namespace status

// The status an engine error carries, so that callers can tell one failure from another without
// reading texts.
struct StatusDetail : native::ErrorDetail {
  explicit StatusDetail(std::uint32_t c) : code(c) {}
  std::uint32_t code;
};

// The engine status of `error` (or of an error it wraps), if it came from the engine.
std::optional<std::uint32_t> statusOf(const native::Error& error);

// Whether `error` says that the session lost the engine: the engine service stopped or restarted under
// it (an RPC failure, a context handle the service no longer knows, an aborted session). Such a session
// is of no further use, while a new one may work; a refusal of the engine (a missing or existing
// object, an object in use) is no such failure.
bool connectionLost(const native::Error& error);

// The error of an engine call that returned `code`; `detail`, when given, follows after ": ".
native::Error statusError(std::string_view operation, std::uint32_t code, std::string_view detail = {});

inline std::unexpected<native::Error> statusFail(std::string_view operation, std::uint32_t code,
                                                 std::string_view detail = {}) {
  return std::unexpected(statusError(operation, code, detail));
}

}  // namespace filtering
