#!/usr/bin/env bash
# The OpenSSL provider in Debian's openssl command: SM2 and RSA keys of a
# virtual key signing through pkeyutl, req, x509 and cms, every signature
# checked by OpenSSL's default provider alone (a separate openssl run without
# this provider). The provider's libTolvexSKF binds to the virtual bus
# (LD_LIBRARY_PATH), whose key lives in a temporary state file.
#
#   tests/provider_openssl_test.sh PROVIDER SKFTOOL VBUS_DIR
set -uo pipefail

provider="${1:?usage: provider_openssl_test.sh PROVIDER SKFTOOL VBUS_DIR}"
skftool="${2:?}"
vbus_dir="${3:?}"

work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
cd "$work_dir" || exit 1

export TOLVEX_VKEY_STATE="$work_dir/key.json"
export LD_LIBRARY_PATH="$vbus_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TOLVEX_PKCS11_CONFIG="$work_dir/none.conf"   # no user configuration leaks in
unset TOLVEX_PKCS11_APPLICATION OPENSSL_CONF OPENSSL_MODULES
user_pin=123456
id=1234567812345678
# shellcheck source=support/client_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/client_checks.sh"

# openssl with the provider loaded beside the default one.
tolvex() { openssl "$@" -provider-path "$(dirname "$provider")" -provider tolvex -provider default; }

# ---- a key with an SM2 pair (Container0), an RSA pair (Container1), a second SM2 pair (Container2) ----
sk() { "$skftool" --virtual="$TOLVEX_VKEY_STATE" "$@" >/dev/null; }
sk devauth --key 31323334353637383132333435363738 &&
  sk app create Demo --admin-pin admin-1 --user-pin "$user_pin" &&
  sk sm2 gen --app Demo --pin "$user_pin" --container 0 &&
  sk rsa gen --app Demo --pin "$user_pin" --container 1 &&
  sk sm2 gen --app Demo --pin "$user_pin" --container 2 ||
  { echo "cannot prepare the virtual key"; exit 1; }
sm2_uri="pkcs11:token=Demo;object=Container0?pin-value=$user_pin"
rsa_uri="pkcs11:token=Demo;id=%02;type=private?pin-value=$user_pin"
ca_uri="pkcs11:object=Container2?pin-value=$user_pin"
printf 'a message signed on the key\n' >data.txt

# ---- keys and their public parts ----
tolvex pkey -in "$sm2_uri" -pubout -out sm2.pub.pem >/dev/null 2>&1
check "the default provider reads it as an SM2 key" 'ASN1 OID: SM2' openssl pkey -pubin -in sm2.pub.pem -noout -text
check "the RSA key's public key" 'Public-Key: \(2048 bit\)' \
  sh -c "openssl $(printf %q pkey) -in '$rsa_uri' -pubout -provider-path '$(dirname "$provider")' -provider tolvex -provider default > rsa.pub.pem && openssl pkey -pubin -in rsa.pub.pem -noout -text"
refuse "the private key is not exported" 'error|unable' tolvex pkey -in "$sm2_uri" -out private.pem
if grep -q 'PRIVATE KEY' private.pem 2>/dev/null; then fail "no private key written" "$(cat private.pem)"; fi

# Beside the provider, software keys still work; a key made by name needs the
# default provider asked for (OpenSSL 3.0 would hand the algorithm to the first provider).
check "beside the provider, genpkey with -propquery provider=default makes a software key" 'BEGIN PRIVATE KEY' \
  tolvex genpkey -algorithm SM2 -propquery provider=default

# ---- SM2 signatures ----
check "pkeyutl -rawin -digest sm3 with distid signs on the key" '' \
  tolvex pkeyutl -sign -inkey "$sm2_uri" -rawin -digest sm3 -pkeyopt distid:$id -in data.txt -out sm2.sig
check "the default provider verifies it with the same ID" 'Signature Verified Successfully' \
  openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:$id -in data.txt -sigfile sm2.sig
refuse "and refuses it with an empty ID" 'Signature Verification Failure' \
  openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -in data.txt -sigfile sm2.sig
check "without distid the key signs with 1234567812345678" '' \
  tolvex pkeyutl -sign -inkey "$sm2_uri" -rawin -digest sm3 -in data.txt -out sm2-default.sig
check "which the default provider verifies with that ID" 'Signature Verified Successfully' \
  openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:$id -in data.txt -sigfile sm2-default.sig
check "another ID (hexdistid) is honoured" 'Signature Verified Successfully' \
  sh -c "openssl pkeyutl -sign -inkey '$sm2_uri' -rawin -digest sm3 -pkeyopt hexdistid:414c494345 -in data.txt -out alice.sig -provider-path '$(dirname "$provider")' -provider tolvex -provider default &&
         openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:ALICE -in data.txt -sigfile alice.sig"
: >empty.txt
check "an empty message signs (Z alone)" 'Signature Verified Successfully' \
  sh -c "openssl pkeyutl -sign -inkey '$sm2_uri' -rawin -digest sm3 -in empty.txt -out empty.sig -provider-path '$(dirname "$provider")' -provider tolvex -provider default &&
         openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:$id -in empty.txt -sigfile empty.sig"

# ---- certificates: self-signed, request, CA on the key ----
check "req -new -x509 signs a certificate on the key" '' \
  tolvex req -new -x509 -key "$sm2_uri" -sm3 -sigopt distid:$id -subj /CN=on-key -days 30 -out self.pem
