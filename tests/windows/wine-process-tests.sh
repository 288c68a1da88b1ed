#!/usr/bin/env bash
# The process-level tests of the Linux build, run against the Windows programs under Wine: each test
# program finds the program it drives through NATIVE_PROGRAM_<NAME>, here a launcher of the .exe.
#   tests/windows/wine-process-tests.sh [linux build dir] [windows build dir]
# Left out, with the reason:
#   control: the usage text names the program as Windows reports its own path, not the launcher's path;
#            the hostile-environment case: Wine's TLS stack is the host's GnuTLS, which honours SSLKEYLOGFILE
#            and the host's certificate settings, as Windows' own Schannel does not.
#   broker:  the in-process tests (no program), and the load tests' descriptor counting (/proc of a Linux
#            process).
#   guard:   all but the command line: the Linux tests drive the simulated engine, which the Windows
#            program does not use; guard_wine_test covers what the Windows program does without an engine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
linux=$(cd "${1:-$root/build}" && pwd)
windows=$(cd "${2:-$root/build/windows}" && pwd)
launchers=$windows/wine-launchers
mkdir -p "$launchers"
export NATIVE_WINE_PREFIX=${NATIVE_WINE_PREFIX:-$windows/wine}
for program in control broker guard; do
  cat >"$launchers/$program" <<LAUNCHER
#!/bin/sh
exec "$root/cmake/windows-wine.sh" "$windows/bin/$program.exe" "\$@"
LAUNCHER
  chmod +x "$launchers/$program"
done
export NATIVE_PROGRAM_CONTROL=$launchers/control NATIVE_PROGRAM_BROKER=$launchers/broker NATIVE_PROGRAM_GUARD=$launchers/guard

# Start the prefix once, before any test's time limit runs.
"$root/cmake/windows-wine.sh" cmd /c exit 0 >/dev/null 2>&1 || true

failed=0
run() {
  local test=$1 filter=$2
  echo "== $test under Wine"
  "$linux/tests/$test" --gtest_filter="$filter" --gtest_brief=1 || failed=1
}
run control_process_test \
  '-Control.HelpPrintsTheUsageAlone:Control.UnparsableCommandLineExitsWithTwo:Control.HostileEnvironmentChangesNothingAndIsNeverRead'
run broker_test '*'
run broker_load_test '-BrokerLoadTest.TenThousandConnectionsInSequenceLeaveNoGrowth'
run broker_slow_test '*'
run control_wine_test '*'
run guard_process_test 'Guard.CommandLine'
run guard_wine_test '*'
exit $failed
