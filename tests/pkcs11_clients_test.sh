#!/usr/bin/env bash
# The PKCS#11 module in the real clients of Debian: OpenSC's pkcs11-tool,
# OpenSSL through libengine-pkcs11-openssl, OpenSSH (ssh-keygen -D, and ssh -I
# logging in to an sshd of its own on 127.0.0.1), GnuTLS's p11tool, p11-kit and
# NSS. The clients load the built module; the module's libTolvexSKF binds to the
# virtual bus (LD_LIBRARY_PATH), whose key lives in a temporary state file.
#
#   tests/pkcs11_clients_test.sh MODULE SKFTOOL VBUS_DIR
set -uo pipefail

module="${1:?usage: pkcs11_clients_test.sh MODULE SKFTOOL VBUS_DIR}"
skftool="${2:?}"
vbus_dir="${3:?}"

work_dir="$(mktemp -d)"
chmod 755 "$work_dir"
sshd_pid=""
cleanup() {
  [[ -n "$sshd_pid" ]] && kill "$sshd_pid" 2>/dev/null
  rm -rf "$work_dir"
}
trap cleanup EXIT
cd "$work_dir" || exit 1

export TOLVEX_VKEY_STATE="$work_dir/key.json"
export LD_LIBRARY_PATH="$vbus_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TOLVEX_PKCS11_CONFIG="$work_dir/none.conf"   # no user configuration leaks in
unset TOLVEX_PKCS11_APPLICATION OPENSSL_CONF
user_pin=123456
# shellcheck source=support/client_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/client_checks.sh"

tool() { pkcs11-tool --module "$module" "$@"; }

# ---- a key with one application ----
"$skftool" --virtual="$TOLVEX_VKEY_STATE" devauth --key 31323334353637383132333435363738 >/dev/null &&
  "$skftool" --virtual="$TOLVEX_VKEY_STATE" app create Demo --admin-pin admin-1 --user-pin "$user_pin" >/dev/null ||
  { echo "cannot prepare the virtual key"; exit 1; }
echo hello >data.txt

# ---- pkcs11-tool ----
check "pkcs11-tool -L shows the slot and the application's token" \
  'Tolvex key /dev/bus/usb/[0-9]{3}/[0-9]{3}.*token label +: Demo.*serial num +: [0-9A-F]{16}' tool -L
check "pkcs11-tool --keypairgen rsa:2048 --id 01" \
  'Private Key Object; RSA.*ID: +01.*Usage: +sign.*Public Key Object; RSA 2048 bits.*ID: +01' \
  tool --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label mine
check "pkcs11-tool -O without login lists the public key" \
  'Public Key Object; RSA 2048 bits.*label: +Container0.*ID: +01' tool -O
check "pkcs11-tool --sign -m SHA256-RSA-PKCS" '' \
  tool --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i data.txt -o sig.bin
tool --read-object --type pubkey --id 01 -o pub.der >/dev/null 2>&1 &&
  openssl pkey -pubin -inform DER -in pub.der -out pub.pem 2>/dev/null
check "openssl dgst -verify accepts the key's SHA256-RSA-PKCS signature" 'Verified OK' \
  openssl dgst -sha256 -verify pub.pem -signature sig.bin data.txt
check "pkcs11-tool --test signs with the on-key mechanisms and ends with No errors" \
  'RSA-PKCS: OK.*SHA256-RSA-PKCS: OK.*No errors' tool --login --pin "$user_pin" --test

# ---- OpenSSL 3 through the PKCS#11 engine ----
cat >openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
MODULE_PATH = $module
init = 0
[req]
distinguished_name = dn
[dn]
EOF
key_uri='pkcs11:token=Demo;id=%01;type=private'
check "openssl req -engine pkcs11 makes a self-signed certificate" '' \
  env OPENSSL_CONF="$work_dir/openssl.cnf" openssl req -engine pkcs11 -keyform engine -key "$key_uri" \
  -passin pass:"$user_pin" -new -x509 -subj /CN=tolvex-test -days 30 -out cert.pem
check "openssl verify -check_ss_sig accepts it" 'cert.pem: OK' openssl verify -check_ss_sig -CAfile cert.pem cert.pem
openssl dgst -sha256 -binary data.txt >hash.bin
check "openssl pkeyutl -engine pkcs11 -sign" '' \
  env OPENSSL_CONF="$work_dir/openssl.cnf" openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key_uri" \
  -passin pass:"$user_pin" -sign -pkeyopt digest:sha256 -in hash.bin -out pkeyutl.sig
check "openssl pkeyutl -verify accepts that signature" 'Signature Verified Successfully' \
  openssl pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 -in hash.bin -sigfile pkeyutl.sig

# ---- certificates ----
openssl x509 -in cert.pem -outform DER -out cert.der
check "pkcs11-tool --write-object of the certificate" 'Created certificate' \
  tool --login --pin "$user_pin" --write-object cert.der --type cert --id 01