# The certificate's own signature, checked over its TBSCertificate with the key's
# public key (openssl verify does not check a trust anchor's signature with an ID).
python3 - self.pem <<'PY' || fail "cannot split self.pem"
import base64, sys
der = base64.b64decode("".join(l for l in open(sys.argv[1]).read().splitlines() if "-----" not in l))
def element(data, at):   # (start of content, end) of the DER element at `at`
    length = data[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return start, start + length
body, _ = element(der, 0)
_, tbs_end = element(der, body)
_, alg_end = element(der, tbs_end)
sig_start, sig_end = element(der, alg_end)
open("self.tbs", "wb").write(der[body:tbs_end])
open("self.sig", "wb").write(der[sig_start + 1:sig_end])   # past the BIT STRING's unused-bits byte
PY
check "its signature verifies with the ID" 'Signature Verified Successfully' \
  openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -pkeyopt distid:$id -in self.tbs -sigfile self.sig
refuse "and fails with an empty ID" 'Signature Verification Failure' \
  openssl pkeyutl -verify -pubin -inkey sm2.pub.pem -rawin -digest sm3 -in self.tbs -sigfile self.sig
check "req -new makes a request signed on the key" '' \
  tolvex req -new -key "$sm2_uri" -sm3 -sigopt distid:$id -subj /CN=request -out request.pem
check "the request verifies with the ID" 'self-signature verify OK' \
  openssl req -in request.pem -verify -vfyopt distid:$id -noout
# openssl req -verify reports a bad signature on its output but exits 0.
check "and fails with an empty ID" 'self-signature verify failure' \
  openssl req -in request.pem -verify -noout
check "a CA certificate for Container2" '' \
  tolvex req -new -x509 -key "$ca_uri" -sm3 -sigopt distid:$id -subj /CN=key-CA -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out ca.pem
openssl genpkey -algorithm SM2 -out leaf.key 2>/dev/null
openssl req -new -key leaf.key -sm3 -sigopt distid:$id -subj /CN=leaf -out leaf.csr 2>/dev/null
check "x509 -req with the CA key on the key signs another key's certificate" '' \
  tolvex x509 -req -in leaf.csr -CA ca.pem -CAkey "$ca_uri" -CAcreateserial -sm3 -sigopt distid:$id \
    -vfyopt distid:$id -days 10 -out leaf.pem
check "openssl verify accepts the chain" 'leaf.pem: OK' openssl verify -CAfile ca.pem -vfyopt distid:$id leaf.pem

# ---- RSA ----
check "pkeyutl signs SHA-256 with the RSA key" 'Signature Verified Successfully' \
  sh -c "openssl dgst -sha256 -binary data.txt > data.sha256 &&
         openssl pkeyutl -sign -inkey '$rsa_uri' -pkeyopt digest:sha256 -in data.sha256 -out rsa.sig -provider-path '$(dirname "$provider")' -provider tolvex -provider default &&
         openssl pkeyutl -verify -pubin -inkey rsa.pub.pem -pkeyopt digest:sha256 -in data.sha256 -sigfile rsa.sig"
refuse "PSS is refused: the key pads PKCS#1 v1.5 only" 'PKCS#1 v1.5|unsupported|error' \
  tolvex pkeyutl -sign -inkey "$rsa_uri" -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -in data.sha256 -out pss.sig
check "a self-signed RSA certificate for cms" '' \
  tolvex req -new -x509 -key "$rsa_uri" -sha256 -subj /CN=rsa-signer -days 30 -out rsa.pem
check "cms -sign with the RSA key on the key" '' \
  tolvex cms -sign -in data.txt -signer rsa.pem -inkey "$rsa_uri" -md sha256 -binary -outform DER -out data.p7s
check "cms -verify accepts it" 'Verification successful' \
  openssl cms -verify -in data.p7s -inform DER -content data.txt -binary -CAfile rsa.pem -out /dev/null

# ---- PINs and missing keys ----
echo "$user_pin" >pin.txt
check "pin-source names a file with the PIN" '' \
  tolvex pkeyutl -sign -inkey "pkcs11:object=Container0?pin-source=file:$work_dir/pin.txt" -rawin -digest sm3 -in data.txt -out pinsrc.sig
check "without a PIN in the URI, the passphrase callback asks (-passin)" '' \
  tolvex pkeyutl -sign -inkey "pkcs11:object=Container0" -passin pass:$user_pin -rawin -digest sm3 -in data.txt -out cb.sig
refuse "a wrong PIN says so, with the tries left" 'wrong user PIN for Demo, [0-9]+ tries left' \
  tolvex pkeyutl -sign -inkey "pkcs11:object=Container0?pin-value=000000" -rawin -digest sm3 -in data.txt -out bad.sig
check "and the right PIN still works after it" '' \
  tolvex pkeyutl -sign -inkey "$sm2_uri" -rawin -digest sm3 -in data.txt -out again.sig
refuse "a URI naming no key pair" 'no key pair on the attached keys matches' \
  tolvex pkeyutl -sign -inkey "pkcs11:token=Other?pin-value=$user_pin" -rawin -digest sm3 -in data.txt -out none.sig
refuse "an encryption pair's id does not sign" 'no key pair on the attached keys matches' \
  tolvex pkeyutl -sign -inkey "pkcs11:id=%11?pin-value=$user_pin" -rawin -digest sm3 -in data.txt -out none.sig
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["devices"]=[]; json.dump(s,open(sys.argv[1],"w"))' \
  "$TOLVEX_VKEY_STATE" 2>/dev/null
refuse "with the key removed: no key is attached" 'no key is attached' \
  tolvex pkeyutl -sign -inkey "$sm2_uri" -rawin -digest sm3 -in data.txt -out gone.sig

finish
