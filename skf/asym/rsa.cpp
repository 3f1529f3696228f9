// RSA-2048 in a container. The key generates and stores the pair and applies the
// private key; padding, verification and everything else that needs only a public
// key is done here with libcrypto.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "skf/core/boundary.h"
#include "skf/core/records.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/openssl_errors.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/core/secrets.h"
#include "skf/core/session_key.h"

namespace tolvex::skf {

namespace {

constexpr ULONG kKeyBits = 2048;                     // everything the key holds is RSA-2048
constexpr ULONG kBlockSize = kKeyBits / 8;           // a private-key operation's block and result
constexpr ULONG kHalfSize = kBlockSize / 2;          // the block travels in two halves
constexpr ULONG kMaxSignedLength = kBlockSize - 11;  // 0x00 0x01, at least eight 0xFF, 0x00
constexpr ULONG kExponentSize = MAX_RSA_EXPONENT_LEN;
constexpr ULONG kPublicKeyOutput = kRsa2048PublicKeySize;        // n then e, as the key hands it out
constexpr ULONG kSessionKeySize = 16;                            // an SM4 key
constexpr ULONG kWrappedKeySeparator = kBlockSize - kSessionKeySize - 1;   // index 239
constexpr ULONG kImportStringSize = kRsa2048PrivateKeySize;      // n, d, e
constexpr ULONG kImportChunk = 128;
// The SM4 blocks that hold the private-key record; whatever follows them is padding
// and is never decrypted, however long the caller says the data is.
constexpr ULONG kRecordCiphertextSize =
    (sizeof(RSAPRIVATEKEYBLOB) + kSm4BlockSize - 1) / kSm4BlockSize * kSm4BlockSize;

constexpr uint8_t kOpPrivateKey = 178;
constexpr uint8_t kOpGenerate = 222;
constexpr uint8_t kOpImport = 223;
constexpr int kLengthResponse = 6;   // status, then the 32-bit length of the output the key holds
constexpr int kStatusResponse = 2;

struct RsaFree {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using RsaKey = std::unique_ptr<RSA, RsaFree>;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// PKCS#1 v1.5 block type 1 around the caller's bytes, taken as they are (a hash or
// a DigestInfo): 0x00 0x01, 253 - L bytes 0xFF, 0x00, the L bytes.
bool BuildRsaSignBlock(const BYTE* data, ULONG length, uint8_t* block) {
    if (!data || length < 1 || length > kMaxSignedLength) return false;
    ULONG padding = kBlockSize - 3 - length;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, padding);
    block[2 + padding] = 0x00;
    std::memcpy(block + 3 + padding, data, length);
    return true;
}

// Sends a 256-byte block for the container's private key, in the two halves the
// key takes, offset 0 first; the second is not sent when the first fails. The key
// must then hold a 256-byte result.
ULONG SendPrivateKeyBlock(ContainerContext* container, const uint8_t* block) {
    for (ULONG offset = 0; offset < kBlockSize; offset += kHalfSize) {
        SecretFrame frame(kOpPrivateKey);
        frame.Byte(container->slot).Le16(static_cast<uint16_t>(offset)).Byte(kHalfSize);
        frame.Bytes(block + offset, kHalfSize);
        uint8_t response[kLengthResponse];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code != SAR_OK) return code;
        if (offset + kHalfSize == kBlockSize && Le32At(response + 2) != kBlockSize) return SAR_FAIL;
    }
    return SAR_OK;
}

// The block through the container's private key, the 256-byte result read back.
ULONG ApplyPrivateKey(ContainerContext* container, const uint8_t* block, uint8_t* result) {
    ULONG code = SendPrivateKeyBlock(container, block);
    if (code != SAR_OK) return code;
    return ReadFirmwareResult(DeviceOf(container), container->slot, result, kBlockSize);
}

// The verification key: n from the first 256 bytes of Modulus and e, whatever AlgID says.
RsaKey MakeVerificationKey(const RSAPUBLICKEYBLOB* blob) {
    BIGNUM* n = BN_bin2bn(blob->Modulus, kBlockSize, nullptr);
    BIGNUM* e = BN_bin2bn(blob->PublicExponent, kExponentSize, nullptr);
    RsaKey rsa(RSA_new());
    if (!n || !e || !rsa || RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        return nullptr;
    }
    return rsa;
}

// A PKCS#1 v1.5 type-2 block that wraps a 16-byte key: 0x00 0x02, 237 non-zero
// padding bytes, the 0x00 separator at index 239, the key in bytes 240..255.
bool IsWrappedSessionKey(const uint8_t* block) {
    if (block[0] != 0x00 || block[1] != 0x02) return false;
    const void* separator = std::memchr(block + 2, 0x00, kBlockSize - 2);
    return separator == block + kWrappedKeySeparator;
}

// SM4-ECB decryption of the blocks that hold the private-key record, no padding.
ULONG DecryptPrivateKeyRecord(const uint8_t* sessionKey, const BYTE* encrypted, uint8_t* plain) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0, finalWritten = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, sessionKey, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain, &written, encrypted, kRecordCiphertextSize) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain + written, &finalWritten) == 1;
    return ok ? SAR_OK : SAR_FAIL;
}

