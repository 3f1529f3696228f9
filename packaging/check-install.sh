#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as a user would:
# the installed files and links, the reference (HTML and man pages) and the
# example programs (tests/examples_test.sh builds and runs those), a C program
# built with pkg-config, a C++
# program built with find_package(TolvexSKF), and the installed skftool on a
# virtual key through the installed virtual bus.
#
#   packaging/check-install.sh BUILD_DIR [--no-run]
#
# --no-run builds the two programs without running them (a sanitizer build's
# library only runs in a program that loads the sanitizer runtime first).
set -uo pipefail

build_dir="${1:?usage: check-install.sh BUILD_DIR [--no-run]}"
run_programs=1
[[ "${2:-}" == "--no-run" ]] && run_programs=0
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
prefix="$work_dir/prefix"
# shellcheck source=../tests/support/check.sh
source "$source_dir/../tests/support/check.sh"

links_to() { [[ -L "$1" && "$(readlink "$1")" == "$2" ]]; }

udev_rules_are_exactly_the_keys() {
  diff <(grep -v '^#' "$1" | grep -v '^$') - <<'EOF'
SUBSYSTEM=="usb", ATTR{idVendor}=="3689", ATTR{idProduct}=="8762", TAG+="uaccess"
SUBSYSTEM=="usb", ATTR{idVendor}=="3689", ATTR{idProduct}=="2020", TAG+="uaccess"
EOF
}

build_with_pkg_config() {
  local flags
  flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs TolvexSKF)" || return 1
  # shellcheck disable=SC2086  # the flags are a list of words
  cc -std=c99 -Wall -Wextra -Werror "$source_dir/consumer/consumer.c" $flags -o "$work_dir/c-consumer"
}

build_with_find_package() {
  cmake -S "$source_dir/consumer" -B "$work_dir/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work_dir/cmake-consumer"
}

installed_man_page_renders() {
  local page
  page="$(MANWIDTH=100 man -M "$prefix/share/man" 3 SKF_ECCSignData 2>&1)" || return 1
  grep -q 'Exchanges with the key' <<<"$page" && grep -q 'SKF_ECCSignData' <<<"$page"
}

installed_skftool_lists_a_virtual_key() {
  # The build tree is still there and skftool would prefer it: name the installed files.
  local listed
  listed="$(TOLVEX_VBUS="$libdir/tolvex/libusb-1.0.so.0" \
    "$prefix/bin/skftool" --virtual="$work_dir/vkey.json" --lib "$libdir/libTolvexSKF.so.1" list)" || return 1
  echo "$listed"
  grep -Eq '^/dev/bus/usb/[0-9]{3}/[0-9]{3} 3689-8762$' <<<"$listed"
}

check "cmake --install into a fresh prefix" cmake --install "$build_dir" --prefix "$prefix"
library="$(find "$prefix" -name 'libTolvexSKF.so.1' | head -n 1)"
libdir="$(dirname "${library:-$prefix/lib/none}")"

check "library with its soname link" links_to "$libdir/libTolvexSKF.so.1" "$(basename "$(readlink -f "$library")")"
check "linker name link" links_to "$libdir/libTolvexSKF.so" libTolvexSKF.so.1
check "header" test -f "$prefix/include/TolvexSKF.h"
check "pkg-config file" test -f "$libdir/pkgconfig/TolvexSKF.pc"
check "CMake package config and version file" test -f "$libdir/cmake/TolvexSKF/TolvexSKFConfig.cmake" -a \
  -f "$libdir/cmake/TolvexSKF/TolvexSKFConfigVersion.cmake"
check "udev rule grants exactly the two key models" udev_rules_are_exactly_the_keys \
  "$prefix/lib/udev/rules.d/70-tolvex-skf.rules"
check "skftool" test -x "$prefix/bin/skftool"
check "skftool's man page" test -f "$prefix/share/man/man1/skftool.1"
check "skftool's bash completion" test -f "$prefix/share/bash-completion/completions/skftool"
check "virtual bus outside the loader's search path" test -f "$libdir/tolvex/libusb-1.0.so.0"
check "reference: HTML, and man pages of groups and functions but not of record fields" test \
  -f "$prefix/share/doc/TolvexSKF/html/index.html" -a -f "$prefix/share/man/man3/tolvexskf_sm2.3" \
  -a -f "$prefix/share/man/man3/SKF_ECCSignData.3" -a ! -e "$prefix/share/man/man3/r.3"
check "man 3 SKF_ECCSignData from the installed tree" installed_man_page_renders
check "example programs" test -f "$prefix/share/doc/TolvexSKF/examples/sign_file.c" -a \
  -f "$prefix/share/doc/TolvexSKF/examples/example_common.h"
check "a C program builds with pkg-config" build_with_pkg_config
check "a C++ program builds with find_package(TolvexSKF)" build_with_find_package
if ((run_programs)); then
  check "the pkg-config program runs" env LD_LIBRARY_PATH="$libdir" "$work_dir/c-consumer"
  check "the find_package program runs" "$work_dir/cmake-consumer/consumer"
fi
check "installed skftool lists a virtual key" installed_skftool_lists_a_virtual_key

finish
