#include "skf/core/records.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cstring>

#include "skf/core/openssl_errors.h"
#include "skf/core/secrets.h"
#include "skf/core/status.h"

namespace tolvex::skf {

namespace {

constexpr uint8_t kOpReadOutput = 179;
constexpr uint32_t kOutputChunk = 128;
constexpr ULONG kMinRsaBits = 1024;
constexpr ULONG kMaxRsaBits = 4096;
constexpr ULONG kRsa2048Bytes = 256;

// The value of a right-aligned 64-byte field.
const uint8_t* ValueOf(const BYTE (&field)[2 * kEccCoordinateSize]) { return field + kEccCoordinateSize; }

void WriteValue(BYTE (&field)[2 * kEccCoordinateSize], const uint8_t* value) {
    std::memset(field, 0, kEccCoordinateSize);
    std::memcpy(field + kEccCoordinateSize, value, kEccCoordinateSize);
}

}  // namespace

CommandFrame& AppendEccPoint(CommandFrame& frame, const ECCPUBLICKEYBLOB& key) noexcept {
    return frame.Bytes(ValueOf(key.XCoordinate), kEccCoordinateSize)
        .Bytes(ValueOf(key.YCoordinate), kEccCoordinateSize);
}

CommandFrame& AppendEccSignature(CommandFrame& frame, const ECCSIGNATUREBLOB& signature) noexcept {
    return frame.Bytes(ValueOf(signature.r), kEccCoordinateSize).Bytes(ValueOf(signature.s), kEccCoordinateSize);
}

CommandFrame& AppendEccCipher(CommandFrame& frame, const ECCCIPHERBLOB& cipher) noexcept {
    return frame.Bytes(ValueOf(cipher.XCoordinate), kEccCoordinateSize)
        .Bytes(ValueOf(cipher.YCoordinate), kEccCoordinateSize)
        .Bytes(cipher.HASH, sizeof cipher.HASH)
        .Bytes(CipherBytes(cipher), cipher.CipherLen);
}

CommandFrame& AppendEnvelope(CommandFrame& frame, const ENVELOPEDKEYBLOB& envelope) noexcept {
    frame.Le32(envelope.ulSymmAlgID).Bytes(envelope.cbEncryptedPriKey, sizeof envelope.cbEncryptedPriKey);
    AppendEccPoint(frame, envelope.PubKey).Byte(static_cast<uint8_t>(envelope.ECCCipherBlob.CipherLen));
    return AppendEccCipher(frame, envelope.ECCCipherBlob);
}

void ReadRsaPrivateKey(const RSAPRIVATEKEYBLOB& key, uint8_t* nde) noexcept {
    std::memcpy(nde, key.Modulus, kRsa2048Bytes);
    std::memcpy(nde + kRsa2048Bytes, key.PrivateExponent, kRsa2048Bytes);
    std::memcpy(nde + 2 * kRsa2048Bytes, key.PublicExponent, MAX_RSA_EXPONENT_LEN);
}

void WriteEccPublicKey(ECCPUBLICKEYBLOB* key, const uint8_t* x, const uint8_t* y) noexcept {
    key->BitLen = kEccBitLength;
    WriteValue(key->XCoordinate, x);
    WriteValue(key->YCoordinate, y);
}

void WriteEccSignature(ECCSIGNATUREBLOB* signature, const uint8_t* rs) noexcept {
    WriteValue(signature->r, rs);
    WriteValue(signature->s, rs + kEccCoordinateSize);
}

void WriteEccCipher(ECCCIPHERBLOB* cipher, const uint8_t* ciphertext, ULONG length) noexcept {
    WriteValue(cipher->XCoordinate, ciphertext);
    WriteValue(cipher->YCoordinate, ciphertext + kEccCoordinateSize);
    std::memcpy(cipher->HASH, ciphertext + kEccPointSize, sizeof cipher->HASH);
    cipher->CipherLen = length;
    const uint8_t* c2 = ciphertext + kEccPointSize + sizeof cipher->HASH;
    std::memcpy(reinterpret_cast<uint8_t*>(cipher) + kEccCipherHeaderSize, c2, length);
}

void WriteRsaPublicKey(RSAPUBLICKEYBLOB* key, const uint8_t* ne) noexcept {
    key->AlgID = SGD_RSA;
    key->BitLen = kRsa2048Bytes * 8;
    std::memcpy(key->Modulus, ne, kRsa2048Bytes);
    std::memset(key->Modulus + kRsa2048Bytes, 0, sizeof key->Modulus - kRsa2048Bytes);
    std::memcpy(key->PublicExponent, ne + kRsa2048Bytes, MAX_RSA_EXPONENT_LEN);
}

RSA* MakePublicRsa(const RSAPUBLICKEYBLOB* key) noexcept {
    if (!key || key->AlgID != SGD_RSA) return nullptr;
    if (key->BitLen < kMinRsaBits || key->BitLen > kMaxRsaBits || key->BitLen % 8 != 0) return nullptr;
    OpensslErrorScope errors;
    BIGNUM* n = BN_bin2bn(key->Modulus, static_cast<int>(key->BitLen / 8), nullptr);
    BIGNUM* e = BN_bin2bn(key->PublicExponent, MAX_RSA_EXPONENT_LEN, nullptr);
    RSA* rsa = RSA_new();
    if (!n || !e || !rsa || RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}

ULONG ReadFirmwareResult(DeviceContext* device, uint8_t slot, uint8_t* output, uint32_t count) noexcept {
    uint8_t response[2 + kOutputChunk];
    for (uint32_t done = 0; done < count;) {
        uint32_t chunk = std::min(kOutputChunk, count - done);
        CommandFrame frame(kOpReadOutput);
        frame.Byte(slot).Le32(done).Le32(chunk);
        ULONG code = Transfer(device, frame, response, static_cast<int>(2 + chunk));
        if (code != SAR_OK) {
            Wipe(response, sizeof response);
            return code;
        }
        std::memcpy(output + done, response + 2, chunk);
        done += chunk;
    }
    // The output may be a private-key result.
    Wipe(response, sizeof response);
    return SAR_OK;
}

}  // namespace tolvex::skf
