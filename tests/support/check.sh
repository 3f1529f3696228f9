# Shared by the shell tests: `check DESCRIPTION COMMAND...` runs the command,
# prints ok or FAIL with its output, and counts; `finish` prints the counts and
# fails when any check did. The caller sets work_dir (a temporary directory).
passed=0
failed=0

check() {
  local description="$1"
  shift
  if "$@" >"$work_dir/last.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $description"
  else
    failed=$((failed + 1))
    echo "FAIL  $description"
    sed 's/^/      /' "$work_dir/last.log"
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
