#!/usr/bin/env bash
# skftool's man page and bash completion, generated from its command table:
# the page renders without warnings, completion offers each noun's verbs.
#
#   tests/skftool_docs_test.sh PATH/TO/skftool PATH/TO/skftool.1 PATH/TO/skftool.bash-completion
set -uo pipefail

skftool="${1:?usage: skftool_docs_test.sh SKFTOOL MANPAGE COMPLETION}"
manpage="${2:?}"
completion="${3:?}"
passed=0
failed=0
check() { # check DESCRIPTION COMMAND...: passes when the command succeeds
  local description="$1"
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok    $description"
  else
    failed=$((failed + 1)); echo "FAIL  $description"
  fi
}

warnings="$(man --warnings -l "$manpage" 2>&1 >/dev/null)"
check "man --warnings renders the page without a warning" test -z "$warnings"
[[ -n "$warnings" ]] && printf '%s\n' "$warnings" | head -20
rendered="$(MANWIDTH=100 man -l "$manpage" 2>/dev/null | tr -s ' \n' '  ')"
check "the page has the exit codes" \
  grep -Eq 'EXIT STATUS 0 success; 1 the key.* 2 usage.* 3 environment.* 4 a verification' <<<"$rendered"
for command in list info devauth app pin file container cert sm2 rsa random digest sm4 mac hmac; do
  grep -q "skftool $command" <<<"$rendered" || { check "the page lists $command" false; }
done
check "the page matches what the tool generates now" cmp -s "$manpage" <("$skftool" --generate-man)

# complete WORDS...: what bash completion offers for the last word (may be empty).
complete_words() {
  (
    # shellcheck disable=SC1090
    source "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _skftool
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
  )
}
check "completion offers the verbs of 'skftool sm2 '" \
  test "$(complete_words skftool sm2 '')" == "agree decrypt encrypt gen import-envelope pubkey sign verify "
check "completion offers the verbs of 'skftool --virtual rsa '" \
  test "$(complete_words skftool --virtual rsa '')" == "gen import pubkey sign verify "
check "completion offers the commands" grep -q 'container .*sm2' <<<"$(complete_words skftool '')"
check "completion offers a verb's options" grep -q -- '--container' <<<"$(complete_words skftool sm2 sign --c)"
check "completion offers the formats" test "$(complete_words skftool sm2 sign --format '')" == "der hex pem raw "
check "skftool --version" grep -Eq '^skftool [0-9]+\.[0-9]+\.[0-9]+$' <<<"$("$skftool" --version)"

echo "$passed passed, $failed failed"
((failed == 0))
