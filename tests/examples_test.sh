#!/usr/bin/env bash
# The example programs as an integrator gets them: installed with the library
# into a temporary prefix, built from there with pkg-config, and run against a
# virtual key (TOLVEX_VKEY_STATE, and the installed virtual bus first in
# LD_LIBRARY_PATH). A fixture (tests/examples/provision.c, also through the
# installed library) gives the key an application, a key pair and a
# certificate. Signatures are checked with openssl.
#
#   tests/examples_test.sh BUILD_DIR [--no-run]
#
# --no-run builds the programs without running them (a sanitizer build's
# library only runs in a program that loads the sanitizer runtime first).
set -uo pipefail

build_dir="${1:?usage: examples_test.sh BUILD_DIR [--no-run]}"
run_programs=1
[[ "${2:-}" == "--no-run" ]] && run_programs=0
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
unset TOLVEX_VBUS TOLVEX_VKEY_FACTORY_AUTH_KEY

work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
prefix="$work_dir/prefix"
bin="$work_dir/bin"
mkdir -p "$bin" "$work_dir/certs"
user_pin="user-pin-7"
# shellcheck source=support/check.sh
source "$source_dir/tests/support/check.sh"


# run PROGRAM [ARGS...] < input: on the test's virtual key; sets out, err, status.
run() {
  TOLVEX_VKEY_STATE="$work_dir/vkey.json" LD_LIBRARY_PATH="$libdir/tolvex:$libdir" \
    "$bin/$1" "${@:2}" >"$work_dir/out" 2>"$work_dir/err"
  status=$?
  out="$(<"$work_dir/out")"
  err="$(<"$work_dir/err")"
  cat "$work_dir/out" "$work_dir/err" >>"$work_dir/all-output"
  printf 'exit %s\nstdout:\n%s\nstderr:\n%s\n' "$status" "$out" "$err"
}

# expects EXIT STDOUT_REGEX STDERR_REGEX PROGRAM [ARGS...]: extended regexes,
# "\n" a line break; an empty regex is not checked.
expects() {
  local exit_code="$1" stdout_regex="${2//\\n/$'\n'}" stderr_regex="${3//\\n/$'\n'}"
  shift 3
  run "$@"
  [[ "$status" == "$exit_code" ]] && [[ -z "$stdout_regex" || "$out" =~ $stdout_regex ]] &&
    [[ -z "$stderr_regex" || "$err" =~ $stderr_regex ]]
}

# typed_pin_stays_hidden PROGRAM [ARGS...]: the program on a terminal (script's
# pseudo-terminal); the user PIN is typed once the prompt shows. The session
# must show the prompt and the program's output, never the PIN.
typed_pin_stays_hidden() {
  local session="$work_dir/session" command argument
  printf -v command 'TOLVEX_VKEY_STATE=%q LD_LIBRARY_PATH=%q %q' "$work_dir/vkey.json" "$libdir/tolvex:$libdir" "$bin/$1"
  for argument in "${@:2}"; do printf -v command '%s %q' "$command" "$argument"; done
  rm -f "$session" "$work_dir/keyboard"
  mkfifo "$work_dir/keyboard"
  script -q -f -e -c "$command" "$session" <"$work_dir/keyboard" >/dev/null &
  local terminal=$!
  exec 3>"$work_dir/keyboard"
  for _ in $(seq 100); do
    grep -q 'User PIN: ' "$session" 2>/dev/null && break
    sleep 0.1
  done
  (printf '%s\n' "$user_pin" >&3) 2>/dev/null  # a program that ended before its prompt fails below
  exec 3>&-
  wait "$terminal" || return 1
  cat "$session"
  grep -q 'User PIN: ' "$session" && grep -q 'hello from app_file' "$session" && ! grep -q -- "$user_pin" "$session"
}

build_example() {
  local source="$1" flags
  flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs TolvexSKF)" || return 1
  # shellcheck disable=SC2086  # the flags are a list of words
  cc -std=c99 -Wall -Wextra -Werror -pedantic "$source" $flags -o "$bin/$(basename "$source" .c)"
}

