// The files SM2 commands read and write, in the forms other tools use: public
// keys as SubjectPublicKeyInfo (PEM or DER), signatures as DER SEQUENCE {r, s}
// or raw r ‖ s, ciphertexts as the DER C1C3C2 form of GM/T 0009 (what
// `openssl pkeyutl` reads and writes) or raw C1 ‖ C3 ‖ C2.
#ifndef SKFTOOL_SM2_FORMATS_H
#define SKFTOOL_SM2_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "TolvexSKF.h"

namespace skftool {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSm2CoordinateSize = 32;
constexpr size_t kSm2SignatureSize = 64;
constexpr size_t kSm2CipherOverhead = 96;  // C1 (64) and C3 (32) before C2

// x and y of a public-key record, 32 bytes each.
Bytes PointOf(const ECCPUBLICKEYBLOB& key);

// x ‖ y of an OpenSSL SM2 public key; empty for any other key.
bool IsSm2Key(const EVP_PKEY* key);
Bytes Sm2PointOfKey(const EVP_PKEY* key);

// A PEM or DER SubjectPublicKeyInfo of an SM2 key; anything else is a usage error
// naming `command` and `path`.
ECCPUBLICKEYBLOB ParseSm2PublicKey(const char* command, const std::string& path, const Bytes& file);
std::string Sm2PublicKeyPem(const ECCPUBLICKEYBLOB& key);

// DER SEQUENCE {INTEGER r, INTEGER s} and back; a file that is neither DER nor
// 64 raw bytes is a usage error.
Bytes SignatureDer(const ECCSIGNATUREBLOB& signature);
ECCSIGNATUREBLOB ParseSignature(const char* command, const std::string& path, const Bytes& file);

// A ciphertext record: 164 bytes and CipherLen bytes of C2, aligned for the record.
class CipherRecord {
public:
    explicit CipherRecord(size_t cipherLength);
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage_.data()); }
    const ECCCIPHERBLOB* get() const { return reinterpret_cast<const ECCCIPHERBLOB*>(storage_.data()); }
    // C2, CipherLen bytes from offset 164.
    uint8_t* Cipher() { return reinterpret_cast<uint8_t*>(storage_.data()) + offsetof(ECCCIPHERBLOB, Cipher); }
    const uint8_t* Cipher() const {
        return reinterpret_cast<const uint8_t*>(storage_.data()) + offsetof(ECCCIPHERBLOB, Cipher);
    }

private:
    std::vector<uint64_t> storage_;
};

// A record as DER or as raw C1 ‖ C3 ‖ C2, and back from either form; a file in
// neither form is a usage error.
Bytes CiphertextDer(const CipherRecord& cipher);
Bytes CiphertextRaw(const CipherRecord& cipher);
CipherRecord ParseCiphertext(const char* command, const std::string& path, const Bytes& file);

}  // namespace skftool

#endif
