#!/usr/bin/env bash
# The road a newcomer walks with a virtual key: every step drives the built
# library through skftool against a fresh virtual key and stops the demo on
# the first failure.
#
#   scripts/demo.sh [BUILD_DIR]      (default: build, beside this folder)
#
# Adding a step: write a function step_<name> that runs skftool (through `tool`)
# and checks what it printed (with `expect`), then add "step_<name>|Heading" to
# STEPS below, in the order the road takes.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$repo_root/build}"
skftool="$build_dir/tools/skftool/skftool"
if [[ ! -x "$skftool" ]]; then
  echo "demo: $skftool not found; build first (cmake --build $build_dir)" >&2
  exit 1
fi

work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
state_file="$work_dir/vkey.json"

# skftool on the demo's own virtual key; its output is shown and kept in $output.
output=""
tool() {
  echo "\$ skftool$(printf ' %q' "$@")"
  if ! output="$("$skftool" --virtual="$state_file" "$@")"; then
    printf '%s\n' "$output"
    echo "demo: skftool $1 failed" >&2
    exit 1
  fi
  if [[ -n "$output" ]]; then printf '%s\n' "$output" | sed 's/^/    /'; fi
}

# expect DESCRIPTION REGEX: the last output must match REGEX.
expect() {
  if ! grep -Eq -- "$2" <<<"$output"; then
    echo "demo: expected $1, got:" >&2
    printf '%s\n' "$output" >&2
    exit 1
  fi
}

step_list() {
  tool list
  expect "one key named like /dev/bus/usb/BBB/AAA 3689-8762" '^/dev/bus/usb/[0-9]{3}/[0-9]{3} 3689-(8762|2020)$'
}

step_info() {
  tool info
  expect "the device name" '^Device name: +/dev/bus/usb/'
  expect "DEVINFO's label" '^ +Label +Tolvex SKF Device$'
  expect "the 32-character serial number" '^Serial number: +[0-9A-F]{32}$'
  expect "the same serial number in DEVINFO" '^ +SerialNumber +[0-9A-F]{32}$'
  expect "the buffer sizes" '^ +MaxBufferSize +255$'
}

# The virtual key's factory device-authentication key: its setting, else the default.
factory_auth_key="${TOLVEX_VKEY_FACTORY_AUTH_KEY:-31323334353637383132333435363738}"
demo_app="DemoApp"

# Keys and PINs go in on standard input, as a script should give them: not on
# the command line, where other users' `ps` would show them.
step_devauth() {
  tool devauth <<<"$factory_auth_key"
  expect "the key to accept the authentication" '^device authenticated$'
}

step_app_create() {
  tool app create "$demo_app" <<<$'demo-admin\ndemo-user'
  expect "the application to be created" "^application $demo_app created$"
  tool app list
  expect "the new application in the list" "^$demo_app$"
}

step_pin_verify() {
  tool pin verify --app "$demo_app" user <<<"demo-user"
  expect "the user PIN to be verified" '^User PIN verified$'
  tool pin info --app "$demo_app" user
  expect "all tries left" '^User PIN: +6 of 6 tries left'
}

# The certificate is issued for the key pair the key generated: a demo CA made
# with openssl certifies the container's public key.
step_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work_dir/ca.key" -subj "/CN=Tolvex demo CA" -days 1 \
    -out "$work_dir/ca.pem" 2>/dev/null
  openssl req -new -key "$work_dir/ca.key" -subj "/CN=Tolvex demo" 2>/dev/null |
    openssl x509 -req -CA "$work_dir/ca.pem" -CAkey "$work_dir/ca.key" -force_pubkey "$work_dir/signer.pem" \
      -days 1 -set_serial 1 -out "$work_dir/demo.pem" 2>/dev/null
  tool cert import --app "$demo_app" --container "$demo_container" "$work_dir/demo.pem"
  expect "the certificate to be stored" '^signature certificate of Container0 imported'
  tool cert export --app "$demo_app" --container "$demo_container" --out "$work_dir/exported.pem"
  if ! cmp -s "$work_dir/demo.pem" "$work_dir/exported.pem"; then
    echo "demo: the exported certificate differs from the imported one" >&2
    exit 1
  fi
  echo "    (the exported certificate is byte for byte the imported one)"
  tool cert info --app "$demo_app" --container "$demo_container"
  expect "the certificate's subject" '^Subject: +CN=Tolvex demo$'
  tool container type Container0 --app "$demo_app"
  expect "an ECC container" '^2 \(ECC\)$'
}

step_state() {
  tool state
  expect "the key to be present" '^present$'
}

step_label() {
  tool label "demo key"
}

step_random() {
  tool random 16
  expect "16 random bytes in hexadecimal" '^[0-9a-f]{32}$'
}

step_digest() {
  printf 'abc' >"$work_dir/abc"
  tool digest "$work_dir/abc"
  expect "the published SM3 digest of \"abc\"" '^66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0$'
}

step_sm4() {
  printf '\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10' >"$work_dir/block"
  tool sm4 encrypt --key 0123456789abcdeffedcba9876543210 "$work_dir/block"
  expect "the SM4 standard's ciphertext" '^681edf34d206965e86b3e94f536e4246$'
}

# ---- the signing road: an SM2 key pair on the key, a signature openssl accepts ----
demo_container=0
signer_id="1234567812345678"   # the default signer identity of GM/T 0009

step_gen_sm2() {
  tool sm2 gen --app "$demo_app" --container "$demo_container" <<<"demo-user"
  expect "the new public key" '^x: [0-9a-f]{64}$'
  tool container ls --app "$demo_app"
  expect "the container the key now holds" '^Container0$'
}

