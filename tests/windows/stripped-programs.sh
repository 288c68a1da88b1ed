#!/usr/bin/env bash
# The shipped programs carry no debug sections and name their debug file, which lies beside them and
# holds the debug information.
#   tests/windows/stripped-programs.sh <objdump> <program>...
set -euo pipefail
objdump=$1
shift
failed=0
for program in "$@"; do
  sections=$("$objdump" -h "$program")
  if grep -q '\.debug_' <<<"$sections"; then echo "$program: debug sections left in"; failed=1; fi
  if ! grep -q '\.gnu_debuglink' <<<"$sections"; then echo "$program: no .gnu_debuglink"; failed=1; fi
  kept=$("$objdump" -h "$program.debug" 2>/dev/null || true)
  if ! grep -q '\.debug_info' <<<"$kept"; then
    echo "$program.debug: missing or without debug information"; failed=1
  fi
done
exit $failed