// The n, d, e string in chunks of at most 128 bytes, in order; stops at the first failure.
ULONG StorePrivateKey(ContainerContext* container, const uint8_t* string) {
    for (ULONG offset = 0; offset < kImportStringSize; offset += kImportChunk) {
        ULONG length = std::min(kImportChunk, kImportStringSize - offset);
        SecretFrame frame(kOpImport);
        frame.Byte(container->slot).Le16(static_cast<uint16_t>(offset)).Byte(static_cast<uint8_t>(length));
        frame.Bytes(string + offset, length);
        uint8_t response[kStatusResponse];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code != SAR_OK) return code;
    }
    return SAR_OK;
}

// Unwraps the session key on the key, decrypts the record with it and stores the
// pair. Every secret lives in a buffer wiped on the way out.
ULONG ImportPrivateKey(ContainerContext* container, const BYTE* wrappedKey, const BYTE* encrypted) {
    uint8_t block[kBlockSize];
    WipeOnExit wipeBlock(block, sizeof block);
    ULONG code = ApplyPrivateKey(container, wrappedKey, block);
    if (code != SAR_OK) return code;
    if (!IsWrappedSessionKey(block)) return SAR_FAIL;
    uint8_t sessionKey[kSessionKeySize];
    WipeOnExit wipeSessionKey(sessionKey, sizeof sessionKey);
    std::memcpy(sessionKey, block + kWrappedKeySeparator + 1, kSessionKeySize);

    uint8_t plain[kRecordCiphertextSize];
    WipeOnExit wipePlain(plain, sizeof plain);
    code = DecryptPrivateKeyRecord(sessionKey, encrypted, plain);
    if (code != SAR_OK) return code;
    RSAPRIVATEKEYBLOB record;
    WipeOnExit wipeRecord(&record, sizeof record);
    std::memcpy(&record, plain, sizeof record);
    if (record.AlgID != SGD_RSA || record.BitLen != kKeyBits) return SAR_INVALIDPARAMERR;

    uint8_t string[kImportStringSize];
    WipeOnExit wipeString(string, sizeof string);
    ReadRsaPrivateKey(record, string);
    return StorePrivateKey(container, string);
}

}  // namespace

}  // namespace tolvex::skf