step_pubkey_pem() {
  tool sm2 pubkey --app "$demo_app" --container "$demo_container" --format pem --out "$work_dir/signer.pem"
  output="$(cat "$work_dir/signer.pem")"
  printf '%s\n' "$output" | sed 's/^/    /'
  expect "a PEM public key" '^-----BEGIN PUBLIC KEY-----$'
}

step_hash_with_z() {
  printf 'The signing road of the demo: a file signed on the key, verified by openssl.\n' >"$work_dir/document.txt"
  tool digest --pubkey "$work_dir/signer.pem" --id "$signer_id" "$work_dir/document.txt"
  expect "SM3(Z || document) in hexadecimal" '^[0-9a-f]{64}$'
}

step_sign() {
  tool sm2 sign --app "$demo_app" --container "$demo_container" --id "$signer_id" "$work_dir/document.txt" \
    --out "$work_dir/document.sig" <<<"demo-user"
  echo "    signature (DER): $(od -An -v -tx1 "$work_dir/document.sig" | tr -d ' \n')"
}

# openssl computes Z and SM3 itself and checks the key's signature.
step_openssl_verify() {
  local command=(openssl pkeyutl -verify -pubin -inkey "$work_dir/signer.pem" -rawin -digest sm3
    -pkeyopt "distid:$signer_id" -in "$work_dir/document.txt" -sigfile "$work_dir/document.sig")
  echo "\$$(printf ' %q' "${command[@]}")"
  if ! output="$("${command[@]}" 2>&1)"; then
    printf '%s\n' "$output" | sed 's/^/    /'
    echo "Verdict: FAILED - openssl does not accept the signature made on the key" >&2
    exit 1
  fi
  printf '%s\n' "$output" | sed 's/^/    /'
  expect "openssl's success message" '^Signature Verified Successfully$'
  echo
  echo "Verdict: PASSED - openssl verified the SM2 signature the virtual key made over SM3(Z || document)."
}

# RSA in container 2 of the demo application: the key makes the pair and signs,
# the openssl command checks the signature with the public key the key handed out.
rsa_public="$work_dir/rsa-public.pem"
rsa_message="$work_dir/rsa-message.txt"
rsa_signature="$work_dir/rsa-message.sig"

step_rsa_gen() {
  tool rsa gen --app "$demo_app" --container 2 --out "$rsa_public" <<<"demo-user"
  output="$(openssl pkey -pubin -in "$rsa_public" -noout -text | head -n 1)"
  printf '    %s\n' "$output"
  expect "a 2048-bit RSA public key" '^Public-Key: \(2048 bit\)$'
}

step_rsa_sign() {
  printf 'Signed with RSA on a virtual key.\n' >"$rsa_message"
  tool rsa sign --app "$demo_app" --container 2 --out "$rsa_signature" "$rsa_message" <<<"demo-user"
  echo "\$ openssl dgst -sha256 -verify rsa-public.pem -signature rsa-message.sig rsa-message.txt"
  if ! output="$(openssl dgst -sha256 -verify "$rsa_public" -signature "$rsa_signature" "$rsa_message" 2>&1)"; then
    printf '%s\n' "$output"
    echo "demo: openssl did not verify the RSA signature" >&2
    exit 1
  fi
  printf '    %s\n' "$output"
  expect "OpenSSL's verdict" '^Verified OK$'
}

STEPS=(
  "step_list|List the attached keys (SKF_EnumDev)"
  "step_info|Connect and read the device information (SKF_ConnectDev, SKF_GetDevInfo)"
  "step_devauth|Authenticate to the device with its factory key (SKF_GenRandom or the random command, SM4-ECB, SKF_DevAuth)"
  "step_app_create|Create an application (SKF_CreateApplication, SKF_EnumApplication)"
  "step_pin_verify|Verify the application's user PIN (SKF_VerifyPIN, SKF_GetPINInfo)"
  "step_state|Ask whether the key is there (SKF_GetDevState)"
  "step_label|Write a label to the key (SKF_SetLabel)"
  "step_random|Draw random bytes from the key (SKF_GenRandom)"
  "step_digest|Hash on the key with SM3 (SKF_DigestInit, SKF_DigestUpdate, SKF_DigestFinal)"
  "step_sm4|Encrypt the SM4 standard's block on the key (SKF_SetSymmKey, SKF_EncryptInit, SKF_EncryptUpdate)"
  "step_gen_sm2|Generate an SM2 key pair in a container of the application (SKF_CreateContainer, SKF_GenECCKeyPair, SKF_EnumContainer)"
  "step_pubkey_pem|Export the public key as PEM (SKF_ExportPublicKey)"
  "step_cert|Import a certificate for that key, export it and read its type (SKF_ImportCertificate, SKF_ExportCertificate, SKF_GetContainerType)"
  "step_hash_with_z|Hash a file with the signer's Z on the key (SKF_DigestInit with the public key and ID, SKF_DigestUpdate, SKF_DigestFinal)"
  "step_sign|Sign the file on the key (SKF_DigestInit with Z, SKF_DigestUpdate, SKF_DigestFinal, SKF_ECCSignData)"
  "step_openssl_verify|Verify the signature with the openssl command"
  "step_rsa_gen|Generate an RSA-2048 key pair in a container (SKF_CreateContainer, SKF_GenRSAKeyPair)"
  "step_rsa_sign|Sign a SHA-256 DigestInfo with it and verify with openssl (SKF_RSASignData)"
)

echo "Virtual key state: $state_file (removed at the end)"
number=0
for step in "${STEPS[@]}"; do
  number=$((number + 1))
  echo
  echo "== $number. ${step#*|}"
  "${step%%|*}"
done
echo
echo "Demo finished: ${#STEPS[@]} steps passed."
