#!/usr/bin/env bash
# The process-level tests of the Linux build, run against the Windows programs under Wine: each test
# program finds the program it drives through NATIVE_PROGRAM_<NAME>, here a launcher of the .exe.
#   tests/windows/wine-process-tests.sh [linux build dir] [windows build dir]
# Left out, with the reason:
#   control: the usage text names the program as Windows reports its own path, not the launcher's path;
#            the hostile-environment case: Wine's TLS stack is the host's GnuTLS, which honours SSLKEYLOGFILE
#            and the host's certificate settings, as Windows' own Schannel does not.
#   broker:  the in-process tests (no program), and the load tests' descriptor counting and limits (/proc
#            and the resource limits of a Linux process).
#   guard:   the cases about Linux file types at the handshake paths (FIFOs, links to devices). The
#            guard's tests run the shipped guard.exe against the stand-in of the engine's client library
#            (tests/windows/fwpuclnt), installed in the Wine prefix's system folder, which keeps its
#            state in the simulated engine's store. One more guard.exe lies beside a planted
#            fwpuclnt.dll that must not be loaded.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
linux=$(cd "${1:-$root/build}" && pwd)
windows=$(cd "${2:-$root/build/windows}" && pwd)
launchers=$windows/wine-launchers
mkdir -p "$launchers"
export NATIVE_WINE_PREFIX=${NATIVE_WINE_PREFIX:-$windows/wine}
standin=$windows/tests/standin
planted=$windows/tests/planted
ln -f "$windows/bin/guard.exe" "$planted/guard.exe"
# Wine loads the stand-in fwpuclnt.dll in place of its own, from the system folder (below).
engine="WINEDLLOVERRIDES='fwpuclnt=n;mscoree,mshtml=' "
launcher() {
  cat >"$launchers/$1" <<LAUNCHER
#!/bin/sh
${3:-}exec "$root/cmake/windows-wine.sh" "$2" "\$@"
LAUNCHER
  chmod +x "$launchers/$1"
}
launcher control "$windows/bin/control.exe"
launcher broker "$windows/bin/broker.exe"
launcher guard "$windows/bin/guard.exe" "$engine"
launcher guard_planted "$planted/guard.exe" "$engine"
launcher guard_client "$standin/client_process.exe"
export NATIVE_PROGRAM_CONTROL=$launchers/control NATIVE_PROGRAM_BROKER=$launchers/broker NATIVE_PROGRAM_GUARD=$launchers/guard
export NATIVE_PROGRAM_GUARD_CLIENT=$launchers/guard_client NATIVE_PROGRAM_GUARD_PLANTED=$launchers/guard_planted
# The guard's tests start their client from a copy of this program at the configured client path.
export NATIVE_GUARD_CLIENT_EXE=$standin/client_process.exe NATIVE_WINDOWS_RUN=$root/cmake/windows-wine.sh

# A Chinese system that ignores the manifest's UTF-8 code page (Windows 10 before 1903): Wine takes the
# ANSI code page (GBK, 936) from the zh_CN locale, built here when the host lacks it, and runs copies of
# the programs whose manifest setting is renamed out of the loader's sight.
if [ -d /usr/share/i18n/locales ] && command -v localedef >/dev/null; then
  mkdir -p "$windows/locale"
  [ -d "$windows/locale/zh_CN.UTF-8" ] || localedef -i zh_CN -f UTF-8 "$windows/locale/zh_CN.UTF-8" >/dev/null 2>&1 || true
fi
if [ -d "$windows/locale/zh_CN.UTF-8" ]; then
  without_utf8_code_page() {
    python3 -c 'import sys; b = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b.replace(b"activeCodePage>", b"activeCodePagx>").replace(b"<activeCodePage ", b"<activeCodePagx "))' "$1" "$2"
  }
  without_utf8_code_page "$windows/bin/control.exe" "$windows/bin/control-gbk.exe"
  without_utf8_code_page "$windows/bin/guard.exe" "$windows/bin/guard-gbk.exe"
  gbk="LOCPATH='$windows/locale' LC_ALL=zh_CN.UTF-8 "
  launcher control_gbk "$windows/bin/control-gbk.exe" "$gbk"
  launcher guard_gbk "$windows/bin/guard-gbk.exe" "$gbk$engine"
  export NATIVE_PROGRAM_CONTROL_GBK=$launchers/control_gbk NATIVE_PROGRAM_GUARD_GBK=$launchers/guard_gbk
fi

# Start the prefix once, before any test's time limit runs. Then one persistent Wine server serves the
# whole run, so that no program starts while the server of the one before is shutting down; it is
# stopped when the run ends.
"$root/cmake/windows-wine.sh" cmd /c exit 0 >/dev/null 2>&1 || true
cp "$standin/fwpuclnt.dll" "$NATIVE_WINE_PREFIX/drive_c/windows/system32/fwpuclnt.dll"
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
stop_server() { WINEPREFIX="$NATIVE_WINE_PREFIX" "$wineserver" -k 2>/dev/null || true; }
stop_server
WINEPREFIX="$NATIVE_WINE_PREFIX" "$wineserver" -p
trap stop_server EXIT

failed=0
run() {
  local test=$1 filter=$2
  echo "== $test under Wine"
  "$linux/tests/$test" --gtest_filter="$filter" --gtest_brief=1 || failed=1
}
run control_process_test \
  '-Control.HelpPrintsTheUsageAlone:Control.UnparsableCommandLineExitsWithTwo:Control.HostileEnvironmentChangesNothingAndIsNeverRead'
run broker_test '*'
run broker_relay_test '*'
run broker_load_test '-BrokerLoadTest.TenThousandConnectionsInSequenceLeaveNoGrowth:BrokerLoadTest.DescriptorLimitRaisedAndPipesOfABurstClosedAfterIt'
run broker_slow_test '*'
run control_wine_test '*'
run guard_process_test '-Guard.WatchGoesOnWhateverLiesAtTheRequestPath'
run guard_slow_test 'GuardSlow.InstallStartsTheWatchProcess'
run guard_wine_test '*'
# The model client's life with the Windows programs: client.exe, broker.exe, control.exe and guard.exe
# beside the stand-in engine library.
NATIVE_WINDOWS_BUILD=$windows run client_life_test '*'
exit $failed
