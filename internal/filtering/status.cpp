#include "filtering/status.h"

#include <cstdio>
#include <memory>
#include <string>

namespace filtering {

namespace {

std::string_view meaning(std::uint32_t code) {
  // A Win32 status in its HRESULT form (0x8007xxxx) means what the status itself means.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  switch (code) {
    case status::accessDenied:
      return "access denied";
    case status::invalidHandle:
      return "invalid handle";
    case status::rpcServerUnavailable:
      return "RPC server unavailable";
    case status::endpointNotRegistered:
      return "engine service not running: start the Base Filtering Engine service (BFE) and try again";
    case status::timeout:
      return "timed out waiting for the engine: another program holds it in a transaction, try again";
    case status::sessionAborted:
      return "session aborted";
    case status::fileNotFound:
      return "file not found";
    case status::invalidData:
      return "invalid data";
    case status::filterNotFound:
      return "filter not found";
    case status::layerNotFound:
      return "layer not found";
    case status::providerNotFound:
      return "provider not found";
    case status::sublayerNotFound:
      return "sublayer not found";
    case status::alreadyExists:
      return "already exists";
    case status::inUse:
      return "in use";
    default:
      return "error";
  }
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
