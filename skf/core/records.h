// The key, signature, ciphertext and envelope records of the interface, and how
// their bytes map onto command bytes; the RSA public key as an OpenSSL key; the
// chunked read of an operation's output.
//
// A 256-bit ECC value sits right-aligned in a 64-byte field: written, the field
// gets its zero left half too; read, only bytes 32..63 count, so whatever a
// caller left in the left half never reaches the key.
#ifndef TOLVEX_SKF_CORE_RECORDS_H
#define TOLVEX_SKF_CORE_RECORDS_H

#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>

#include "TolvexSKF.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"

namespace tolvex::skf {

constexpr size_t kEccCoordinateSize = 32;                 // a coordinate, r, s or C3
constexpr size_t kEccPointSize = 2 * kEccCoordinateSize;  // x then y, as commands carry a point
constexpr size_t kEccSignatureSize = 2 * kEccCoordinateSize;
constexpr ULONG kEccBitLength = 256;
constexpr ULONG kEccPublicKeyBlobSize = sizeof(ECCPUBLICKEYBLOB);
constexpr ULONG kEccCipherHeaderSize = offsetof(ECCCIPHERBLOB, Cipher);  // C2 starts here
constexpr ULONG kMaxEccCipherLength = 128;
constexpr uint32_t kEnvelopeVersion = 1;
constexpr ULONG kEnvelopeWrappedKeyLength = 16;
constexpr size_t kRsa2048PublicKeySize = 256 + MAX_RSA_EXPONENT_LEN;         // n, e
constexpr size_t kRsa2048PrivateKeySize = 256 + 256 + MAX_RSA_EXPONENT_LEN;  // n, d, e

// ---- to the key ----

// x then y of a public-key record.
CommandFrame& AppendEccPoint(CommandFrame& frame, const ECCPUBLICKEYBLOB& key) noexcept;
// r then s of a signature record.
CommandFrame& AppendEccSignature(CommandFrame& frame, const ECCSIGNATUREBLOB& signature) noexcept;
// C1.x, C1.y, C3, then the CipherLen bytes of C2; the caller has bounded CipherLen.
CommandFrame& AppendEccCipher(CommandFrame& frame, const ECCCIPHERBLOB& cipher) noexcept;
// The envelope as the import command carries it: algorithm, the 64-byte
// encrypted private key, the public point, the wrapped-key length, the wrapped key.
CommandFrame& AppendEnvelope(CommandFrame& frame, const ENVELOPEDKEYBLOB& envelope) noexcept;
// n (256), d (256), e (4) of a 2048-bit private-key record.
void ReadRsaPrivateKey(const RSAPRIVATEKEYBLOB& key, uint8_t* nde) noexcept;

// ---- from the key: each writes the whole record ----

// x and y as the key sent them (32 bytes each).
void WriteEccPublicKey(ECCPUBLICKEYBLOB* key, const uint8_t* x, const uint8_t* y) noexcept;
// r then s as the key sent them.
void WriteEccSignature(ECCSIGNATUREBLOB* signature, const uint8_t* rs) noexcept;
// C1.x, C1.y, C3 and `length` bytes of C2 into a record with room for them.
void WriteEccCipher(ECCCIPHERBLOB* cipher, const uint8_t* ciphertext, ULONG length) noexcept;
// n (256) then e (4) as a 2048-bit public-key record.
void WriteRsaPublicKey(RSAPUBLICKEYBLOB* key, const uint8_t* ne) noexcept;

// The bytes of C2 in a ciphertext record (the record is longer than its type).
inline const uint8_t* CipherBytes(const ECCCIPHERBLOB& cipher) noexcept {
    return reinterpret_cast<const uint8_t*>(&cipher) + kEccCipherHeaderSize;
}

// An OpenSSL public key for a record with AlgID SGD_RSA and a modulus of 1024
// to 4096 bits in whole bytes; null for any other record or a failed allocation.
// The caller frees it with RSA_free.
RSA* MakePublicRsa(const RSAPUBLICKEYBLOB* key) noexcept;

// Reads `count` bytes of the output the slot's last operation left on the key,
// in chunks of at most 128 bytes; stops at the first failed exchange, keeping
// the chunks read before.
ULONG ReadFirmwareResult(DeviceContext* device, uint8_t slot, uint8_t* output, uint32_t count) noexcept;

}  // namespace tolvex::skf

#endif
