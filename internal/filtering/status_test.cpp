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

}  // namespace
}  // namespace filtering
