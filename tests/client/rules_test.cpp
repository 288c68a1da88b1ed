// The model client's outcome rules against the integration page's tables.
#include <gtest/gtest.h>

#include "rules.h"

namespace {

using namespace std::chrono_literals;
using namespace client;

TEST(BrokerRules, EachExitStatusHasItsAdvice) {
  struct Case {
    BrokerExit exit;
    BrokerAdvice advice;
  } cases[] = {
      {{0, true, false, ""}, BrokerAdvice::Done},
      {{0, false, false, ""}, BrokerAdvice::Restart},
      {{2, false, false, ""}, BrokerAdvice::GiveUp},
      {{3, false, true, "network"}, BrokerAdvice::RetryUpstream},
      {{3, false, true, "timeout"}, BrokerAdvice::RetryUpstream},
      {{3, false, true, "credentials-rejected"}, BrokerAdvice::GiveUp},
      {{3, false, false, ""}, BrokerAdvice::Crashed},  // an uncaught exception under mingw-w64
      {{4, false, false, ""}, BrokerAdvice::PortTaken},
      {{137, false, false, ""}, BrokerAdvice::Crashed},
      {{0xC0000005, false, false, ""}, BrokerAdvice::Crashed},
      {{2, true, false, ""}, BrokerAdvice::GiveUp},  // closing the input does not excuse another status
  };
  for (const auto& c : cases) EXPECT_EQ(name(adviseBroker(c.exit)), name(c.advice)) << c.exit.status;
}

TEST(BrokerRules, BackoffDoublesUpToItsCapAndPortRetriesStopAfterThree) {
  Backoff b{1000ms, 60000ms};
  EXPECT_EQ(brokerDelay(BrokerAdvice::Restart, 1, b), 0ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::Restart, 2, b), 1000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::Restart, 4, b), 4000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::RetryUpstream, 1, b), 2000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::RetryUpstream, 3, b), 8000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::RetryUpstream, 40, b), 60000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::Crashed, 1, b), 1000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::Crashed, 5, b), 16000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::Crashed, 6, b), std::nullopt);
  EXPECT_EQ(brokerDelay(BrokerAdvice::PortTaken, 3, b), 1000ms);
  EXPECT_EQ(brokerDelay(BrokerAdvice::PortTaken, 4, b), std::nullopt);
  EXPECT_EQ(brokerDelay(BrokerAdvice::GiveUp, 1, b), std::nullopt);
}

TEST(GuardRules, DetailsChooseTheRow) {
  struct Case {
    std::uint32_t status;
    const char* detail;
    GuardAdvice advice;
  } cases[] = {
      {2, "", GuardAdvice::Bug},
      {1, "network guard verifier unavailable; enable protection", GuardAdvice::InstallWithParent},
      {1, "network guard verification failed", GuardAdvice::StopAndInstall},
      {1, "network guard rule missing: client block UDP", GuardAdvice::Install},
      {1, "network guard provider unavailable", GuardAdvice::Install},
      {1, "existing rule mismatch; refusing unsafe replacement", GuardAdvice::RemoveThenInstall},
      {1, "executable missing", GuardAdvice::RepairInstallation},
      {1, "open C:\\ProgramData\\guard.json: The system cannot find the file specified.", GuardAdvice::FixConfiguration},
      {1, "open process 4242: invalid parameter", GuardAdvice::Bug},
      {1, "distinct executable paths required", GuardAdvice::FixConfiguration},
      {1, "FwpmEngineOpen0 failed: access denied (0x00000005): Access is denied.", GuardAdvice::NotElevated},
      {1, "FwpmEngineOpen0 failed: RPC server unavailable (0x000006BA): x", GuardAdvice::EngineStopped},
      {1, "FwpmTransactionBegin0 failed: timed out waiting for the engine (0x80320024)", GuardAdvice::RetrySoon},
      {1, "start C:\\app\\guard.exe: x", GuardAdvice::RetrySoon},
      {1, "FwpmFilterAdd0 failed: something else", GuardAdvice::Support},
  };
  for (const auto& c : cases) EXPECT_EQ(name(adviseGuard(c.status, c.detail)), name(c.advice)) << c.detail;
}

TEST(ControlRules, LogInIsNeverRetriedAndOnlyReadsAreRepeated) {
  EXPECT_EQ(adviseControl("session", 0, 204), ControlAdvice::Use);
  EXPECT_EQ(adviseControl("session", 0, 401), ControlAdvice::LogInAgain);
  EXPECT_EQ(adviseControl("login", 0, 401), ControlAdvice::Rejected);
  EXPECT_EQ(adviseControl("business-write", 0, 500), ControlAdvice::Answered);
  EXPECT_EQ(adviseControl("login", 1, 0), ControlAdvice::RetryRead);
  EXPECT_EQ(adviseControl("reply-status", 1, 0), ControlAdvice::RetryRead);
  EXPECT_EQ(adviseControl("translate", 1, 0), ControlAdvice::ReadFirst);
  EXPECT_EQ(adviseControl("logout", 0xC0000005, 0), ControlAdvice::ReadFirst);
  EXPECT_EQ(adviseControl("session", 2, 0), ControlAdvice::Bug);
}

}  // namespace