check "pkcs11-tool -O lists it with the pair's ID" 'Certificate Object; type = X.509 cert.*subject: +DN: CN=tolvex-test.*ID: +01' \
  tool -O

# ---- SM2: the key's own mechanism, numbered, through pkcs11-tool ----
sm2_point="$("$skftool" --virtual="$TOLVEX_VKEY_STATE" sm2 gen --container 1 --app Demo --pin "$user_pin" --format hex |
  sed -n 's/^[xy]: //p' | tr -d '\n')"
{ printf '3059301306072a8648ce3d020106082a811ccf5501822d03420004%s' "$sm2_point" | xxd -r -p; } >sm2pub.der
openssl pkey -pubin -inform DER -in sm2pub.der -out sm2pub.pem 2>/dev/null
check "pkcs11-tool --sign -m 0x80000B22 (SM3 with SM2) over a file" '' \
  tool --login --pin "$user_pin" --sign -m 0x80000B22 --id 02 -i data.txt -o sm2.sig
rs="$(xxd -p -c 64 sm2.sig)"
printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "${rs:0:64}" "${rs:64:64}" >sm2sig.cnf
openssl asn1parse -genconf sm2sig.cnf -out sm2sig.der >/dev/null
check "openssl pkeyutl -verify -digest sm3 with distid 1234567812345678 accepts it" 'Signature Verified Successfully' \
  openssl pkeyutl -verify -pubin -inkey sm2pub.pem -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in data.txt -sigfile sm2sig.der

# ---- GnuTLS and p11-kit ----
check "p11tool --login --list-all lists key, public key and certificate" \
  'id=%01;object=Container0;type=private.*Private key \(RSA-2048\).*type=public.*type=cert' \
  env GNUTLS_PIN="$user_pin" p11tool --provider "$module" --login --list-all 'pkcs11:'
mkdir -p home/.config/pkcs11/modules
echo "module: $module" >home/.config/pkcs11/modules/tolvex.module
# p11-kit reads a user's registrations but never root's; as root the listing
# runs as another user in a user namespace.
as_user=()
if [[ $(id -u) == 0 ]]; then as_user=(unshare --user --map-user=1000 --map-group=1000); fi
if [[ ${#as_user[@]} == 0 ]] || "${as_user[@]}" true 2>/dev/null; then
  check "p11-kit list-modules shows the registered module and its token" \
    'tolvex: .*libtolvex-pkcs11.so.*token: Demo.*serial-number: [0-9A-F]{16}' \
    env HOME="$work_dir/home" "${as_user[@]}" p11-kit list-modules
else
  echo "skip  p11-kit list-modules (root, and no user namespaces here)"
fi

# ---- OpenSSH ----
check "ssh-keygen -D prints the ssh-rsa key" 'ssh-rsa AAAA[^ ]+ Container0' ssh-keygen -D "$module"
ssh-keygen -D "$module" 2>/dev/null >authorized_keys
ssh-keygen -q -t ed25519 -N '' -f host_key
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >sshd_config <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work_dir/host_key
PidFile $work_dir/sshd.pid
AuthorizedKeysFile $work_dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
[[ $(id -u) == 0 ]] && mkdir -p /run/sshd
timeout 60 /usr/sbin/sshd -D -e -f "$work_dir/sshd_config" 2>sshd.log &
sshd_pid=$!
for _ in $(seq 50); do grep -q 'Server listening' sshd.log && break; sleep 0.1; done
printf '#!/bin/sh\necho %s\n' "$user_pin" >askpass && chmod 700 askpass
check "ssh -I logs in to an sshd on 127.0.0.1 with the key" 'logged-in' \
  env SSH_ASKPASS="$work_dir/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
  ssh -F /dev/null -I "$module" -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o PreferredAuthentications=publickey -o ConnectTimeout=10 "$(id -un)@127.0.0.1" echo logged-in
kill "$sshd_pid" 2>/dev/null
wait "$sshd_pid" 2>/dev/null
sshd_pid=""

# ---- NSS ----
mkdir nssdb
certutil -N -d sql:nssdb --empty-password
check "modutil adds the module to a fresh NSS database" 'added to database' \
  modutil -dbdir sql:nssdb -add tolvex -libfile "$module" -force
check "certutil -L -h all lists the token's certificate" 'Demo:Container0 +u,u,u' \
  certutil -L -h all -d sql:nssdb

# ---- an RSA key made by skftool is whole in the module too ----
"$skftool" --virtual="$TOLVEX_VKEY_STATE" rsa gen --container 2 --app Demo --pin "$user_pin" --out skftool-rsa.pem >/dev/null
tool --read-object --type pubkey --id 03 -o skftool-rsa.der >/dev/null 2>&1
check "skftool rsa gen stores the public key where the module finds it" 'OK' \
  bash -c "cmp <(openssl pkey -pubin -in skftool-rsa.pem -outform DER) skftool-rsa.der && echo OK"

finish
