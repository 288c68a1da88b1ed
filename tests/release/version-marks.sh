#!/usr/bin/env bash
# Each program's ".native_version" section reads "<program> <version>".
#   tests/release/version-marks.sh <version> <program>...
set -euo pipefail
version=$1
shift
failed=0
for program in "$@"; do
  mark=$(objcopy -O binary --only-section=.native_version "$program" /dev/stdout | tr -d '\0')
  expected="$(basename "$program") $version"
  if [ "$mark" != "$expected" ]; then
    echo "$program: version mark '$mark', expected '$expected'"
    failed=1
  fi
done
exit $failed
