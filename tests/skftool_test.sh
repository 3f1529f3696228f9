#!/usr/bin/env bash
# skftool end to end: the built tool loads the built library and the virtual
# bus by itself and drives a virtual key kept in a temporary state file. Checks
# outputs and exit codes (0 ok, 1 the key or library refused, 2 usage, 3
# environment or a bad state file, 4 a verification that failed, 130 interrupted).
#
#   tests/skftool_test.sh PATH/TO/skftool
set -uo pipefail

skftool="${1:?usage: skftool_test.sh PATH/TO/skftool}"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
unset TOLVEX_VBUS TOLVEX_VKEY_STATE  # the tool's built-in defaults are under test

work_dir="$(mktemp -d)"
background_pid=""
cleanup() {
  [[ -n "$background_pid" ]] && kill "$background_pid" 2>/dev/null
  rm -rf "$work_dir"
}
trap cleanup EXIT
state="$work_dir/vkey.json"
passed=0
failed=0

pass() {
  passed=$((passed + 1))
  echo "ok    $1"
}

fail() {
  failed=$((failed + 1))
  echo "FAIL  $1"
  shift
  for detail in "$@"; do printf '%s\n' "$detail" | sed 's/^/      /'; done
}

# run [skftool arguments]: skftool on the test's virtual key; sets out, err, status.
run() {
  "$skftool" --virtual="$state" "$@" >"$work_dir/out" 2>"$work_dir/err"
  status=$?
  out="$(<"$work_dir/out")"
  err="$(<"$work_dir/err")"
  cat "$work_dir/out" "$work_dir/err" >>"$work_dir/all-output"  # for the check that no PIN is ever shown
}

# matches TEXT REGEX: extended regex over the whole text, "\n" standing for a
# line break; ^ and $ are the start and end of the text, "." matches line breaks.
matches() {
  local regex="${2//\\n/$'\n'}"
  [[ -z "$2" || "$1" =~ $regex ]]
}

# expect DESCRIPTION EXIT STDOUT_REGEX STDERR_REGEX [skftool arguments]
# An empty regex is not checked; '^$' asks for no output at all.
expect() {
  local description="$1" exit_code="$2" stdout_regex="$3" stderr_regex="$4"
  shift 4
  run "$@"
  if [[ "$status" != "$exit_code" ]] || ! matches "$out" "$stdout_regex" || ! matches "$err" "$stderr_regex"; then
    fail "$description" "skftool $* -> exit $status (want $exit_code)" "stdout: $out" "stderr: $err"
  else
    pass "$description"
  fi
}

# A bus with no key, in the virtual bus's state-file format; written under the
# bus's own lock so that a running skftool sees the change between two exchanges.
write_state() { flock "$state.lock" cp "$1" "$state"; }
printf '{"format": 1, "nextAddress": 2, "devices": []}\n' >"$work_dir/no-key.json"

name_regex='/dev/bus/usb/[0-9]{3}/[0-9]{3} 3689-8762'
serial_regex='[0-9A-F]{32}'
echo "skftool: $skftool"

# ---- device commands on a fresh key ----
expect "list shows the one key" 0 "^$name_regex\n?$" '^$' list
key_name="$out"
cp "$state" "$work_dir/one-key.json"

expect "info shows the name, serial number and DEVINFO" 0 \
  "Device name: +$key_name\n.*Serial number: +$serial_regex\n.*Label +Tolvex SKF Device\n.*SerialNumber +$serial_regex\n" '^$' info
serial="$(grep -Eo "^Serial number: +$serial_regex" <<<"$out" | grep -Eo "$serial_regex")"
if grep -Eq "^ +SerialNumber +$serial$" <<<"$out" && grep -Eq '^ +MaxECCBufferSize +128$' <<<"$out" &&
  grep -Eq '^ +MaxBufferSize +255$' <<<"$out" && grep -Eq '^ID version: +[0-9]+$' <<<"$out"; then
  pass "info: DEVINFO serial equals the vendor serial; buffer sizes; ID version"
else
  fail "info: DEVINFO serial equals the vendor serial; buffer sizes; ID version" "$out"
fi

expect "info on the key named by --device" 0 "Device name: +$key_name\n" '^$' --device "$key_name" info
expect "state of the key" 0 '^present\n?$' '^$' state
expect "state of a name no key has" 0 '^absent\n?$' '^$' --device "/dev/bus/usb/001/250 3689-8762" state
expect "info on a name no key has" 1 '^$' \
  'skftool: SKF_ConnectDev failed: 0x0A000023 SAR_DEVICE_REMOVED' --device "/dev/bus/usb/001/250 3689-8762" info

expect "label of 31 characters" 0 '^$' '^$' label "$(printf 'L%.0s' {1..31})"
expect "label" 0 '^$' '^$' label "demo key"
if grep -q 'demo key' "$state"; then pass "the label reached the key"; else fail "the label reached the key"; fi
expect "label of 32 characters is refused" 2 '^$' \
  'skftool: label: the label must have 0 to 31 characters, not 32' label "$(printf 'L%.0s' {1..32})"

expect "transmit of an unknown opcode prints the key's status" 1 '^response: e7ff0{510}\nstatus: +-25$' \
  'SKF_Transmit failed: 0x0A000003 SAR_NOTSUPPORTYETERR' transmit ff00
expect "transmit of a set-label command" 0 '^response: 0000\nstatus: +0$' '^$' transmit 'c0 01 61' --response-length 2
expect "transmit with a response length the channel refuses" 1 '^$' \
  'SKF_Transmit failed: 0x0A000010 SAR_INDATALENERR' transmit ff00 --response-length=1

# ---- applications, PINs, device authentication, files, personalization ----
factory_key=31323334353637383132333435363738   # the virtual key's factory setting, "1234567812345678"
expect "app list on a fresh key prints nothing" 0 '^$' '^$' app list
expect "app create needs device authentication" 1 '^$' \
  'SKF_CreateApplication failed: 0x0A00D113 .*skftool devauth' app create Demo --admin-pin admin-1 --user-pin user-1
expect "devauth with a wrong key" 1 '^$' 'SKF_DevAuth failed: 0x0A00D113' devauth --key 00112233445566778899aabbccddeeff
expect "devauth with a key of 15 bytes" 2 '^$' 'must be 16 bytes' devauth --key 001122334455667788990011223344
expect "devauth with the factory key" 0 '^device authenticated$' '^$' devauth --key "$factory_key"
expect "app create" 0 '^application Demo created$' '^$' \
  app create Demo --admin-pin admin-1 --user-pin user-1 --user-retries 3
expect "app create of an existing name" 1 '^$' 'SKF_CreateApplication failed: 0x0A00D111' \
  app create Demo --admin-pin admin-1 --user-pin user-1
