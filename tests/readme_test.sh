#!/usr/bin/env bash
# The README's command blocks marked "runnable" (```sh runnable), run as written,
# in order, in one shell, on a fresh virtual key in an empty folder, with the built
# skftool first on the PATH. Any failing command fails the test, so the README
# cannot drift from the tool.
#
#   tests/readme_test.sh PATH/TO/skftool [README.md]
set -uo pipefail

skftool="${1:?usage: readme_test.sh PATH/TO/skftool [README.md]}"
readme="${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/README.md}"
unset TOLVEX_VBUS TOLVEX_VKEY_STATE
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$(cd "$(dirname "$skftool")" && pwd)/$(basename "$skftool")" "$work/bin/skftool"

# Each block is echoed before it runs; errexit and pipefail stop at the first failure.
awk '
  /^```sh runnable$/ { inside = 1; block++; printf "echo \"== README block %d\"\n", block; next }
  /^```$/ && inside  { inside = 0; next }
  inside             { print }
' "$readme" >"$work/readme.sh"
blocks="$(grep -c '^== README block' <(grep -o '== README block [0-9]*' "$work/readme.sh"))"
if ((blocks < 4)); then
  echo "FAIL  found only $blocks runnable blocks in $readme"
  exit 1
fi

cd "$work" || exit 1
HOME="$work" PATH="$work/bin:$PATH" bash -euo pipefail -x "$work/readme.sh" >"$work/log" 2>&1
status=$?
if ((status == 0)); then
  echo "ok    the $blocks runnable blocks of the README ran as written"
  exit 0
fi
echo "FAIL  a runnable block of the README failed (exit $status); the end of its log:"
tail -n 25 "$work/log" | sed 's/^/      /'
exit 1
