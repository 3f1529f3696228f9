#!/usr/bin/env bash
# The library exports exactly the SKF, TolvexSKF_ and Tolvex functions listed in
# exported_symbols.txt, has its soname and binds its transport (libusb-1.0, or
# the IOKit stand-in for the macOS build) dynamically.
# Usage: exported_symbols.sh LIBRARY [SONAME TRANSPORT]
set -euo pipefail
lib=$1
soname=${2:-libTolvexSKF.so.1}
transport=${3:-libusb-1.0.so.0}
expected=$(dirname "$0")/exported_symbols.txt
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | c++filt | sort)
if ! diff <(grep -v '^#' "$expected" | sort) <(echo "$actual"); then
  echo "exported symbols differ from $expected (< expected, > actual)"
  exit 1
fi
readelf -d "$lib" | grep SONAME | grep -qF "[$soname]" || { echo "soname is not $soname"; exit 1; }
readelf -d "$lib" | grep NEEDED | grep -qF "[$transport]" || { echo "$transport is not NEEDED"; exit 1; }
readelf -d "$lib" | grep -q 'NEEDED.*\[libcrypto\.so\.3\]' || { echo "libcrypto.so.3 is not NEEDED"; exit 1; }
echo "exported symbols: $(echo "$actual" | wc -l) as expected"