expect "app create with 7 retries" 2 '^$' 'app create: --admin-retries must be a number from 1 to 6, not "7"' \
  app create Other --admin-pin a --user-pin u --admin-retries 7
expect "app list" 0 '^Demo$' '^$' app list
expect "app open shows the PINs" 0 \
  '^Application: +Demo\nAdministrator PIN: 6 of 6 tries left, default PIN\nUser PIN: +3 of 3 tries left, default PIN$' '^$' \
  app open Demo
expect "app open of a name that differs in case" 1 '^$' 'SKF_OpenApplication failed: 0x0A00002E SAR_APPLICATION_NOT_EXISTS' \
  app open demo
expect "a wrong user PIN" 1 '^$' 'SKF_VerifyPIN failed: 0x0A000024 SAR_PIN_INCORRECT .*; 2 tries left$' \
  pin verify --app Demo user --pin wrong-1
expect "pin info after it" 0 '^User PIN: +2 of 3 tries left, default PIN$' '^$' pin info --app Demo user
expect "a file needs a login to be made" 1 '^$' 'SKF_CreateFile failed: 0x0A00002D SAR_USER_NOT_LOGGED_IN' \
  file create --app Demo notes 300
"$skftool" --virtual="$state" pin verify --app Demo user <<<"user-1" >"$work_dir/out" 2>"$work_dir/err"
status=$?
[[ $status == 0 && "$(<"$work_dir/out")" == "User PIN verified" ]] &&
  pass "pin verify reads the PIN from standard input" ||
  fail "pin verify reads the PIN from standard input" "exit $status" "$(<"$work_dir/out")" "$(<"$work_dir/err")"
"$skftool" --virtual="$state" pin verify --app Demo user </dev/null >"$work_dir/out" 2>"$work_dir/err"
[[ $? == 2 ]] && grep -q 'no User PIN given' "$work_dir/err" && pass "pin verify without a PIN" ||
  fail "pin verify without a PIN" "$(<"$work_dir/err")"

expect "file create" 0 '^file notes created \(300 bytes\)$' '^$' file create --app Demo notes 300 --read user --write admin
expect "file create of 1025 bytes" 2 '^$' 'SIZE must be a number from 1 to 1024' file create --app Demo big 1025
head -c 300 /dev/urandom >"$work_dir/notes.in"
expect "file put without the write right" 1 '^$' 'SKF_WriteFile failed: 0x0A00002D SAR_USER_NOT_LOGGED_IN' \
  file put --app Demo notes "$work_dir/notes.in"
expect "pin verify admin" 0 '^Administrator PIN verified$' '^$' pin verify --app Demo admin --pin admin-1
expect "file put" 0 '^300 bytes written to notes at offset 0$' '^$' file put --app Demo notes "$work_dir/notes.in"
expect "file put --in" 0 '^300 bytes written to notes at offset 0$' '^$' file put --app Demo notes --in "$work_dir/notes.in"
expect "file get without the read right" 1 '^$' 'SKF_ReadFile failed: 0x0A00002D' file get --app Demo notes "$work_dir/notes.out"
expect "pin verify user" 0 '^User PIN verified$' '^$' pin verify --app Demo user --pin user-1
expect "file get" 0 '^$' '^$' file get --app Demo notes "$work_dir/notes.out"
cmp -s "$work_dir/notes.in" "$work_dir/notes.out" && pass "file get gives back what file put wrote" ||
  fail "file get gives back what file put wrote"
expect "file get --out" 0 '^$' '^$' file get --app Demo notes --out "$work_dir/notes.out2"
cmp -s "$work_dir/notes.in" "$work_dir/notes.out2" && pass "file get --out gives back what file put --in wrote" ||
  fail "file get --out gives back what file put --in wrote"
expect "file get as a hex dump" 0 '^00000000  ([0-9a-f]{2} ){4} +\|.{4}\|$' '^$' file get --app Demo notes --offset 296
expect "file info" 0 '^Name: +notes\nSize: +300\nRead rights: +user\nWrite rights: +admin$' '^$' file info --app Demo notes
expect "file ls" 0 '^notes$' '^$' file ls --app Demo
expect "file get beyond the end" 1 '^$' 'SKF_ReadFile failed: 0x0A00D114' file get --app Demo notes --offset 290 --size 20
expect "file rm needs the write right" 1 '^$' 'SKF_DeleteFile failed: 0x0A00002D' file rm --app Demo notes
expect "pin change" 0 '^User PIN changed$' '^$' pin change --app Demo user --old-pin user-1 --new-pin user-2
expect "pin change with a wrong old PIN" 1 '^$' 'SKF_ChangePIN failed: 0x0A000024 SAR_PIN_INCORRECT .*; 2 tries left$' \
  pin change --app Demo user --old-pin user-1 --new-pin user-3
for guess in 1 2; do run pin verify --app Demo user --pin "bad-$guess"; done
expect "a locked user PIN" 1 '^$' 'SAR_PIN_LOCKED .*; 0 tries left: the PIN is locked now' pin verify --app Demo user --pin user-2
expect "pin unblock" 0 '^user PIN unblocked$' '^$' pin unblock --app Demo --admin-pin admin-1 --new-user-pin user-4
expect "the new user PIN works" 0 '^User PIN verified$' '^$' pin verify --app Demo user --pin user-4
expect "pin clear" 0 '^secure state cleared$' '^$' pin clear --app Demo
all_pins='admin-1|user-1|user-2|user-3|user-4|wrong-1|bad-1|bad-2'
if grep -Eq -- "$all_pins" "$state" "$work_dir/all-output"; then
  fail "no PIN is printed or kept in clear"
else
  pass "no PIN is printed or kept in clear"
fi

expect "app delete of the first slot's application" 1 '^$' 'cannot be deleted' app delete Demo
expect "devauth again" 0 '^device authenticated$' '^$' devauth --key "$factory_key"
expect "app create of a second application" 0 '^application Second created$' '^$' \
  app create Second --admin-pin admin-9 --user-pin user-9
expect "app delete" 0 '^application Second deleted$' '^$' app delete Second
expect "app list after the delete" 0 '^Demo$' '^$' app list

new_key=000102030405060708090a0b0c0d0e0f
expect "devauth-key" 0 '^device-authentication key changed$' '^$' devauth-key --key "$factory_key" --new-key "$new_key"
expect "devauth with the old key" 1 '^$' 'SKF_DevAuth failed: 0x0A00D113' devauth --key "$factory_key"
expect "devauth with the new key" 0 '^device authenticated$' '^$' devauth --key "$new_key"

expect "personalization of a fresh key" 0 '^Personalized: no\nWord: +0\nByte: +0\nData:\n' '^$' personalization
expect "personalize" 0 '^device personalized$' '^$' \
  personalize Issuer Holder Dept Site Batch Serial --block 00112233445566778899aabbccddeeff --word 2024 --byte 7