using namespace tolvex::skf;

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            ContainerContext* container = AsContext<ContainerContext>(hContainer);
            if (!container) return SAR_INVALIDHANDLEERR;
            if (ulBitsLen != kKeyBits || !pBlob) return SAR_INVALIDPARAMERR;

            CommandFrame frame(kOpGenerate);
            frame.Byte(container->slot);
            uint8_t response[kLengthResponse];
            ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
            if (code != SAR_OK) return code;
            if (Le32At(response + 2) != kPublicKeyOutput) return SAR_FAIL;

            uint8_t output[kPublicKeyOutput];
            WipeOnExit wipeOutput(output, sizeof output);
            code = ReadFirmwareResult(DeviceOf(container), container->slot, output, kPublicKeyOutput);
            if (code != SAR_OK) return code;
            WriteRsaPublicKey(pBlob, output);
            return SAR_OK;
        });
    });
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            ContainerContext* container = AsContext<ContainerContext>(hContainer);
            if (!container) return SAR_INVALIDHANDLEERR;
            if (!pbData || !pulSignLen) return SAR_INVALIDPARAMERR;
            if (ULONG answer = SAR_OK; !HasRoom(kBlockSize, pbSignature, pulSignLen, answer)) return answer;

            uint8_t block[kBlockSize];
            WipeOnExit wipeBlock(block, sizeof block);
            if (!BuildRsaSignBlock(pbData, ulDataLen, block)) return SAR_INDATALENERR;
            // The signature goes straight to the caller: a failure in its second chunk
            // leaves the first there.
            ULONG code = ApplyPrivateKey(container, block, pbSignature);
            if (code != SAR_OK) return code;
            *pulSignLen = kBlockSize;
            return SAR_OK;
        });
    });
}

ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            if (!AsContext<DeviceContext>(hDev)) return SAR_INVALIDHANDLEERR;
            if (!pbData || !pbSignature || !pRSAPubKeyBlob) return SAR_INVALIDPARAMERR;
            if (pRSAPubKeyBlob->BitLen != kKeyBits || ulSignLen != kBlockSize) return SAR_INDATALENERR;

            uint8_t expected[kBlockSize], recovered[kBlockSize];
            WipeOnExit wipeExpected(expected, sizeof expected), wipeRecovered(recovered, sizeof recovered);
            if (!BuildRsaSignBlock(pbData, ulDataLen, expected)) return SAR_INDATALENERR;
            OpensslErrorScope errors;
            RsaKey rsa = MakeVerificationKey(pRSAPubKeyBlob);
            if (!rsa) return SAR_FAIL;
            // The whole block must match: a check of the digest alone would let forged
            // padding through.
            int length = RSA_public_decrypt(kBlockSize, pbSignature, recovered, rsa.get(), RSA_NO_PADDING);
            bool valid = length == static_cast<int>(kBlockSize) && std::memcmp(recovered, expected, kBlockSize) == 0;
            return valid ? SAR_OK : SAR_FAIL;
        });
    });
}

ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            if (!AsContext<DeviceContext>(hDev)) return SAR_INVALIDHANDLEERR;
            if (!pbInput || !pulOutputLen || !pRSAPubKeyBlob) return SAR_INVALIDPARAMERR;
            ULONG size = pRSAPubKeyBlob->BitLen / 8;
            if (ulInputLen != size) return SAR_INDATALENERR;
            if (ULONG answer = SAR_OK; !HasRoom(size, pbOutput, pulOutputLen, answer)) return answer;

            OpensslErrorScope errors;
            RsaKey rsa(MakePublicRsa(pRSAPubKeyBlob));
            if (!rsa) return SAR_INVALIDPARAMERR;
            // The output never exceeds the modulus, which is at most `size` bytes.
            int length = RSA_public_decrypt(static_cast<int>(size), pbInput, pbOutput, rsa.get(), RSA_NO_PADDING);
            if (length != static_cast<int>(size)) return SAR_FAIL;
            *pulOutputLen = size;
            return SAR_OK;
        });
    });
}

ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                              ULONG* pulDataLen, HANDLE* phSessionKey) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            ContainerContext* container = AsContext<ContainerContext>(hContainer);
            if (!container) return SAR_INVALIDHANDLEERR;
            if (!pPubKey || !pulDataLen || !phSessionKey || (ulAlgId != SGD_SM4_ECB && ulAlgId != SGD_SM4_CBC))
                return SAR_INVALIDPARAMERR;
            ULONG size = pPubKey->BitLen / 8;
            if (ULONG answer = SAR_OK; !HasRoom(size, pbData, pulDataLen, answer)) return answer;

            uint8_t sessionKey[kSessionKeySize];
            WipeOnExit wipeSessionKey(sessionKey, sizeof sessionKey);
            ULONG code = SKF_GenRandom(DeviceOf(container), sessionKey, kSessionKeySize);
            if (code != SAR_OK) return code;
            OpensslErrorScope errors;
            RsaKey rsa(MakePublicRsa(pPubKey));
            if (!rsa) return SAR_INVALIDPARAMERR;
            // PKCS#1 v1.5 output is exactly the modulus length, at most `size` bytes.
            int length = RSA_public_encrypt(kSessionKeySize, sessionKey, pbData, rsa.get(), RSA_PKCS1_PADDING);
            if (length != static_cast<int>(size)) return SAR_FAIL;
            code = MakeSessionKey(DeviceOf(container), sessionKey, ulAlgId, phSessionKey);
            if (code != SAR_OK) return code;
            *pulDataLen = size;
            return SAR_OK;
        });
    });
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return NoThrow([&]() -> ULONG {
            ContainerContext* container = AsContext<ContainerContext>(hContainer);
            if (!container) return SAR_INVALIDHANDLEERR;
            if (ulSymAlgId != SGD_SM4_ECB || !pbWrappedKey || !pbEncryptedData || ulWrappedKeyLen != kBlockSize ||
                ulEncryptedDataLen < sizeof(RSAPRIVATEKEYBLOB) || ulEncryptedDataLen % kSm4BlockSize != 0)
                return SAR_INVALIDPARAMERR;
            OpensslErrorScope errors;
            return ImportPrivateKey(container, pbWrappedKey, pbEncryptedData);
        });
    });
}
