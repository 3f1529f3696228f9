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
check "completion offers the formats" test "$(complete_words skftool sm2 sign --format '')" == "der hex raw "
check "skftool --version" grep -Eq '^skftool [0-9]+\.[0-9]+\.[0-9]+$' <<<"$("$skftool" --version)"

# ---- one declaration per option: --help, the man page, the completion and the parser agree ----
# The commands come from `skftool --help`, a noun's verbs from its --help. For every
# command and verb: the options its --help lists are exactly those its man page
# entry lists and those completion offers; each of them is accepted by the parser,
# and every option of its siblings (the verbs of its noun, the commands of its
# group) that it does not declare is refused as unknown.
# --lib /nonexistent: nothing of this reaches a library or a key.
declare -A help_text=()  # PATH -> its --help, asked once
help_of() {
  [[ -n "${help_text[$*]:-}" ]] || help_text[$*]="$("$skftool" "$@" --help)"
}
help_options() { # the options in the option list of `skftool PATH --help` (help_of PATH first)
  printf '%s\n' "${help_text[$*]}" | awk '/^Options and arguments:$/ { inside = 1; next } inside && /^$/ { exit }
    inside && /^  [^ ]/ { sub(/^  /, ""); sub(/  .*/, ""); print }' | grep -oE -- '--[a-z0-9-]+' | sort -u
}
flag_options() { # the options of PATH that take no value: their label is the option alone
  printf '%s\n' "${help_text[$*]}" | awk '/^Options and arguments:$/ { inside = 1; next } inside && /^$/ { exit }
    inside && /^  --[a-z0-9-]+( |$)/ { sub(/^  /, ""); sub(/  .*/, ""); if ($0 !~ / /) print }' | sort -u
}
man_options() { # the options listed under the man page's entry for PATH
  sed 's/\\-/-/g' "$manpage" | awk -v path="$*" '
    /^\.B skftool / { line = substr($0, 12); inside = (line == path || index(line, path " ") == 1); next }
    /^\.(SH|SS)/ { inside = 0 }
    inside && /^\.B / { print }' | grep -oE -- '--[a-z0-9-]+' | sort -u
}
completion_options() { # what completion offers for "skftool PATH --", less the options of every command
  complete_words skftool "$@" -- | tr ' ' '\n' | grep -E '^--' | grep -vxE -- '--(help|quiet|verbose)' | sort -u
}
words() { tr '\n' ' ' | sed 's/ $//'; }

paths=()       # "list", "sm2 sign", ...
declare -A siblings=()        # command or verb -> its siblings: the verbs of its noun, or the commands of its group
declare -A sibling_options=()  # noun or group -> the options of its verbs or commands
listing="$("$skftool" --help | awk '/ commands:$/ { group = $1; inside = 1; next } /^$/ { inside = 0 }
  inside && /^  [a-z]/ { print group " " $1 }')"
commands="$(awk '{ print $2 }' <<<"$listing")"
check "skftool --help lists the commands completion offers" \
  test "$(sort <<<"$commands" | words)" == "$(complete_words skftool '' | sed 's/ $//')"
while read -r group command; do
  verbs="$("$skftool" "$command" --help | awk '/^Verbs:$/ { inside = 1; next } /^$/ { inside = 0 }
    inside && /^  [a-z]/ { print $2 }')"
  if [[ -z "$verbs" ]]; then
    help_of "$command"
    paths+=("$command")
    siblings[$command]="$group"
    sibling_options[$group]+=" $(help_options "$command" | words)"
    continue
  fi
  check "$command: the verbs of its --help are those completion offers" \
    test "$(sort <<<"$verbs" | words)" == "$(complete_words skftool "$command" '' | sed 's/ $//')"
  for verb in $verbs; do
    help_of "$command" "$verb"
    paths+=("$command $verb")
    siblings[$command $verb]="$command"
    sibling_options[$command]+=" $(help_options "$command" "$verb" | words)"
  done