expect "personalization after it" 0 '^Personalized: yes\nWord: +2024\nByte: +7\nData:\n00000000  49 73 73 75 65 72' '^$' \
  personalization
expect "personalize with text 3 of 16 characters" 1 '^$' 'TolvexSKF_PersonalizeDevice failed: 0x0A000006' \
  personalize a b 0123456789abcdef d e f --block 00112233445566778899aabbccddeeff
expect "unknown subcommand" 2 '^$' 'app: unknown verb "rename"; expected one of list, create, open, delete' app rename Demo
expect "unknown option of a subcommand" 2 '^$' 'pin verify: unknown option --pim' pin verify --app Demo user --pim 1

# ---- containers and certificates ----
# In the application Demo made above; its user PIN is user-4 and nobody is logged in.
user_pin=user-4
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work_dir/rsa.key" -subj /CN=rsa -days 1 \
  -out "$work_dir/rsa.pem" 2>/dev/null
openssl x509 -in "$work_dir/rsa.pem" -outform DER -out "$work_dir/rsa.der"
openssl genpkey -algorithm SM2 -out "$work_dir/sm2.key" 2>/dev/null
openssl req -x509 -key "$work_dir/sm2.key" -sm3 -subj /CN=sm2 -days 1 -out "$work_dir/sm2.pem" 2>/dev/null
printf 'not a certificate\n' >"$work_dir/text.txt"

coordinate='[0-9a-f]{64}'
expect "container ls on an application without keys" 0 '^$' '^$' container ls --app Demo
expect "sm2 gen asks for the PIN the key wants" 0 "^x: $coordinate\ny: $coordinate$" '^$' \
  sm2 gen --container 1 --app Demo <<<"$user_pin"
sign_x="$(sed -n 's/^x: //p' <<<"$out")"
if [[ -n "$sign_x" ]] && grep -qi "$sign_x" "$state"; then
  pass "the printed x is the key's own"
else
  fail "the printed x is the key's own" "$sign_x"
fi
expect "container ls shows the generated container" 0 '^Container1$' '^$' container ls --app Demo
expect "sm2 gen --enc with the login the key holds" 0 "^x: $coordinate\ny: $coordinate$" '^$' \
  sm2 gen --container 1 --enc --app Demo </dev/null
[[ "$(sed -n 's/^x: //p' <<<"$out")" != "$sign_x" ]] && pass "the encryption pair is another pair" ||
  fail "the encryption pair is another pair" "$out"
expect "sm2 gen --enc of a container without keys" 1 '^$' 'SKF_OpenContainer failed: 0x0A00001B SAR_KEYNOTFOUNTERR' \
  sm2 gen --container 2 --enc --app Demo --pin "$user_pin"
expect "a wrong --pin is the key's verdict" 1 '^$' 'SKF_VerifyPIN failed: 0x0A000024 SAR_PIN_INCORRECT .*; [0-9] tries? left' \
  sm2 gen --container 0 --app Demo --pin 1111
expect "pin verify for the commands after it" 0 '^User PIN verified$' '^$' pin verify --app Demo user --pin "$user_pin"

# Certificates for the container's own keys: its public keys, certified by the
# RSA test CA (openssl x509 -force_pubkey).
cert_for() { # cert_for PUBKEY.pem CN OUT.pem: a certificate of PUBKEY issued by the RSA test CA
  openssl req -new -key "$work_dir/rsa.key" -subj "/CN=$2" 2>/dev/null |
    openssl x509 -req -CA "$work_dir/rsa.pem" -CAkey "$work_dir/rsa.key" -force_pubkey "$1" -days 1 \
      -set_serial 7 -out "$3" 2>/dev/null
}
run sm2 pubkey --app Demo --container 1 --format pem --out "$work_dir/c1-sign.pem"
run sm2 pubkey --app Demo --container 1 --enc --format pem --out "$work_dir/c1-enc.pem"
cert_for "$work_dir/c1-sign.pem" c1sign "$work_dir/c1-sign.crt"
cert_for "$work_dir/c1-enc.pem" c1enc "$work_dir/c1-enc.crt"
openssl x509 -in "$work_dir/c1-enc.crt" -outform DER -out "$work_dir/c1-enc.der"
expect "cert import of a PEM certificate" 0 '^signature certificate of Container1 imported \([0-9]+ bytes\)$' '^$' \
  cert import --container 1 "$work_dir/c1-sign.crt" --app Demo
expect "cert export gives it back" 0 '^$' '^$' cert export --container 1 --app Demo --out "$work_dir/out.pem"
cmp -s "$work_dir/out.pem" "$work_dir/c1-sign.crt" && pass "PEM round trip is byte-identical" ||
  fail "PEM round trip is byte-identical"
expect "container type of an SM2 certificate" 0 '^2 \(ECC\)$' '^$' container type Container1 --app Demo
expect "cert import of a DER encryption certificate" 0 '^encryption certificate of Container1 imported' '^$' \
  cert import --container 1 "$work_dir/c1-enc.der" --enc --app Demo
expect "cert export of the DER certificate" 0 '^$' '^$' cert export --container 1 --enc --app Demo --out "$work_dir/out.der"
cmp -s "$work_dir/out.der" "$work_dir/c1-enc.der" && pass "DER round trip is byte-identical" ||
  fail "DER round trip is byte-identical"
expect "cert export --format pem turns DER into PEM" 0 '^-----BEGIN CERTIFICATE-----\n.*\n-----END CERTIFICATE-----$' '^$' \
  cert export --container 1 --enc --format pem --app Demo
if openssl x509 -noout -subject <<<"$out" | grep -q 'CN *= *c1enc'; then
  pass "openssl reads the PEM"
else
  fail "openssl reads the PEM" "$out"
fi
expect "cert export --format der of a PEM-stored certificate" 0 '' '^$' \
  cert export --container 1 --format der --app Demo --out "$work_dir/out2.der"
cmp -s "$work_dir/out2.der" <(openssl x509 -in "$work_dir/c1-sign.crt" -outform DER) &&
  pass "the DER is the certificate's" || fail "the DER is the certificate's"

expect "container delete" 0 '^container Container1 deleted$' '^$' container delete Container1 --app Demo
expect "container ls after the delete" 0 '^$' '^$' container ls --app Demo
expect "container create of a free slot" 0 '^Container2 is free' '^$' container create Container2 --app Demo
expect "container type of a free slot" 1 '^$' 'SKF_OpenContainer failed: 0x0A00001B SAR_KEYNOTFOUNTERR' \
  container type Container2 --app Demo
expect "container create of a bad name" 1 '^$' 'SKF_CreateContainer failed: 0x0A00000D SAR_OBJERR' \
  container create Container3 --app Demo
