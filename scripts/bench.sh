#!/usr/bin/env bash
# Cost of one exchange on both tiers, in two cases: SKF_GetDevState (one exchange,
# the identity probe) and a 1 KiB SKF_ReadFile (the selection and eight chunks).
# Wall time per call and per exchange, then instructions per exchange counted by
# callgrind in the calling thread, split into libusb's share and the library's own.
# Usage: scripts/bench.sh [BUILD_DIR]   (LOOPS, CALLGRIND_LOOPS override the counts)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
loops=${LOOPS:-500}
callgrind_loops=${CALLGRIND_LOOPS:-50}

for tier in vbus usbfs; do
  program="$build/tests/bench_$tier"
  for case in GetDevState ReadFile; do
    report=$("$program" --case "$case" --loops "$loops")
    echo "$report"
    if ! command -v valgrind >/dev/null; then
      echo "  (valgrind not installed: no instruction counts)"
      continue
    fi
    exchanges=$(sed -n 's/^  exchanges per call: \([0-9]*\)$/\1/p' <<<"$report")
    # The usbfs tier needs the umockdev preload in the program valgrind runs.
    wrapper=()
    [[ $tier == usbfs ]] && wrapper=(umockdev-wrapper)
    profile=$(mktemp)
    "${wrapper[@]}" valgrind --tool=callgrind --callgrind-out-file="$profile" \
      --toggle-collect="Bench$case" "$program" --case "$case" --loops "$callgrind_loops" >/dev/null 2>&1
    awk -v loops=$((callgrind_loops * exchanges)) -f "$here/callgrind_split.awk" "$profile"
    rm -f "$profile"
  done
done
