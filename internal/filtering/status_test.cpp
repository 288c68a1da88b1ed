// Telling engine failures apart by their status: a lost connection against a refusal of the engine.
#include <gtest/gtest.h>

#include "filtering/status.h"

namespace filtering {
namespace {

TEST(Status, ConnectionLostOnlyForFailuresOfTheConnection) {
  struct Case {
    const char* name;
    std::uint32_t code;
    bool lost;
  } cases[] = {
      {"RPC server unavailable", 0x000006BA, true},
      {"RPC call failed", 1726, true},
      {"RPC call failed, not executed", 1727, true},
      {"endpoint mapper: no endpoints", 1753, true},
      {"RPC server unavailable as an HRESULT", 0x800706BA, true},
      {"RPC_E_DISCONNECTED", 0x80010108, true},
      {"context handle unknown to the server", 0x00000006, true},
      {"session aborted", 0x80320010, true},
      {"already exists", status::alreadyExists, false},
      {"filter not found", status::filterNotFound, false},
      {"in use", status::inUse, false},
      {"access denied", status::accessDenied, false},
      {"invalid data", status::invalidData, false},
      {"an HRESULT of another Win32 error", 0x80070005, false},
  };
  for (const auto& c : cases) {
    auto error = statusError("FwpmFilterEnum0", c.code);
    EXPECT_EQ(statusOf(error), c.code) << c.name;
    EXPECT_EQ(connectionLost(error), c.lost) << c.name;
    // Found through an error that wraps it, too.
    EXPECT_EQ(connectionLost(native::Error::wrap("outer", error)), c.lost) << c.name;
  }
  EXPECT_EQ(statusOf(native::Error("network guard provider unavailable")), std::nullopt);
  EXPECT_FALSE(connectionLost(native::Error("network guard provider unavailable")));
  EXPECT_EQ(statusError("FwpmEngineOpen0", status::rpcServerUnavailable, "stopped").text(),
            "FwpmEngineOpen0 failed: RPC server unavailable (0x000006BA): stopped");
}

// The statuses a person meets when the engine service is stopped, restarting or busy read as what to do.
TEST(Status, TextsOfAStoppedOrBusyEngine) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x000006BA, "FwpmEngineOpen0 failed: RPC server unavailable (0x000006BA)"},
      {0x800706BA, "FwpmEngineOpen0 failed: RPC server unavailable (0x800706BA)"},
      {0x000006D9, "FwpmEngineOpen0 failed: engine service not running: start the Base Filtering Engine service "
                   "(BFE) and try again (0x000006D9)"},
      {0x800706D9, "FwpmEngineOpen0 failed: engine service not running: start the Base Filtering Engine service "
                   "(BFE) and try again (0x800706D9)"},
      {0x80320012, "FwpmEngineOpen0 failed: timed out waiting for the engine: another program holds it in a "
                   "transaction, try again (0x80320012)"},
      {0x80070005, "FwpmEngineOpen0 failed: access denied (0x80070005)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusError("FwpmEngineOpen0", c.code).text(), c.text);
}

// Every status the engine and the RPC layer under it return reads in words, not as a bare number.
TEST(Status, EngineAndRpcStatusesReadInWords) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x80320016, "FwpmFilterAdd0 failed: the call tried to associate two objects with incompatible lifetimes "
                   "(0x80320016)"},
      {0x8032001E, "FwpmFilterAdd0 failed: the flags field contains an invalid value (0x8032001E)"},
      {0x80320024, "FwpmFilterAdd0 failed: the action type is not one of the allowed action types for a filter "
                   "(0x80320024)"},
      {0x80320027, "FwpmFilterAdd0 failed: an FWP_VALUE0 or FWP_CONDITION_VALUE0 structure is of the wrong type "
                   "(0x80320027)"},
      {0x8032000B, "FwpmFilterAdd0 failed: the call is not allowed from within a dynamic session (0x8032000B)"},
      {0x000006BE, "FwpmFilterAdd0 failed: the remote procedure call failed (0x000006BE)"},
      {0x800706BF, "FwpmFilterAdd0 failed: the remote procedure call failed and did not execute (0x800706BF)"},
      {0x80010108, "FwpmFilterAdd0 failed: failure to communicate with the engine (0x80010108)"},
      {0x80320055, "FwpmFilterAdd0 failed: error (0x80320055)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusError("FwpmFilterAdd0", c.code).text(), c.text);
  // No FWP_E_* status the engine documents (0x80320001 to 0x80320039) is left a bare number, apart from
  // the IPsec ones it never returns to this program.
  for (std::uint32_t code = 0x80320001; code <= 0x80320037; ++code) {
    if ((code >= 0x8032001A && code <= 0x8032001B) || code == 0x8032002B || (code >= 0x80320030 && code <= 0x80320032)) {
      continue;
    }
    EXPECT_EQ(statusError("x", code).text().find("x failed: error"), std::string::npos) << std::hex << code;
  }
}

}  // namespace
}  // namespace filtering