expect "sm2 gen in container 0" 0 "^x: $coordinate\ny: $coordinate$" '^$' sm2 gen --container 0 --app Demo
expect "cert export without a certificate" 1 '^$' 'SKF_ExportCertificate failed: 0x0A000001 SAR_FAIL' \
  cert export --container 0 --app Demo
expect "container type without a certificate" 1 '^$' 'SKF_GetContainerType failed: 0x0A000001 SAR_FAIL' \
  container type Container0 --app Demo
expect "container ls of an unknown application" 1 '^$' 'SKF_OpenApplication failed: 0x0A00002E' container ls --app NOPE
expect "pin clear" 0 '^secure state cleared$' '^$' pin clear --app Demo
expect "sm2 gen --force without a PIN when the key wants one" 2 '^$' 'sm2 gen: no User PIN given' \
  sm2 gen --container 0 --force --app Demo </dev/null
if grep -q -- "$user_pin" "$work_dir/all-output"; then
  fail "the container commands print no PIN"
else
  pass "the container commands print no PIN"
fi

expect "container without --app" 2 '^$' 'container ls: --app NAME is required' container ls
expect "container with an unknown subcommand" 2 '^$' 'container: unknown verb "rm"; expected one of ls, create, delete, type' \
  container rm Container1 --app Demo
expect "sm2 gen without --container" 2 '^$' 'sm2 gen: --container N is required' sm2 gen --app Demo
expect "sm2 gen with container 3" 2 '^$' 'the container must be 0 to 2' sm2 gen --container 3 --app Demo
expect "cert with --sign and --enc" 2 '^$' 'cert export: --sign or --enc, not both' \
  cert export --container 1 --sign --enc --app Demo
expect "cert export with an unknown option" 2 '^$' 'cert export: unknown option --pin' cert export --container 0 --app Demo --pin x
expect "cert import of a missing file" 2 '^$' 'cannot read /nonexistent: No such file or directory' \
  cert import --container 1 /nonexistent --app Demo
expect "cert import of a text file" 2 '^$' 'is not one X.509 certificate' \
  cert import --container 1 "$work_dir/text.txt" --app Demo

# ---- SM2 ----
# Public keys, ciphertexts, envelopes and signatures cross with the openssl
# command in both directions. Container0 of Demo holds a signature pair from gen
# sm2; nobody is logged in, so the first command that needs the user reads the PIN.
bytes_of() { printf "$(sed 's/ //g; s/../\\x&/g' <<<"$1")"; }  # hexadecimal (blanks ignored) to bytes
hex_field() { # hex_field KEYFILE priv|pub: a field of `openssl pkey -text`, as plain hex
  openssl pkey -in "$1" -text -noout | awk -v f="$2:" '$0 == f {on = 1; next} /^[A-Za-z]/ {on = 0} on' | tr -d ' :\n'
}
openssl pkey -in "$work_dir/sm2.key" -pubout -out "$work_dir/sm2pub.pem"
printf 'a message for the SM2 tests\n' >"$work_dir/message"
printf 'thirty-two bytes of a secret....' >"$work_dir/plain"
head -c 129 /dev/zero >"$work_dir/too-long"

expect "sm2 gen --enc for container 0" 0 "^x: $coordinate\ny: $coordinate$" '^$' \
  sm2 gen --container 0 --enc --app Demo <<<"$user_pin"
enc_x="$(sed -n 's/^x: //p' <<<"$out")"
expect "pubkey --enc prints the encryption pair" 0 "^x: $enc_x\ny: $coordinate$" '^$' sm2 pubkey --enc --app Demo --container 0
expect "pubkey --format pem of the signature pair" 0 '^$' '^$' sm2 pubkey --format pem --app Demo --container 0 --out "$work_dir/sign.pem"
expect "pubkey --format pem of the encryption pair" 0 '^$' '^$' sm2 pubkey --enc --format pem --app Demo --container 0 --out "$work_dir/enc.pem"
if openssl pkey -pubin -in "$work_dir/enc.pem" -text -noout | grep -q 'ASN1 OID: SM2' &&
  openssl pkey -pubin -in "$work_dir/enc.pem" -text -noout | tr -d ' :\n' | grep -qi "04$enc_x"; then
  pass "openssl reads the PEM public key as the SM2 key the key holds"
else
  fail "openssl reads the PEM public key as the SM2 key the key holds" "$(cat "$work_dir/enc.pem")"
fi
expect "pubkey of a free container" 1 '^$' 'SKF_OpenContainer failed: 0x0A00001B SAR_KEYNOTFOUNTERR' \
  sm2 pubkey --app Demo --container 2

expect "encrypt to the container's key" 0 '^$' '^$' sm2 encrypt --pubkey "$work_dir/enc.pem" "$work_dir/plain" --out "$work_dir/ct.der"
expect "decrypt gives the plaintext back" 0 "^$(<"$work_dir/plain")$" '' \
  sm2 decrypt --app Demo --container 0 "$work_dir/ct.der" <<<"$user_pin"
openssl pkeyutl -encrypt -pubin -inkey "$work_dir/enc.pem" -in "$work_dir/plain" -out "$work_dir/ct-openssl.der"
expect "decrypt of what openssl encrypted" 0 "^$(<"$work_dir/plain")$" '' \
  sm2 decrypt --app Demo --container 0 "$work_dir/ct-openssl.der" <<<"$user_pin"
expect "encrypt to an openssl key" 0 '^$' '^$' sm2 encrypt --pubkey "$work_dir/sm2pub.pem" "$work_dir/plain" --out "$work_dir/ct2.der"
if [[ "$(openssl pkeyutl -decrypt -inkey "$work_dir/sm2.key" -in "$work_dir/ct2.der")" == "$(<"$work_dir/plain")" ]]; then
  pass "openssl decrypts what the key encrypted"
else
  fail "openssl decrypts what the key encrypted"
fi
expect "encrypt --raw" 0 '' '^$' sm2 encrypt --format raw --pubkey "$work_dir/sm2pub.pem" "$work_dir/plain" --out "$work_dir/ct.raw"
[[ "$(wc -c <"$work_dir/ct.raw")" == 128 ]] && pass "a raw ciphertext is C1, C3 and C2" ||
  fail "a raw ciphertext is C1, C3 and C2" "$(wc -c <"$work_dir/ct.raw") bytes"
cp "$work_dir/ct.der" "$work_dir/ct-bad.der"
printf '\x00' | dd of="$work_dir/ct-bad.der" bs=1 seek=80 conv=notrunc 2>/dev/null
expect "decrypt of a damaged ciphertext" 1 '^$' 'SKF_ECCDecrypt failed: 0x0A00D115' \
  sm2 decrypt --app Demo --container 0 "$work_dir/ct-bad.der" <<<"$user_pin"
