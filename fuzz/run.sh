#!/usr/bin/env bash
# Runs every fuzz target for a while (`make fuzz`): fuzz/run.sh BUILD_DIR SECONDS.
# Each starts from its checked-in corpus (fuzz/corpus/<target>, only read) and
# grows a scratch corpus in BUILD_DIR/fuzz/work/<target>; a crash input lands in
# BUILD_DIR/fuzz/crashes/. Prints each target's executions per second and
# coverage (libFuzzer's cov: edges, ft: features) and fails if any target crashed.
set -uo pipefail

build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_key_answers fuzz_certificates fuzz_vkey_commands fuzz_vkey_state)
mkdir -p "$build/fuzz/crashes"
status=0
summary=()
for target in "${targets[@]}"; do
  work="$build/fuzz/work/$target"
  log="$build/fuzz/$target.log"
  mkdir -p "$work"
  echo "== $target: $seconds s"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$target-" "$work" "$here/corpus/$target" >"$log" 2>&1
  result=$?
  # The last status line: "#runs DONE cov: C ft: F corp: ... exec/s: E rss: ..."
  line=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(echo "$line" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$line" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  if [[ $result -ne 0 ]]; then
    status=1
    echo "   CRASH (exit $result); see $log and $build/fuzz/crashes/"
    grep -m 3 -E 'ERROR|fuzz_[a-z_]*: |runtime error' "$log" | sed 's/^/   /'
  fi
  summary+=("$(printf '%-20s %10s runs %8s exec/s  cov %6s  ft %6s  %s' "$target" "${runs:-?}" "${speed:-?}" \
    "${cov:-?}" "${ft:-?}" "$([[ $result -eq 0 ]] && echo ok || echo CRASH)")")
done
echo
printf '%s\n' "${summary[@]}"
exit $status
