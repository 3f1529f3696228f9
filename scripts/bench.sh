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

# A 1 MiB SM3 digest, in memory (bench_vbus: the library on the virtual bus in test
# mode) and through `skftool --virtual=STATEFILE digest` (standalone mode: the key in a
# state file, the bus locking and saving it around every exchange as for any program),
# per exchange side by side. The exchange count comes from the in-memory run's log.
digest_report=$("$build/tests/bench_vbus" --case Digest --loops "${DIGEST_LOOPS:-5}" --warmup 1)
echo "$digest_report"
digest_exchanges=$(sed -n 's/^  exchanges per call: \([0-9]*\)$/\1/p' <<<"$digest_report")
state_dir=$(mktemp -d)
head -c 1048576 /dev/zero | tr '\0' 'Z' >"$state_dir/data"
skftool="$build/tools/skftool/skftool"
"$skftool" --virtual="$state_dir/key.json" list >/dev/null
# Wall time, and CPU time (user + system), which a loaded machine does not stretch.
best_wall="" best_cpu=""
for run in 1 2 3; do
  TIMEFORMAT='%3R %3U %3S'
  times=$( { time "$skftool" --virtual="$state_dir/key.json" digest "$state_dir/data" >/dev/null; } 2>&1 )
  read -r wall user system <<<"$times"
  wall_us=$(awk -v w="$wall" 'BEGIN { printf "%d", w * 1e6 }')
  cpu_us=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", (u + s) * 1e6 }')
  [[ -z $best_wall || $wall_us -lt $best_wall ]] && best_wall=$wall_us
  [[ -z $best_cpu || $cpu_us -lt $best_cpu ]] && best_cpu=$cpu_us
done
rm -rf "$state_dir"
echo "skftool --virtual=STATEFILE digest of 1 MiB (standalone mode, whole process with its start, best of 3)"
echo "  per exchange over $digest_exchanges exchanges: wall $((best_wall / digest_exchanges)) us, CPU $((best_cpu / digest_exchanges)) us (wall $best_wall us, CPU $best_cpu us in all)"

# Two threads on one key against one: the key's lock lets one call through at a
# time, so together they can only share the key's throughput.
for case in GetDevState ReadFile; do
  "$build/tests/bench_vbus" --case "$case" --loops "$loops" --threads 2
done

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