expect "encrypt of more than 128 bytes" 2 '^$' 'takes 1 to 128' sm2 encrypt --pubkey "$work_dir/enc.pem" "$work_dir/too-long"
expect "encrypt to a certificate" 2 '^$' 'holds no public key' sm2 encrypt --pubkey "$work_dir/rsa.pem" "$work_dir/plain"
openssl x509 -in "$work_dir/rsa.pem" -pubkey -noout >"$work_dir/rsapub.pem"
expect "encrypt to an RSA public key" 2 '^$' 'is not an SM2 public key' sm2 encrypt --pubkey "$work_dir/rsapub.pem" "$work_dir/plain"

# An envelope as a CA makes one: a fresh SM2 pair from openssl, its private value
# right-aligned in 64 bytes and SM4-ECB encrypted under a fresh SM4 key, which
# is encrypted to the container's signature key. (od -v: ECB repeats blocks.)
openssl genpkey -algorithm SM2 -out "$work_dir/env.key" 2>/dev/null
openssl pkey -in "$work_dir/env.key" -pubout -out "$work_dir/envpub.pem"
env_d="$(printf '%064s' "$(hex_field "$work_dir/env.key" priv)" | tr ' ' 0)"
env_d="${env_d: -64}"
env_pub="$(hex_field "$work_dir/env.key" pub)"
sm4_key="$(openssl rand -hex 16)"
zeros32="$(printf '0%.0s' {1..64})"
encrypted_d="$(bytes_of "$zeros32$env_d" | openssl enc -sm4-ecb -K "$sm4_key" -nopad | od -An -v -tx1 | tr -d ' \n')"
bytes_of "$sm4_key" >"$work_dir/sm4.key"
run sm2 encrypt --format raw --pubkey "$work_dir/sign.pem" "$work_dir/sm4.key" --out "$work_dir/wrapped.raw"
wrapped="$(od -An -v -tx1 "$work_dir/wrapped.raw" | tr -d ' \n')"
bytes_of "01000000 01040000 00010000 $encrypted_d 00010000 $zeros32${env_pub:2:64} $zeros32${env_pub:66:64} \
$zeros32${wrapped:0:64} $zeros32${wrapped:64:64} ${wrapped:128:64} 10000000 ${wrapped:192:32}" >"$work_dir/envelope.bin"
expect "import-envelope" 0 "^encryption key pair imported into Container0\nx: ${env_pub:2:64}\n" '' \
  sm2 import-envelope --app Demo --container 0 "$work_dir/envelope.bin" <<<"$user_pin"
expect "the imported pair is the container's encryption pair" 0 "^x: ${env_pub:2:64}\ny: ${env_pub:66:64}$" '^$' \
  sm2 pubkey --enc --app Demo --container 0
openssl pkeyutl -encrypt -pubin -inkey "$work_dir/envpub.pem" -in "$work_dir/plain" -out "$work_dir/ct-env.der"
expect "the imported pair decrypts what openssl encrypted to it" 0 "^$(<"$work_dir/plain")$" '' \
  sm2 decrypt --app Demo --container 0 "$work_dir/ct-env.der" <<<"$user_pin"
expect "import-envelope of a file that is no record" 2 '^$' 'an ENVELOPEDKEYBLOB record has 388' \
  sm2 import-envelope --app Demo --container 0 "$work_dir/plain"
cp "$work_dir/envelope.bin" "$work_dir/envelope-other.bin"
printf '\x00\x00\x00\x00' | dd of="$work_dir/envelope-other.bin" bs=1 seek=120 conv=notrunc 2>/dev/null
expect "import-envelope whose private key is not the public key's" 1 '^$' 'SKF_ImportECCKeyPair failed: 0x0A00D115' \
  sm2 import-envelope --app Demo --container 0 "$work_dir/envelope-other.bin" <<<"$user_pin"

# Signatures: SM3 with the signer's Z on the key, checked by openssl, and back.
expect "sign writes a DER signature" 0 '' '' sm2 sign --app Demo --container 0 "$work_dir/message" --out "$work_dir/sig.der" \
  <<<"$user_pin"
if openssl pkeyutl -verify -pubin -inkey "$work_dir/sign.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$work_dir/message" -sigfile "$work_dir/sig.der" >/dev/null; then
  pass "openssl verifies the key's signature with the default identity"
else
  fail "openssl verifies the key's signature with the default identity"
fi
expect "sign --id --raw" 0 '' '' sm2 sign --app Demo --container 0 --id alice@example.org --format raw "$work_dir/message" \
  --out "$work_dir/sig.raw" <<<"$user_pin"
[[ "$(wc -c <"$work_dir/sig.raw")" == 64 ]] && pass "a raw signature is r and s" || fail "a raw signature is r and s"
expect "verify of the key's own raw signature" 0 '^signature valid$' '^$' \
  sm2 verify --pubkey "$work_dir/sign.pem" --id alice@example.org --signature "$work_dir/sig.raw" "$work_dir/message"
expect "verify with another identity" 4 '^$' 'sm2 verify: the signature is NOT valid' \
  sm2 verify --pubkey "$work_dir/sign.pem" --id bob@example.org --signature "$work_dir/sig.raw" "$work_dir/message"
openssl dgst -sm3 -sign "$work_dir/sm2.key" -sigopt distid:1234567812345678 -out "$work_dir/sig-openssl.der" \
  "$work_dir/message"
expect "verify of openssl's signature" 0 '^signature valid$' '^$' \
  sm2 verify --pubkey "$work_dir/sm2pub.pem" --signature "$work_dir/sig-openssl.der" "$work_dir/message"
expect "verify of openssl's signature over another message" 4 '^$' 'NOT valid' \
  sm2 verify --pubkey "$work_dir/sm2pub.pem" --signature "$work_dir/sig-openssl.der" "$work_dir/plain"
expect "verify of a file that is no signature" 2 '^$' 'is neither a DER SM2 signature nor 64 bytes' \
  sm2 verify --pubkey "$work_dir/sm2pub.pem" --signature "$work_dir/message" "$work_dir/message"

# Key agreement between two containers of the key; both need encryption pairs.
expect "sm2 gen in container 2" 0 '' '^$' sm2 gen --container 2 --app Demo <<<"$user_pin"
expect "sm2 gen --enc in container 2" 0 '' '^$' sm2 gen --container 2 --enc --app Demo <<<"$user_pin"
expect "agree between container 0 and container 2" 0 \
  "^initiator: Container0 on $key_name, ID 1234567812345678, encryption key\nx: ${env_pub:2:64}\n.*\nresponder: Container2.*1\. initiator's temporary key.*2\. responder's.*3\. initiator's session key.*\(the block\)\nthe two keys agree on one SM4 session key$" \
  '' sm2 agree --app Demo --container 0 --peer-container 2 --peer-id bob <<<"$user_pin"
