// The RSA forms skftool reads and writes with libcrypto: key files (PEM or DER),
// the key's public- and private-key records, SubjectPublicKeyInfo PEM, the
// DigestInfo an RSA signature covers, and a key pair wrapped for a container.
#ifndef SKFTOOL_RSA_FORMATS_H
#define SKFTOOL_RSA_FORMATS_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "api.h"

namespace skftool {

constexpr ULONG kRsaBits = 2048;
constexpr ULONG kRsaSignatureSize = kRsaBits / 8;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

ToolError CryptoFailure(const std::string& what);

// An RSA key from a PEM or DER file; anything else is a usage error naming the file.
Pkey ReadKeyFile(const char* command, const std::string& path, bool privateKey);

// The key's records of an OpenSSL key; a key that does not fit is a usage error.
RSAPUBLICKEYBLOB PublicRecordOf(const EVP_PKEY* key, const std::string& origin);
void PrivateRecordOf(const EVP_PKEY* key, const std::string& origin, RSAPRIVATEKEYBLOB& record);

// An OpenSSL key made from a public-key record, and its PEM and text forms.
Pkey PublicKeyOf(const RSAPUBLICKEYBLOB& blob);
std::string PublicKeyPem(const RSAPUBLICKEYBLOB& blob);
std::string PublicKeyText(const RSAPUBLICKEYBLOB& blob);

// The DER DigestInfo prefixes of PKCS#1 (RFC 8017) and of SM3 (OID 1.2.156.10197.1.401).
struct HashKind {
    const char* name;
    const EVP_MD* (*md)();
    std::vector<uint8_t> digestInfoPrefix;
};
const HashKind& ChooseHash(const char* command, const std::string& name);
std::vector<uint8_t> DigestInfoOf(const HashKind& hash, const std::vector<uint8_t>& message);

// A fresh SM4 key wrapped with PKCS#1 v1.5 under the container's public key, and
// the private-key record SM4-ECB encrypted under it, zero-filled to whole blocks.
struct WrappedKeyPair {
    std::vector<uint8_t> wrappedKey;
    std::vector<uint8_t> encryptedRecord;
};
WrappedKeyPair WrapForContainer(const RSAPUBLICKEYBLOB& wrappingKey, const RSAPRIVATEKEYBLOB& record);

}  // namespace skftool

#endif