build_installed_examples() {
  local examples="$prefix/share/doc/TolvexSKF/examples" source count=0
  for source in "$examples"/*.c; do
    build_example "$source" || return 1
    count=$((count + 1))
  done
  echo "$count examples built"
  ((count == 4))
}

# The quick start of the README's "Using the library from C", as printed there.
build_readme_quick_start() {
  awk '/^## Using the library from C/ { section = 1 }
       section && /^```c$/ { code = 1; next }
       code && /^```$/ { exit }
       code { print }' "$source_dir/README.md" >"$work_dir/quick_start.c"
  [[ -s "$work_dir/quick_start.c" ]] && build_example "$work_dir/quick_start.c"
}

signature_verifies() {
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$work_dir/signer.der" -rawin -digest sm3 \
    -pkeyopt distid:1234567812345678 -in "$1" -sigfile "$work_dir/doc.sig"
}

check "cmake --install into a fresh prefix" cmake --install "$build_dir" --prefix "$prefix"
library="$(find "$prefix" -name 'libTolvexSKF.so.1' | head -n 1)"
libdir="$(dirname "${library:-$prefix/lib/none}")"
check "the four examples are installed and build with pkg-config" build_installed_examples
check "the README's quick start builds with pkg-config" build_readme_quick_start
check "the test fixture builds with pkg-config" build_example "$source_dir/tests/examples/provision.c"

if ((run_programs)); then
  printf 'a document to sign\n' >"$work_dir/doc.txt"
  printf 'a document to sign.\n' >"$work_dir/forged.txt"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout /dev/null \
    -subj /CN=examples -days 1 -outform DER -out "$work_dir/cert.der" 2>/dev/null

  check "list_keys prints the fresh key's DEVINFO" expects 0 \
    '^/dev/bus/usb/[0-9]{3}/[0-9]{3} 3689-8762\n  version +1\.0\n  manufacturer +Tolvex\n.*  serial number +[0-9A-F]{32}\n.*  max ECC buffer +128\n  max buffer +255\n1 key\(s\)$' \
    '^$' list_keys
  check "the README's quick start prints the serial number" expects 0 '^serial number [0-9A-F]{32}$' '^$' quick_start
  check "the fixture provisions the key" expects 0 '^provisioned$' '^$' \
    provision Wallet admin-pin-1 "$user_pin" "$work_dir/cert.der"
  check "app_file creates, writes and reads back a file" expects 0 \
    '^notes \(19 bytes\): hello from app_file\nfiles: notes$' '^$' \
    app_file Wallet notes "hello from app_file" <<<"$user_pin"
  check "app_file reads it in a later process" expects 0 '^notes \(19 bytes\): hello from app_file\n' '' \
    app_file Wallet notes <<<"$user_pin"
  check "app_file on a terminal asks for the PIN without echoing it" typed_pin_stays_hidden app_file Wallet notes
  check "app_file with a wrong PIN reports the code and the tries left" expects 1 '^$' \
    'wrong PIN, 5 tries left\nSKF_VerifyPIN failed: 0x0A000024$' app_file Wallet notes <<<"wrong-pin"
  check "app_file without a PIN" expects 1 '^$' 'no PIN given' app_file Wallet notes </dev/null
  check "sign_file signs with Container0" expects 0 '^signed .*doc\.txt with Container0: .*doc\.sig$' '^$' \
    sign_file Wallet Container0 "$work_dir/doc.txt" "$work_dir/doc.sig" "$work_dir/signer.der" <<<"$user_pin"
  check "openssl pkeyutl -verify accepts the signature (SM3 with Z, SM2)" signature_verifies "$work_dir/doc.txt"
  check "openssl rejects it for another document" eval '! signature_verifies "$work_dir/forged.txt"'
  check "sign_file of an empty container slot" expects 1 '^$' 'SKF_OpenContainer failed: 0x0A00001B$' \
    sign_file Wallet Container1 "$work_dir/doc.txt" "$work_dir/other.sig" <<<"$user_pin"
  check "export_certs lists Container0 and writes its signature certificate" expects 0 \
    '^Container0: ECC\n  sign certificate: [0-9]+ bytes -> .*/Container0-sign\.cer\n  enc certificate: none \(0x0A000001\)$' \
    '^$' export_certs Wallet "$work_dir/certs"
  check "the exported certificate is the imported one" cmp "$work_dir/cert.der" "$work_dir/certs/Container0-sign.cer"
  check "export_certs of a missing application" expects 1 '^$' 'SKF_OpenApplication failed: 0x0A00002E$' \
    export_certs Nobody "$work_dir/certs"
  check "no program ever shows the PIN" eval '! grep -q -- "$user_pin" "$work_dir/all-output"'
fi

finish