expect "agree with a free container" 1 '^$' 'SKF_OpenContainer failed: 0x0A00001B' \
  sm2 agree --app Demo --container 0 --peer-container 1 <<<"$user_pin"

expect "--help lists the SM2 verbs" 0 'SM2 commands:\n +sm2 gen\|pubkey\|sign\|verify\|encrypt\|decrypt\|agree\|import-envelope ' '' --help
expect "sign without --container" 2 '^$' 'sm2 sign: --container N is required' sm2 sign --app Demo "$work_dir/message"
expect "verify of a missing signature file" 2 '^$' 'cannot read /nonexistent' \
  sm2 verify --pubkey "$work_dir/sm2pub.pem" --signature /nonexistent "$work_dir/message"
expect "verify with an unknown option" 2 '^$' 'sm2 verify: unknown option --bogus' sm2 verify --bogus

# ---- random numbers, digests, SM4, MAC and HMAC (checked with the openssl command) ----
# hex_of: the bytes of standard input as lower-case hexadecimal on one line.
hex_of() { od -An -v -tx1 | tr -d ' \n'; }
printf 'abc' >"$work_dir/abc"
head -c 1000 /dev/urandom >"$work_dir/data"
head -c 1008 /dev/urandom >"$work_dir/blocks"
sm4_key=0123456789abcdeffedcba9876543210
iv=00112233445566778899aabbccddeeff
hmac_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

expect "random 16 bytes in hexadecimal" 0 '^[0-9a-f]{32}$' '^$' random 16
expect "random 300 bytes (three calls of at most 128)" 0 '^[0-9a-f]{600}$' '^$' random 300
run random 200 --format raw
[[ $status == 0 && $(wc -c <"$work_dir/out") == 200 ]] && pass "random --format raw writes the bytes" ||
  fail "random --format raw writes the bytes" "exit $status, $(wc -c <"$work_dir/out") bytes"
expect "random 0 is a usage error" 2 '^$' 'the byte count must be a number from 1 to 1048576, not "0"' random 0

expect "digest of abc is the published SM3 vector" 0 \
  '^66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0$' '^$' digest "$work_dir/abc"
expect "digest of a file equals openssl's SM3" 0 "^$(openssl dgst -sm3 -binary "$work_dir/data" | hex_of)$" '^$' \
  digest "$work_dir/data"
run digest <"$work_dir/data"
[[ $status == 0 && "$out" == "$(openssl dgst -sm3 -binary "$work_dir/data" | hex_of)" ]] &&
  pass "digest of standard input" || fail "digest of standard input" "exit $status: $out" "$err"

# With the signer's key the digest is SM3(Z || data): signed as it is, openssl
# verifies the signature over the data and the identity, computing Z itself.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$work_dir/sm2.pem" 2>/dev/null
openssl pkey -in "$work_dir/sm2.pem" -pubout -out "$work_dir/sm2-pub.pem"
"$skftool" --virtual="$state" digest --pubkey "$work_dir/sm2-pub.pem" --id alice@example.org "$work_dir/data" --format raw \
  >"$work_dir/e" 2>"$work_dir/err"
if [[ $(wc -c <"$work_dir/e") == 32 ]] &&
  openssl pkeyutl -sign -inkey "$work_dir/sm2.pem" -in "$work_dir/e" -out "$work_dir/sig" &&
  openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:alice@example.org -pubin \
    -inkey "$work_dir/sm2-pub.pem" -in "$work_dir/data" -sigfile "$work_dir/sig" >/dev/null; then
  pass "digest with --pubkey and --id gives the digest an SM2 signature covers"
else
  fail "digest with --pubkey and --id gives the digest an SM2 signature covers" "$(<"$work_dir/err")"
fi
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -out "$work_dir/p256.pem"
expect "digest with a key of another curve" 2 '^$' 'is not an SM2 public key' \
  digest --pubkey "$work_dir/p256.pem" --id x "$work_dir/abc"
expect "digest with --pubkey but no --id" 2 '^$' 'go together' digest --pubkey "$work_dir/sm2-pub.pem" "$work_dir/abc"
expect "digest with an empty identity" 1 '^$' 'SKF_DigestInit failed: 0x0A000006' \
  digest --pubkey "$work_dir/sm2-pub.pem" --id= "$work_dir/abc"

# An input file is FILE or --in FILE ("-": standard input), the same for every command.
abc_sm3='^66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0$'
for form in "--in $work_dir/abc" "--in=$work_dir/abc" "--in -" "-" "-- $work_dir/abc"; do
  read -r -a in_arguments <<<"$form"
  run digest "${in_arguments[@]}" <"$work_dir/abc"
  matches "$out" "$abc_sm3" && [[ $status == 0 ]] && pass "digest $form" || fail "digest $form" "exit $status: $out" "$err"
done
expect "--in and FILE together" 2 '^$' 'digest: a file given as an option is not given again as an argument' \
  digest --in "$work_dir/abc" "$work_dir/abc"
expect "--in of a file that is not there" 2 '^$' 'digest: cannot read /nonexistent: No such file or directory' \
  digest --in /nonexistent

printf '\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10' >"$work_dir/standard"
expect "sm4 encrypt gives the standard's test vector" 0 '^681edf34d206965e86b3e94f536e4246$' '^$' \
  sm4 encrypt --key $sm4_key "$work_dir/standard"
expect "sm4 cbc encrypt equals openssl's" 0 \
  "^$(openssl enc -sm4-cbc -K $sm4_key -iv $iv -nopad -in "$work_dir/blocks" | hex_of)$" '^$' \
  sm4 encrypt --key $sm4_key --iv $iv "$work_dir/blocks"
"$skftool" --virtual="$state" sm4 encrypt --key $sm4_key --ecb --format raw <"$work_dir/blocks" >"$work_dir/cipher" &&
  "$skftool" --virtual="$state" sm4 decrypt --key $sm4_key --format raw "$work_dir/cipher" >"$work_dir/plain" &&
  cmp -s "$work_dir/plain" "$work_dir/blocks" && cmp -s "$work_dir/cipher" \
    <(openssl enc -sm4-ecb -K $sm4_key -nopad -in "$work_dir/blocks") &&
  pass "sm4 ecb round trip through standard input and --raw" || fail "sm4 ecb round trip through standard input and --raw"
expect "sm4 refuses input that is not whole blocks" 2 '^$' 'not a whole number of 16-byte blocks' \
  sm4 encrypt --key $sm4_key "$work_dir/data"
expect "sm4 refuses a short key" 2 '^$' 'the key must be 16 bytes' sm4 encrypt --key 0011 "$work_dir/standard"
expect "sm4 cbc needs an IV" 2 '^$' 'CBC needs --iv' sm4 decrypt --key $sm4_key --cbc "$work_dir/standard"
expect "sm4 needs a direction" 2 '^$' 'sm4: unknown verb "--key"; expected one of encrypt, decrypt' \
  sm4 --key $sm4_key "$work_dir/standard"

