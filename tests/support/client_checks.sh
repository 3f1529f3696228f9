# Shared by the client tests (PKCS#11 clients, the OpenSSL provider): checks that
# match a command's output against an extended regex, counted; `finish` prints the
# counts and fails when any check did.
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL  $1"
  shift
  for detail in "$@"; do printf '%s\n' "$detail" | sed 's/^/      /'; done
}

# check DESCRIPTION REGEX COMMAND...: the command succeeds and its output
# (stdout and stderr together) matches the extended regex.
check() {
  local description="$1" regex="$2"
  shift 2
  local output status
  output="$("$@" 2>&1)"
  status=$?
  if [[ $status == 0 && "$output" =~ $regex ]]; then pass "$description"; else fail "$description" "$* -> exit $status" "$output"; fi
}

# refuse DESCRIPTION REGEX COMMAND...: the command fails (not by a signal) and
# its output matches the regex.
refuse() {
  local description="$1" regex="$2"
  shift 2
  local output status
  output="$("$@" 2>&1)"
  status=$?
  if [[ $status != 0 && $status -lt 128 && "$output" =~ $regex ]]; then pass "$description"; else fail "$description" "$* -> exit $status" "$output"; fi
}

finish() {
  echo "$passed passed, $failed failed"
  [[ $failed == 0 ]]
}
