// SM2 as the key runs it inside: key generation, signing a given digest,
// verification, encryption to an outside public key, decryption, and the key
// agreement of GB/T 32918.3. Values cross as raw big-endian strings: 32-byte
// scalars, public points as x (32) then y (32), signatures as r then s,
// ciphertexts as C1.x, C1.y, C3, C2. Every function throws Failure: kBadParameter
// for a point that is not on the curve, kVerifyFailed for a signature or
// ciphertext that does not check, kInternalError when the crypto library fails.
#ifndef TOLVEX_VKEY_SM2_H
#define TOLVEX_VKEY_SM2_H

#include <cstddef>
#include <cstdint>

#include "vkey/key.h"

namespace vkey {

constexpr size_t kSm2ValueSize = 32;
constexpr size_t kSm2PointSize = 64;
constexpr size_t kSm2SignatureSize = 64;
constexpr size_t kSm2HashSize = 32;
constexpr size_t kSm2CipherOverhead = kSm2PointSize + kSm2HashSize;  // C1 and C3 before C2

// A byte string that holds a secret (a plaintext, an unwrapped or agreed key):
// wiped when it goes.
struct SecretBytes : Bytes {
    using Bytes::Bytes;
    SecretBytes(const Bytes& other) : Bytes(other) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes();
};

Sm2KeyPair Sm2Generate();

// Wipes and drops the private value (a temporary key that has served).
void Sm2Forget(Sm2KeyPair& key);

// The public point x ‖ y of a key pair.
Bytes Sm2PublicPoint(const Sm2KeyPair& key);

// r ‖ s over the 32-byte digest as given: the signer's Z is the host's business.
Bytes Sm2SignDigest(const Sm2KeyPair& key, const uint8_t* digest);
// Throws kVerifyFailed unless r ‖ s is a valid signature of the digest under the point.
void Sm2VerifyDigest(const uint8_t* point, const uint8_t* digest, const uint8_t* signature);

// C1 ‖ C3 ‖ C2 for `length` bytes of plaintext.
Bytes Sm2Encrypt(const uint8_t* point, const uint8_t* plaintext, size_t length);
// The plaintext of C1 ‖ C3 ‖ C2 whose C2 is `length` bytes long.
SecretBytes Sm2Decrypt(const Sm2KeyPair& key, const uint8_t* ciphertext, size_t length);

// The key pair whose private value is d, when its public point is the given one;
// throws kVerifyFailed for a d out of range or another point.
Sm2KeyPair Sm2PairFromPrivate(const uint8_t* d, const uint8_t* point);

// One side of an SM2 key agreement: its static and temporary public points and its ID.
struct Sm2AgreementPeer {
    const uint8_t* staticPoint;
    const uint8_t* tempPoint;
    const uint8_t* id;
    size_t idLength;
};

// The agreed key of GB/T 32918.3 (cofactor 1, SM3 KDF) as seen from our side,
// holding the static and temporary key pairs. The initiator's Z comes first in
// the KDF input, whichever side computes it.
SecretBytes Sm2AgreedKey(const Sm2KeyPair& ownStatic, const Sm2KeyPair& ownTemp, const Bytes& ownId,
                         const Sm2AgreementPeer& peer, bool weInitiated, size_t keyLength);

// SM4-ECB decryption without padding of whole 16-byte blocks.
SecretBytes Sm4EcbDecrypt(const uint8_t* key, const uint8_t* data, size_t length);

}  // namespace vkey

#endif