# The CBC-MAC is the last block of SM4-CBC over the data zero-padded to whole blocks.
{ cat "$work_dir/data"; head -c 8 /dev/zero; } >"$work_dir/padded"
expect "mac equals the last block of openssl's SM4-CBC" 0 \
  "^$(openssl enc -sm4-cbc -K $sm4_key -iv $iv -nopad -in "$work_dir/padded" | tail -c 16 | hex_of)$" '^$' \
  mac --key $sm4_key --iv $iv "$work_dir/data"
expect "mac without an IV starts from zero" 0 \
  "^$(openssl enc -sm4-cbc -K $sm4_key -iv 00000000000000000000000000000000 -nopad -in "$work_dir/padded" |
    tail -c 16 | hex_of)$" '^$' mac --key $sm4_key "$work_dir/data"

expect "hmac equals openssl's HMAC-SM3" 0 \
  "^$(openssl mac -digest SM3 -macopt hexkey:$hmac_key -in "$work_dir/data" HMAC | tr 'A-F' 'a-f')$" '^$' \
  hmac --key $hmac_key "$work_dir/data"
expect "hmac of empty input" 0 \
  "^$(openssl mac -digest SM3 -macopt hexkey:$hmac_key -in /dev/null HMAC | tr 'A-F' 'a-f')$" '^$' \
  hmac --key $hmac_key /dev/null
expect "hmac refuses a 16-byte key" 2 '^$' 'the key must be 32 bytes' hmac --key $sm4_key "$work_dir/data"
expect "hmac of a file that is not there" 2 '^$' 'cannot read .*/missing: No such file or directory' hmac --key $hmac_key "$work_dir/missing"

# ---- RSA ----
# In the application Demo, with its user PIN as above. Signatures are checked with
# the openssl command.
printf 'a message for RSA\n' >"$work_dir/message.txt"
printf 'another message\n' >"$work_dir/other.txt"
expect "rsa gen writes the public key as PEM" 0 '^$' '^$' \
  rsa gen --app Demo --container 2 --force --out "$work_dir/rsa-pub.pem" <<<"$user_pin"
if openssl pkey -pubin -in "$work_dir/rsa-pub.pem" -noout -text 2>/dev/null | grep -q 'Public-Key: (2048 bit)'; then
  pass "openssl reads a 2048-bit RSA public key"
else
  fail "openssl reads a 2048-bit RSA public key" "$(cat "$work_dir/rsa-pub.pem")"
fi

expect "rsa sign writes the raw signature" 0 '^$' '^$' \
  rsa sign --app Demo --container 2 --out "$work_dir/rsa.sig" "$work_dir/message.txt" <<<"$user_pin"
if openssl dgst -sha256 -verify "$work_dir/rsa-pub.pem" -signature "$work_dir/rsa.sig" \
  "$work_dir/message.txt" >/dev/null 2>&1; then
  pass "openssl verifies the SHA-256 signature"
else
  fail "openssl verifies the SHA-256 signature"
fi
expect "rsa verify accepts it" 0 '^signature valid$' '^$' \
  rsa verify --pubkey "$work_dir/rsa-pub.pem" --signature "$work_dir/rsa.sig" "$work_dir/message.txt"
expect "rsa verify refuses another message" 4 '^$' 'rsa verify: the signature is NOT valid' \
  rsa verify --pubkey "$work_dir/rsa-pub.pem" --signature "$work_dir/rsa.sig" "$work_dir/other.txt"

expect "rsa sign --hash sm3 prints the signature in hexadecimal" 0 '^[0-9a-f]{512}$' '^$' \
  rsa sign --hash sm3 --format hex --app Demo --container 2 "$work_dir/message.txt" <<<"$user_pin"
printf '%s\n' "$out" >"$work_dir/rsa-sm3.hex"
# OpenSSL's RSA signatures refuse SM3, so its own parser reads the recovered DigestInfo.
sm3="$(openssl dgst -sm3 -r "$work_dir/message.txt" | cut -d' ' -f1)"
recovered="$(bytes_of "$out" | openssl pkeyutl -verifyrecover -pubin -inkey "$work_dir/rsa-pub.pem" 2>/dev/null |
  openssl asn1parse -inform DER 2>/dev/null)"
if grep -q 'OBJECT *:sm3' <<<"$recovered" && grep -qi "OCTET STRING *\[HEX DUMP\]:$sm3" <<<"$recovered"; then
  pass "the SM3 signature holds the DigestInfo of the SM3 hash"
else
  fail "the SM3 signature holds the DigestInfo of the SM3 hash" "$recovered"
fi
expect "rsa verify --hash sm3 of the hexadecimal signature" 0 '^signature valid$' '^$' \
  rsa verify --hash sm3 --pubkey "$work_dir/rsa-pub.pem" --signature "$work_dir/rsa-sm3.hex" "$work_dir/message.txt"

expect "rsa pubkey without a certificate" 1 '^$' 'Container2 has no certificate with an RSA key' \
  rsa pubkey --app Demo --container 2
expect "rsa import of an OpenSSL key" 0 '^RSA-2048 key pair from .* imported into Container2$' '^$' \
  rsa import --app Demo --container 2 --wrapping-key "$work_dir/rsa-pub.pem" "$work_dir/rsa.key" <<<"$user_pin"
openssl x509 -in "$work_dir/rsa.pem" -pubkey -noout >"$work_dir/rsa-cert-pub.pem"
expect "rsa sign with the imported key" 0 '^$' '^$' \
  rsa sign --app Demo --container 2 --out "$work_dir/imported.sig" "$work_dir/message.txt" <<<"$user_pin"
if openssl dgst -sha256 -verify "$work_dir/rsa-cert-pub.pem" -signature "$work_dir/imported.sig" \
  "$work_dir/message.txt" >/dev/null 2>&1; then
  pass "openssl verifies with the imported key's public key"
else
  fail "openssl verifies with the imported key's public key"
fi
expect "cert import for the imported key" 0 '^signature certificate of Container2 imported' '' \
  cert import --container 2 "$work_dir/rsa.pem" --app Demo <<<"$user_pin"
expect "container type of an RSA certificate" 0 '^1 \(RSA\)$' '^$' container type Container2 --app Demo
expect "rsa pubkey --format pem shows the certificate's key" 0 '^-----BEGIN PUBLIC KEY-----\n' '^$' \
  rsa pubkey --format pem --app Demo --container 2
[[ "$out" == "$(<"$work_dir/rsa-cert-pub.pem")" ]] && pass "it is the certificate's key" ||
  fail "it is the certificate's key" "$out"
