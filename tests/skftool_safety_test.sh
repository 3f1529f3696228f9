#!/usr/bin/env bash
# skftool refuses before it destroys, and says what happened: one row per fault
# found in earlier versions of the tool. Each row runs one command on a virtual
# key and checks its exit code, a fragment of its message and the key's state
# afterwards: "same" (the state file is byte-identical: the tool refused before
# the key changed), "changed", or a command whose output must match.
#
#   tests/skftool_safety_test.sh PATH/TO/skftool
set -uo pipefail

skftool="${1:?usage: skftool_safety_test.sh PATH/TO/skftool}"
unset TOLVEX_VBUS TOLVEX_VKEY_STATE
work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
state="$work/vkey.json"
passed=0
failed=0

sk() { "$skftool" --virtual="$state" "$@"; }
digest() { sha256sum <"$state"; }

# row ID EXIT FRAGMENT AFTER [skftool arguments] [<<< standard input via $stdin]
# FRAGMENT is an extended regex over standard error, or over standard output for
# exit 0. AFTER: same | changed | any | "check:ARGS=REGEX" (runs skftool ARGS, matches its output).
stdin=""
row() {
  local id="$1" want="$2" fragment="$3" after="$4"
  shift 4
  local before out err status verdict=""
  before="$(digest)"
  sk "$@" <<<"$stdin" >"$work/out" 2>"$work/err"
  status=$?
  out="$(<"$work/out")"
  err="$(<"$work/err")"
  [[ $status == "$want" ]] || verdict+="exit $status (want $want); "
  local text="$err"
  [[ $want == 0 ]] && text="$out"
  [[ "$text" =~ $fragment ]] || verdict+="message does not match /$fragment/; "
  case "$after" in
    same) [[ "$(digest)" == "$before" ]] || verdict+="the key changed; " ;;
    changed) [[ "$(digest)" != "$before" ]] || verdict+="the key did not change; " ;;
    any) ;;
    check:*)
      local spec="${after#check:}" check_out
      read -r -a check_args <<<"${spec%%=*}"
      check_out="$(sk "${check_args[@]}" 2>&1)"
      [[ "$check_out" =~ ${spec#*=} ]] || verdict+="afterwards '${spec%%=*}' gave: $check_out; "
      ;;
  esac
  if [[ -z "$verdict" ]]; then
    passed=$((passed + 1))
    echo "ok    $id: skftool $*"
  else
    failed=$((failed + 1))
    echo "FAIL  $id: skftool $*"
    printf '      %s\n      stdout: %s\n      stderr: %s\n' "$verdict" "$out" "$err"
  fi
  stdin=""
}

# ---- a key with an application, an SM2 container with a certificate, an RSA container, a file ----
factory_key=31323334353637383132333435363738
sk devauth --key "$factory_key" >/dev/null
sk app create Demo --admin-pin admin-1 --user-pin user-1 >/dev/null
sk pin verify --app Demo user --pin user-1 >/dev/null
sk sm2 gen --app Demo --container 0 >/dev/null
sk sm2 pubkey --app Demo --container 0 --format pem --out "$work/c0.pem"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj /CN=ca -days 1 -out "$work/ca.pem" 2>/dev/null
openssl req -new -key "$work/ca.key" -subj /CN=c0 2>/dev/null |
  openssl x509 -req -CA "$work/ca.pem" -CAkey "$work/ca.key" -force_pubkey "$work/c0.pem" -days 1 -set_serial 5 \
    -out "$work/c0.crt" 2>/dev/null
sk cert import --app Demo --container 0 "$work/c0.crt" >/dev/null
sk rsa gen --app Demo --container 1 --out "$work/c1.pem"
sk file create --app Demo notes 300 >/dev/null
head -c 300 /dev/urandom >"$work/300.bin"
head -c 400 /dev/urandom >"$work/400.bin"
sk file put --app Demo notes "$work/300.bin" >/dev/null
sk pin verify --app Demo user --pin user-1 >/dev/null
if [[ "$(sk container ls --app Demo | tr '\n' ' ')" != "Container0 Container1 " ]]; then
  echo "FAIL  the fixture could not be built"
  exit 1
fi

# Inputs cert import must refuse.
openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=other -days 1 -out "$work/other.pem" 2>/dev/null
cat "$work/c0.crt" "$work/ca.pem" >"$work/chain.pem"
{ cat "$work/c0.crt"; echo "trailing text"; } >"$work/trailing.pem"
printf '\x30\x03\x02\x01\x00' >"$work/blob.der"
openssl pkey -pubin -in "$work/c0.pem" -outform DER -out "$work/pubkey.der"
mkdir "$work/a-directory"

# ---- the table ----
# H1: the tries left are read after the key answered (6 tries, one used).
row H1 1 'SAR_PIN_INCORRECT .*; 5 tries left$' 'check:pin info --app Demo user=5 of 6 tries left' \
  sm2 sign --app Demo --container 0 --pin wrong-pin "$work/300.bin" --out "$work/sig"
sk pin verify --app Demo user --pin user-1 >/dev/null
# H2: the output file is checked before the key replaces a pair.
row H2 2 'cannot write /nonexistent/x.pem: No such file or directory' same \
  rsa gen --app Demo --container 1 --force --out /nonexistent/x.pem
row H2 2 'cannot write .*/a-directory: Is a directory' same \
  rsa gen --app Demo --container 2 --out "$work/a-directory"
# Outputs: a device is written as it is, a link's target is replaced, the link stays.
row H2 0 '' any random 4 --out /dev/null
[[ -c /dev/null ]] && { passed=$((passed + 1)); echo "ok    H2: /dev/null is still a device"; } ||
  { failed=$((failed + 1)); echo "FAIL  H2: /dev/null was replaced"; }
printf 'old\n' >"$work/target.txt"
ln -s "$work/target.txt" "$work/link.txt"
row H2 0 '' any random 4 --out "$work/link.txt"
if [[ -L "$work/link.txt" && $(wc -c <"$work/target.txt") == 9 ]]; then
  passed=$((passed + 1)); echo "ok    H2: --out through a link writes its target"
else
  failed=$((failed + 1)); echo "FAIL  H2: --out through a link writes its target"
fi
# M1: exactly one certificate, carrying the container's key.
row M1 2 'holds more than one certificate' same cert import --app Demo --container 0 "$work/chain.pem"
row M1 2 'is not one X.509 certificate' same cert import --app Demo --container 0 "$work/blob.der"
row M1 2 'text after it' same cert import --app Demo --container 0 "$work/trailing.pem"
row M1 2 'is not one X.509 certificate' same cert import --app Demo --container 0 "$work/pubkey.der"
row M1 2 'holds an SM2 key, but .* carries another kind of key' same \
  cert import --app Demo --container 0 "$work/other.pem"
row M1 2 'has no encryption key pair' same cert import --app Demo --container 0 --enc "$work/c0.crt"
row M1 0 '' 'check:cert info --app Demo --container 0=Subject: +CN=c0' cert export --app Demo --container 0 --out "$work/e.pem"
# M2: data larger than the file is refused before anything is written.
row M2 2 '400 bytes at offset 0 do not fit notes, a file of 300 bytes; nothing was written' same \
  file put --app Demo notes "$work/400.bin"
row M2 2 'do not fit' same file put --app Demo notes "$work/300.bin" --offset 1
# M4: key statuses in words, with the next step.
row M4 1 '0x0A00D113 TOLVEX_SAR_KEY_STATUS_113 \(the device is not authenticated or the device-authentication key is wrong; authenticate with skftool devauth\)' any \
  devauth --key 00112233445566778899aabbccddeeff
row M4 1 '0x0A00D110 TOLVEX_SAR_KEY_STATUS_110 \(no such object.*\); here: no such file' same file info --app Demo nothing
sk devauth --key "$factory_key" >/dev/null
row M4 1 'here: the application exists already' same app create Demo --admin-pin a --user-pin u
row M4 1 'SAR_APPLICATION_NOT_EXISTS \(no such application; skftool app list shows them' same pin info --app demo
# M5: a key typed at the prompt is never printed back.
stdin="zz-secret-typed-key-zz"
row M5 2 '^skftool: not hexadecimal: character 1 is no hexadecimal digit' same devauth
if grep -q 'secret-typed' "$work/err"; then
  failed=$((failed + 1)); echo "FAIL  M5: the typed key was printed"
else
  passed=$((passed + 1)); echo "ok    M5: the typed key is not in the message"
fi
# M6: a container holding a key or a certificate is replaced only with --force,
# which takes the stale certificate along.
row M6 2 'Container0 already holds a key and a certificate; .* Give --force' same sm2 gen --app Demo --container 0
row M6 2 'Container1 already holds a key; .* Give --force' same rsa gen --app Demo --container 1 --out "$work/new.pem"
row M6 0 '^x: [0-9a-f]{64}' 'check:cert export --app Demo --container 0=SKF_ExportCertificate failed' \
  sm2 gen --app Demo --container 0 --force
# L1: unreadable input names the system's reason; every command exits 2 for it.
row L1 2 'cert import: cannot read .*/a-directory: Is a directory' same cert import --app Demo --container 0 "$work/a-directory"
row L1 2 'digest: cannot read .*/a-directory: Is a directory' same digest "$work/a-directory"
row L1 2 'file put: cannot read /nonexistent: No such file or directory' same file put --app Demo notes /nonexistent
row L1 2 'sm2 verify: cannot read /nonexistent: No such file or directory' same \
  sm2 verify --pubkey /nonexistent --signature "$work/sig" "$work/300.bin"
# L4: out-of-range values name the value and the range.
row L4 2 '--admin-retries must be a number from 1 to 6, not "7"' same \
  app create Other --admin-pin a --user-pin u --admin-retries 7
row L4 2 'the PIN must have 1 to 15 characters, not 0' same pin verify --app Demo user --pin=
row L4 2 'the PIN must have 1 to 15 characters, not 17' same pin verify --app Demo user --pin 12345678901234567
row L4 2 'the application name must have 1 to 31 characters, not 40' same \
  app create "$(printf 'n%.0s' {1..40})" --admin-pin a --user-pin u
row L4 2 'the byte count must be a number from 1 to 1048576, not "0"' same random 0
row L4 2 'SIZE must be a number from 1 to 1024, not "0"' same file create --app Demo empty 0
# L5-L7: one convention: nouns and verbs, --opt=value, --, unknown options.
row L5 0 'sm2 gen --app NAME --container N' same sm2 gen --help
row L6 2 'unknown command gen' same gen ecc
row L6 2 'sm2: unknown verb "ecc"; expected one of gen, pubkey, sign' same sm2 ecc
# (RsaPublicKeys, the RSA public keys rsa gen keeps, is listed before it.)
row L7 0 'notes$' same file ls --app=Demo
row L7 2 'file ls: unknown option --bogus' same file ls --app Demo --bogus
row L7 2 'label: unknown option -x' same label -x
row L7 0 '' changed label -- -x-
row L7 0 '^$' same -q pin verify --app Demo user --pin user-1
row L7 0 '^User PIN verified$' same pin verify --app Demo user --pin user-1 -v
# L8: --version, machine-readable output.
row L8 0 '^skftool [0-9]+\.[0-9]+\.[0-9]+$' same --version
row L8 0 '"user": \{[^}]*"remainingRetries": 6' same pin info --app Demo --json
row L8 0 '"containers": \[[^]]*"Container1"' same container ls --app Demo --json

# A progress bar on a terminal's standard error (at once with -v), none with -q.
head -c 16384 /dev/urandom >"$work/16k.bin"
bar="$(script -qec "$(printf '%q ' "$skftool" --virtual="$state" -v digest "$work/16k.bin")" /dev/null)"
if [[ "$bar" == *"digest ["*"] 100% 16/16 KiB"* ]]; then
  passed=$((passed + 1)); echo "ok    L8: a progress bar on a terminal"
else
  failed=$((failed + 1)); echo "FAIL  L8: a progress bar on a terminal"; printf '      %q\n' "$bar"
fi
bar="$(script -qec "$(printf '%q ' "$skftool" --virtual="$state" -q digest "$work/16k.bin")" /dev/null)"
if [[ "$bar" != *"digest ["* && "$bar" =~ [0-9a-f]{64} ]]; then
  passed=$((passed + 1)); echo "ok    L8: no progress bar with -q"
else
  failed=$((failed + 1)); echo "FAIL  L8: no progress bar with -q"; printf '      %q\n' "$bar"
fi

# Binary results are not written to a terminal unless a format is asked for.
shown="$(script -qec "$(printf '%q ' "$skftool" --virtual="$state" sm2 sign --app Demo --container 0 --pin user-1 \
  "$work/300.bin"); echo \"exit \$?\"" /dev/null)"
if [[ "$shown" == *"sm2 sign: the result is binary"*"exit 2"* ]]; then
  passed=$((passed + 1)); echo "ok    L7: sm2 sign writes no DER to a terminal"
else
  failed=$((failed + 1)); echo "FAIL  L7: sm2 sign writes no DER to a terminal"; printf '      %q\n' "$shown"
fi
shown="$(script -qec "$(printf '%q ' "$skftool" --virtual="$state" sm2 sign --app Demo --container 0 --pin user-1 \
  --format hex "$work/300.bin")" /dev/null)"
if [[ "$shown" =~ ^[0-9a-f]{128} ]]; then
  passed=$((passed + 1)); echo "ok    L7: sm2 sign --format hex shows r and s on a terminal"
else
  failed=$((failed + 1)); echo "FAIL  L7: sm2 sign --format hex shows r and s on a terminal"; printf '      %q\n' "$shown"
fi

echo "$passed passed, $failed failed"
((failed == 0))
