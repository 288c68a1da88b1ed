#!/usr/bin/env bash
# Runs one Windows program under Wine with a prefix of its own in the build tree, quietly.
# The prefix is created on first use (which takes a few seconds) and reused afterwards.
#   cmake/windows-wine.sh program.exe [arguments...]
# NATIVE_WINE_PREFIX overrides the prefix directory (default: build/windows/wine beside this tree).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${NATIVE_WINE_PREFIX:-$here/../build/windows/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Serialise the first start between tests that run side by side.
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
    "${wine%wine64}wineserver" -w 2>/dev/null || true
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