expect "rsa import over a pair without --force" 2 '^$' 'Container0 already holds a key; give --force' \
  rsa import --app Demo --container 0 "$work_dir/rsa.key" <<<"$user_pin"
expect "rsa import over a pair with --force" 0 'imported into Container0$' '^$' \
  rsa import --app Demo --container 0 --force "$work_dir/rsa.key" <<<"$user_pin"

expect "rsa sign without --container" 2 '^$' 'rsa sign: --container N is required' \
  rsa sign --app Demo "$work_dir/message.txt"
expect "rsa sign with an unknown hash" 2 '^$' '--hash must be sha256 or sm3' \
  rsa sign --hash md5 --app Demo --container 2 "$work_dir/message.txt"
expect "rsa gen with an option it does not take" 2 '^$' 'rsa gen: unknown option --hash' \
  rsa gen --hash sm3 --app Demo --container 2
expect "rsa verify without --pubkey" 2 '^$' 'rsa verify: --pubkey PUB is required' \
  rsa verify --signature "$work_dir/rsa.sig" "$work_dir/message.txt"
expect "rsa import of a public key" 2 '^$' 'not a private key' \
  rsa import --app Demo --container 2 "$work_dir/rsa-pub.pem"
expect "rsa sign with a wrong --pin" 1 '^$' 'SKF_VerifyPIN failed: 0x0A000024 SAR_PIN_INCORRECT' \
  rsa sign --app Demo --container 2 --pin 1111 "$work_dir/message.txt"

# ---- usage errors and loading ----
expect "--help lists every command" 0 \
  'usage: skftool.*list.*info.*state.*label.*wait.*transmit.*devauth.*devauth-key.*app.*pin.*personalize.*personalization.*file.*container.*cert.*sm2 gen\|pubkey\|sign\|verify\|encrypt\|decrypt\|agree.*rsa gen\|pubkey\|sign\|verify\|import.*random.*digest.*sm4.*mac.*hmac.*Exit codes: 0 success; 1 .* 2 usage.* 3 environment.* 4 a verification' \
  '' --help
expect "command help" 0 '^usage: skftool \[GLOBAL OPTIONS\] transmit HEX.*SKF_Transmit' '' transmit --help
expect "unknown option" 2 '^$' 'unknown option --bogus' --bogus list
expect "unknown command" 2 '^$' 'unknown command frobnicate' frobnicate
expect "missing command" 2 '^$' 'no command given'
expect "missing argument" 2 '^$' 'label: expected 1 argument, got 0' label
expect "bad hexadecimal" 2 '^$' 'not hexadecimal' transmit ff0
expect "bad response length" 2 '^$' 'the response length must be a number from 0 to 65536, not "-3"' transmit ff --response-length -3
expect "missing library" 3 '^$' 'cannot load the library /nonexistent' --lib /nonexistent list

TOLVEX_VBUS=/nonexistent/libusb-1.0.so.0 "$skftool" --virtual="$state" list >/dev/null 2>"$work_dir/err"
status=$?
if [[ $status == 3 ]] && grep -q 'cannot load the virtual bus' "$work_dir/err"; then
  pass "missing virtual bus"
else
  fail "missing virtual bus" "exit $status" "$(<"$work_dir/err")"
fi

# A state file the virtual key cannot use: exit 3, one line naming the file and the
# field, and the file left as it was.
bad_state="$work_dir/bad-state.json"
bad_text='{"format": 1, "nextAddress": 2, "devices": [{"vendor": 13961, "product": 34658, "address": 300}]}'
printf '%s' "$bad_text" >"$bad_state"
"$skftool" --virtual="$bad_state" list >"$work_dir/out" 2>"$work_dir/err"
status=$?
if [[ $status == 3 && "$(<"$work_dir/err")" == "skftool: $bad_state: devices[0].address: 300 is outside 2..127" &&
      "$(<"$bad_state")" == "$bad_text" && ! -s "$work_dir/out" ]]; then
  pass "broken state file (exit 3)"
else
  fail "broken state file (exit 3)" "exit $status" "$(<"$work_dir/err")"
fi

# ---- waiting for a key ----
start=$SECONDS
expect "wait returns at once with a key present" 0 "^device: $key_name\nevent: +1 \(inserted\)$" '^$' wait
((SECONDS - start <= 2)) && pass "wait did not wait" || fail "wait did not wait" "took $((SECONDS - start)) s"

write_state "$work_dir/no-key.json"
expect "list with no key prints nothing" 0 '^$' '^$' list
expect "info with no key" 1 '^$' 'no key attached' info

"$skftool" --virtual="$state" wait >"$work_dir/wait.out" 2>&1 &
background_pid=$!
sleep 0.5
write_state "$work_dir/one-key.json"
for _ in $(seq 50); do kill -0 "$background_pid" 2>/dev/null || break; sleep 0.1; done
if wait "$background_pid" && grep -Eq "^device: $key_name$" "$work_dir/wait.out"; then
  pass "wait returns when a key is plugged in"
else
  fail "wait returns when a key is plugged in" "$(<"$work_dir/wait.out")"
fi
background_pid=""

write_state "$work_dir/no-key.json"
"$skftool" --virtual="$state" wait >"$work_dir/wait.out" 2>&1 &
background_pid=$!
sleep 0.5
kill -INT "$background_pid"
for _ in $(seq 30); do kill -0 "$background_pid" 2>/dev/null || break; sleep 0.1; done
wait "$background_pid"
status=$?
background_pid=""
[[ $status == 130 ]] && pass "Ctrl-C cancels a wait (exit 130)" || fail "Ctrl-C cancels a wait (exit 130)" "exit $status"

# ---- the tool keeps up with the header ----
header="$source_dir/include/TolvexSKF.h"
diff <(grep -oE 'TOLVEXSKF_API ULONG [A-Za-z_0-9]+' "$header" | awk '{print $3}' | sort) \
  <(grep -oE 'X\([A-Za-z_0-9]+\)' "$source_dir/tools/skftool/api.h" | tr -d 'X()' | sort) >"$work_dir/diff" &&
  pass "the function table lists every function of the header" ||
  fail "the function table lists every function of the header" "$(<"$work_dir/diff")"
diff <(grep -oE '#define (SAR|TOLVEX_SAR)_[A-Z_0-9]+' "$header" | awk '{print $2}' | sort) \
  <(grep -oE 'SKFTOOL_SAR\((SAR|TOLVEX_SAR)_[A-Z_0-9]+,' "$source_dir/tools/skftool/output.cpp" |
    sed 's/SKFTOOL_SAR(\(.*\),/\1/' | sort) >"$work_dir/diff" &&
  pass "the error names cover every SAR code of the header" ||
  fail "the error names cover every SAR code of the header" "$(<"$work_dir/diff")"

echo "$passed passed, $failed failed"
((failed == 0))
