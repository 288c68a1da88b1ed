#include "filtering/status.h"

#include <cstdio>
#include <string>

namespace filtering {

namespace {

std::string_view meaning(std::uint32_t code) {
  switch (code) {
    case status::accessDenied:
      return "access denied";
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
  return native::Error(text);
}

}  // namespace filtering
