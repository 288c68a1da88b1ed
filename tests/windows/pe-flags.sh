#!/usr/bin/env bash
# Each shipped program keeps the mitigations and the identity it is built with, so that no change of the
# toolchain drops one unseen: ASLR (dynamic base, high-entropy addresses), DEP (NX), subsystem and OS
# version 10.0, no section both writable and executable, and the stack protector linked in (its
# failure handler named in the program's debug file, which lies beside it).
#   tests/windows/pe-flags.sh <objdump> <program>...
set -euo pipefail
objdump=$1
shift
failed=0
for program in "$@"; do
  headers=$("$objdump" -p "$program")
  characteristics=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers")
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$flag" <<<"$characteristics" || { echo "$program: $flag is not set"; failed=1; }
  done
  for field in MajorSubsystemVersion:10 MinorSubsystemVersion:0 MajorOSystemVersion:10 MinorOSystemVersion:0; do
    grep -Eq "^${field%%:*}[[:space:]]+${field#*:}\$" <<<"$headers" ||
      { echo "$program: ${field%%:*} is not ${field#*:}: $(grep "^${field%%:*}" <<<"$headers")"; failed=1; }
  done
  grep -q "Subsystem.*(Windows CUI)" <<<"$headers" || { echo "$program: not a console program"; failed=1; }
  # objdump -h prints each section's flags on the line after its name; code that is not read-only is
  # writable.
  mixed=$("$objdump" -h "$program" | awk '/^ +[0-9]+ / { name = $2; next } /CODE/ && !/READONLY/ { print name }')
  [ -z "$mixed" ] || { echo "$program: writable and executable:" $mixed; failed=1; }
  symbols=$("$objdump" -t "$program.debug" 2>/dev/null || true)
  grep -qw '__stack_chk_fail' <<<"$symbols" || { echo "$program: the stack protector is not linked in"; failed=1; }
done
exit $failed
