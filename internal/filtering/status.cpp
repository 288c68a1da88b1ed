#include "filtering/status.h"

#include <cstdio>
#include <memory>
#include <string>

namespace filtering {

namespace {

struct Meaning {
  std::uint32_t code;
  std::string_view text;
};

// What the engine's statuses mean, in the system's own wording where a person has something to do.
// The engine returns its own statuses (FWP_E_*), Win32 statuses, and the RPC statuses of a failed call
// to the engine service.
constexpr Meaning meanings[] = {
    {0x00000002, "file not found"},
    {0x00000003, "path not found"},
    {status::accessDenied, "access denied"},
    {status::invalidHandle, "invalid handle"},
    {0x00000008, "not enough memory"},
    {status::invalidData, "invalid data"},
    {0x0000000E, "not enough memory"},
    {0x00000032, "not supported"},
    {0x00000057, "the parameter is incorrect"},
    {0x0000053A, "the security descriptor structure is invalid"},
    {0x000006A6, "the binding handle is invalid"},
    {0x000006B5, "the interface is unknown"},
    {0x000006B9, "not enough resources are available to complete this operation"},
    {status::rpcServerUnavailable, "RPC server unavailable"},
    {0x000006BB, "the RPC server is too busy to complete this operation"},
    {0x000006BD, "there are no remote procedure calls active on this thread"},
    {status::rpcCallFailed, "the remote procedure call failed"},
    {0x000006BF, "the remote procedure call failed and did not execute"},
    {0x000006C0, "a remote procedure call (RPC) protocol error occurred"},
    {0x000006D3, "the authentication service is unknown"},
    {status::endpointNotRegistered,
     "engine service not running: start the Base Filtering Engine service (BFE) and try again"},
    {0x000006F7, "the stub received bad data"},
    {0x0000071A, "the remote procedure call was cancelled"},
    {0x0000071C, "a communications failure occurred during a remote procedure call"},
    {0x0000071D, "the requested authentication level is not supported"},
    {0x00000721, "a security package-specific error occurred"},
    {status::calloutNotFound, "callout not found"},
    {status::conditionNotFound, "the filter condition does not exist"},
    {status::filterNotFound, "filter not found"},
    {status::layerNotFound, "layer not found"},
    {status::providerNotFound, "provider not found"},
    {0x80320006, "the provider context does not exist"},
    {status::sublayerNotFound, "sublayer not found"},
    {0x80320008, "the object does not exist"},
    {status::alreadyExists, "already exists"},
    {status::inUse, "in use"},
    {status::dynamicSessionInProgress, "the call is not allowed from within a dynamic session"},
    {status::wrongSession, "the call was made from the wrong session, so it cannot be completed"},
    {0x8032000D, "the call must be made from within an explicit transaction"},
    {0x8032000E, "the call is not allowed from within an explicit transaction"},
    {0x8032000F, "the explicit transaction has been forcibly cancelled"},
    {status::sessionAborted, "session aborted"},
    {0x80320011, "the call is not allowed from within a read-only transaction"},
    {status::timeout, "timed out waiting for the engine: another program holds it in a transaction, try again"},
    {0x80320013, "the collection of network diagnostic events is disabled"},
    {0x80320014, "the operation is not supported by the specified layer"},
    {0x80320015, "the call is allowed for kernel-mode callers only"},
    {status::lifetimeMismatch, "the call tried to associate two objects with incompatible lifetimes"},
    {0x80320017, "the object is built in, so it cannot be deleted"},
    {0x80320018, "the maximum number of callouts has been reached"},
    {0x80320019, "a notification could not be delivered because a message queue is at its maximum capacity"},
    {0x8032001C, "a required pointer is null"},
    {0x8032001D, "an enumerator value in a structure is out of range"},
    {status::invalidFlags, "the flags field contains an invalid value"},
    {0x8032001F, "a network mask is not valid"},
    {0x80320020, "an FWP_RANGE0 structure is not valid"},
    {0x80320021, "the time interval is not valid"},
    {0x80320022, "an array that must contain at least one element has zero length"},
    {status::nullDisplayName, "the displayData.name field cannot be null"},
    {status::invalidActionType, "the action type is not one of the allowed action types for a filter"},
    {status::invalidWeight, "the filter weight is not valid"},
    {status::matchTypeMismatch, "a filter condition contains a match type that is not compatible with the operands"},
    {status::typeMismatch, "an FWP_VALUE0 or FWP_CONDITION_VALUE0 structure is of the wrong type"},
    {0x80320028, "an integer value is outside the allowed range"},
    {0x80320029, "a reserved field is nonzero"},
    {status::duplicateCondition, "a filter cannot contain multiple conditions operating on a single field"},
    {0x8032002C, "the action type is not compatible with the layer"},
    {0x8032002D, "the action type is not compatible with the sublayer"},
    {0x8032002E, "the raw context or the provider context is not compatible with the layer"},
    {0x8032002F, "the raw context or the provider context is not compatible with the callout"},
    {0x80320033, "the enumeration template or subscription will never match any objects"},
    {0x80320034, "the provider context is of the wrong type"},
    {0x80320035, "the parameter is incorrect"},
    {0x80320036, "the maximum number of sublayers has been reached"},
    {0x80320037, "the notification function for a callout returned an error"},
};

std::string_view meaning(std::uint32_t code) {
  // A Win32 status in its HRESULT form (0x8007xxxx) means what the status itself means.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  for (const auto& m : meanings) {
    if (m.code == code) return m.text;
  }
  // The engine documents this range as a failure to communicate with it.
  if (code >= 0x80010001u && code <= 0x80010122u) return "failure to communicate with the engine";
  return "error";
}

}  // namespace

native::Error statusError(std::string_view operation, std::uint32_t code, std::string_view detail) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  std::string text = std::string(operation) + " failed: " + std::string(meaning(code)) + " (" + hex + ")";
  if (!detail.empty()) text += ": " + std::string(detail);
  return native::Error(text, std::make_shared<const StatusDetail>(code));
}

std::optional<std::uint32_t> statusOf(const native::Error& error) {
  if (const auto* detail = error.find<StatusDetail>()) return detail->code;
  return std::nullopt;
}

bool connectionLost(const native::Error& error) {
  auto code = statusOf(error);
  if (!code) return false;
  // RPC_S_* and EPT_S_* (1700 to 1999), also in their HRESULT form; the RPC_E_* range that the engine
  // documents as a failure to communicate with it.
  auto rpc = [](std::uint32_t c) { return c >= 1700 && c <= 1999; };
  return *code == status::invalidHandle || *code == status::sessionAborted || rpc(*code) ||
         ((*code & 0xFFFF0000u) == 0x80070000u && rpc(*code & 0xFFFFu)) ||
         (*code >= 0x80010001u && *code <= 0x80010122u);
}

}  // namespace filtering