done <<<"$listing"
check "the table has every noun's verbs" test "${#paths[@]}" -ge 40

mismatches=()
for path in "${paths[@]}"; do
  read -r -a words_of_path <<<"$path"
  declared="$(help_options "${words_of_path[@]}" | words)"
  [[ "$(man_options "${words_of_path[@]}" | words)" == "$declared" ]] ||
    mismatches+=("$path: the man page lists '$(man_options "${words_of_path[@]}" | words)', --help '$declared'")
  [[ "$(completion_options "${words_of_path[@]}" | words)" == "$declared" ]] ||
    mismatches+=("$path: completion offers '$(completion_options "${words_of_path[@]}" | words)', --help '$declared'")
  # All declared options at once: the parser reads every option before it checks
  # values and counts, so an undeclared one would be the error.
  flags=" $(flag_options "${words_of_path[@]}" | words) "
  given=()
  for option in $declared; do
    given+=("$option")
    [[ "$flags" == *" $option "* ]] || given+=(x)
  done
  err="$("$skftool" --lib /nonexistent "${words_of_path[@]}" "${given[@]}" 2>&1 >/dev/null)"
  status=$?
  if [[ $status != [23] || "$err" == *"unknown option"* || "$err" == *"takes no value"* ]]; then
    mismatches+=("$path: its declared options are not all accepted (exit $status): $err")
  fi
  for option in $(tr ' ' '\n' <<<"--bogus ${sibling_options[${siblings[$path]}]}" | sort -u); do
    [[ " $declared " == *" $option "* ]] && continue
    err="$("$skftool" --lib /nonexistent "${words_of_path[@]}" "$option" x 2>&1 >/dev/null)"
    status=$?
    if [[ $status != 2 || "$err" != *"$path: unknown option $option "* ]]; then
      mismatches+=("$path: the undeclared $option is not refused as unknown (exit $status): $err")
    fi
  done
done
check "every command's --help, man page entry, completion and parser agree on its options (${#paths[@]} commands)" \
  test "${#mismatches[@]}" == 0
((${#mismatches[@]})) && printf '      %s\n' "${mismatches[@]}" | head -20

# Every option of a command lists its kind: a value outside an integer's range or
# an enum's choices is refused by the parser, naming the value and the range.
declaration_cases=(
  "2|the container must be 0 to 2 (or Container0 to Container2), not \"7\"|sm2 pubkey --app A --container 7"
  "2|the byte count must be a number from 1 to 1048576, not \"2000000\"|random 2000000"
  "2|--format must be der, raw or hex, not \"pem\"|sm2 sign --app A --container 0 --format pem -"
  "2|--hash must be sha256 or sm3, not \"md5\"|rsa verify --pubkey p --signature s --hash md5 -"
  "2|--offset must be a number from 0 to 1024, not \"1025\"|file put --app A f --offset 1025 -"
  "2|the PIN type must be admin or user, not \"root\"|pin verify --app A root --pin 1"
  "2|--id must have 1 to 32 characters, not 33|sm2 agree --app A --container 0 --peer-container 1 --id $(printf 'i%.0s' {1..33})"
  "2|--in is given more than once|digest --in a --in b"
  "2|a file given as an option is not given again as an argument|digest --in a b"
  "2|--app NAME and --container N are required|sm2 sign -"
  "2|list: --json takes no value|list --json=1"
  "2|--virtual needs a file name|--virtual= list"
)
for case in "${declaration_cases[@]}"; do
  IFS='|' read -r want fragment command_line <<<"$case"
  read -r -a arguments <<<"$command_line"
  err="$("$skftool" --lib /nonexistent "${arguments[@]}" 2>&1 >/dev/null)"
  status=$?
  check "$command_line: exit $want, '$fragment'" test "$status" == "$want" -a "${err/"$fragment"/}" != "$err"
done

echo "$passed passed, $failed failed"
((failed == 0))
