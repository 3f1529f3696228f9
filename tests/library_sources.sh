#!/usr/bin/env bash
# Checks on the library's sources that no test through the API can make:
#  1. every header of the library compiles on its own;
#  2. every exported function runs its whole body inside the C boundary's guard
#     (Boundary or ChannelBoundary), and every exported name has such a definition;
#  3. no class or struct is defined in two of the library's headers (two
#     different definitions of one name would break the one-definition rule).
# Usage: library_sources.sh SOURCE_DIR CXX
set -euo pipefail
root=$1
cxx=$2
cd "$root"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

shopt -s nullglob
headers=$(echo include/TolvexSKF.h channel/*.h channel/*/*.h skf/*/*.h)
for header in $headers; do
  for backend in "" -DTOLVEX_CHANNEL_IOKIT; do
    "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I. -Iinclude $backend \
      -DOPENSSL_API_COMPAT=0x10101000L -DOPENSSL_SUPPRESS_DEPRECATED -x c++ "$header" ||
      fail "$header does not compile on its own ${backend}"
  done
done
echo "headers compiled alone: $(echo "$headers" | wc -w)"

# name<TAB>guarded for every definition of an exported name.
definitions=$(perl -0777 -ne '
  while (/^(?:ULONG|int)\s+((?:SKF_|TolvexSKF_)\w+|Tolvex::\w+)\s*\([^;{]*?\)\s*noexcept\s*\{\s*(return\s+(?:Channel)?Boundary\(\[&\])?/mg) {
    print "$1\t", ($2 ? "guarded" : "unguarded"), "\n";
  }' channel/*.cpp channel/*/*.cpp skf/*/*.cpp)
while IFS=$'\t' read -r name state; do
  [[ $state == guarded ]] || fail "$name does not run inside the boundary guard"
done <<<"$definitions"
expected=$(grep -v '^#' "$root/tests/exported_symbols.txt" | sed 's/(.*//' | sort -u)
defined=$(cut -f1 <<<"$definitions" | sort -u)
missing=$(comm -23 <(echo "$expected") <(echo "$defined"))
[[ -z $missing ]] || fail "exported names without a guarded definition: $missing"
echo "exported functions inside the guard: $(echo "$defined" | wc -l)"

duplicates=$(perl -ne 'print "$1\n" if /^(?:class|struct)\s+(\w+)\b[^;]*\{/' $headers | sort | uniq -d)
[[ -z $duplicates ]] || fail "defined in more than one header: $duplicates"

exit $failed
