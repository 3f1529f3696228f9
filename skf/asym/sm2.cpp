// SM2 key pairs, signatures and encryption. Every SM2 operation runs on the key,
// verification and encryption to an outside public key included; the library
// checks the arguments, lays record values into command bytes and the answers
// back into records.
#include <cstring>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/records.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/secrets.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"

using namespace tolvex::skf;

namespace {

// Signing takes two steps: the command answers with a length, and the signature is then fetched
// with ReadFirmwareResult. The other commands here get their whole answer in the reply to the
// command itself.
constexpr uint8_t kOpSign = 180;
constexpr uint8_t kOpEncrypt = 189;
constexpr uint8_t kOpDecrypt = 190;
constexpr uint8_t kOpExportPublicKey = 200;
constexpr uint8_t kOpImportEnvelope = 211;
constexpr uint8_t kOpVerify = 212;

// Signing and verification take a finished 32-byte digest, not a message; no hashing is done here.
constexpr ULONG kDigestLength = 32;
// Expected reply sizes, each counting the 2 status bytes: status alone, status with x and y (66
// bytes), and status with a 32-bit length (6 bytes).
constexpr int kStatusOnly = 2;
constexpr int kPointResponse = 2 + kEccPointSize;
constexpr int kLengthResponse = 2 + 4;

// The null test comes first, so the fields are read only from a real record. Fixing the lengths
// and the algorithm here means AppendEnvelope is given just one shape of envelope.
bool ValidEnvelope(const ENVELOPEDKEYBLOB* envelope) {
    return envelope && envelope->Version == kEnvelopeVersion && envelope->ulSymmAlgID == SGD_SM4_ECB &&
           envelope->ulBits == kEccBitLength && envelope->PubKey.BitLen == kEccBitLength &&
           envelope->ECCCipherBlob.CipherLen == kEnvelopeWrappedKeyLength;
}

}  // namespace

extern "C" {

// The key makes the pair through the provisioning command and answers x and y.
ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (ulAlgId != SGD_SM2_1 || !pBlob) return SAR_INVALIDPARAMERR;
        uint8_t point[kEccPointSize] = {};
        // The point comes back without status bytes, so x starts at 0 and y at 32, not at 2 and 34
        // as in the raw replies elsewhere.
        ULONG code = TolvexSKF_GenerateSm2Container(container->application, container->slot, point);
        if (code == SAR_OK) WriteEccPublicKey(pBlob, point, point + kEccCoordinateSize);
        Wipe(point, sizeof point);
        return code;
    });
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!ValidEnvelope(pEnvelopedKeyBlob)) return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpImportEnvelope);
        // The envelope is forwarded, not opened: no session key or private key is unwrapped on
        // this side, and the reply is a status alone.
        AppendEnvelope(frame.Byte(container->slot), *pEnvelopedKeyBlob);
        uint8_t response[kStatusOnly];
        return Transfer(DeviceOf(container), frame, response, sizeof response);
    });
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pulBlobLen) return SAR_INVALIDPARAMERR;
        // pbBlob is not part of the null check above; it goes to HasRoom with the size needed.
        // When that returns false, answer is the result and no command is sent.
        if (ULONG answer = SAR_OK; !HasRoom(kEccPublicKeyBlobSize, pbBlob, pulBlobLen, answer)) return answer;
        CommandFrame frame(kOpExportPublicKey);
        // Any non-zero flag becomes 1, so a BOOL of 2 or -1 selects the same key as TRUE.
        frame.Byte(container->slot).Byte(bSignFlag ? 1 : 0);
        uint8_t response[kPointResponse];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code != SAR_OK) return code;
        // The caller's buffer is plain bytes, perhaps unaligned for the record.
        ECCPUBLICKEYBLOB key;
        WriteEccPublicKey(&key, response + 2, response + 2 + kEccCoordinateSize);
        std::memcpy(pbBlob, &key, sizeof key);
        *pulBlobLen = kEccPublicKeyBlobSize;
        return SAR_OK;
    });
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (ulDataLen != kDigestLength || !pSignature || !pbData) return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpSign);
        frame.Byte(container->slot).Byte(kDigestLength).Bytes(pbData, kDigestLength);
        uint8_t response[kLengthResponse];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code != SAR_OK) return code;
        // The reply only announces how long the result is. Any length other than that of r and s
        // together is refused, since exactly that many bytes are read into rs next.
        if (Le32At(response + 2) != kEccSignatureSize) return SAR_FAIL;
        uint8_t rs[kEccSignatureSize];
        // The read names the same device and slot as the sign command, whose result it collects.
        code = ReadFirmwareResult(DeviceOf(container), container->slot, rs, sizeof rs);
        // The signature passes through a local buffer, so a read that fails partway leaves the
        // caller's record untouched.
        if (code == SAR_OK) WriteEccSignature(pSignature, rs);
        Wipe(rs, sizeof rs);
        return code;
    });
}

// Works on a device, not a container, because the public key comes from the caller and no stored
// key is involved.
ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pbData || !pSignature || !pECCPubKeyBlob) return SAR_INVALIDPARAMERR;
        // A wrong digest length is SAR_INDATALENERR here but SAR_INVALIDPARAMERR in
        // SKF_ECCSignData; callers can tell the two apart, so keep the codes as they are.
        if (ulDataLen != kDigestLength || pECCPubKeyBlob->BitLen != kEccBitLength) return SAR_INDATALENERR;
        CommandFrame frame(kOpVerify);
        AppendEccPoint(frame.Byte(kDigestLength), *pECCPubKeyBlob).Bytes(pbData, kDigestLength);
        AppendEccSignature(frame, *pSignature);
        uint8_t response[kStatusOnly];
        // The verdict is the status of this one command, passed on unchanged; nothing is compared
        // here.
        return Transfer(device, frame, response, sizeof response);
    });
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                        PECCCIPHERBLOB pCipherText) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (!pbPlainText || !pCipherText || !pECCPubKeyBlob) return SAR_INVALIDPARAMERR;
        // The upper bound keeps the length within one frame byte and the reply within the buffer
        // below. An empty plaintext is refused.
        if (pECCPubKeyBlob->BitLen != kEccBitLength || ulPlainTextLen == 0 || ulPlainTextLen > kMaxEccCipherLength)
            return SAR_INDATALENERR;
        CommandFrame frame(kOpEncrypt);
        AppendEccPoint(frame.Byte(static_cast<uint8_t>(ulPlainTextLen)), *pECCPubKeyBlob)
            .Bytes(pbPlainText, ulPlainTextLen);
        // Sized for the longest ciphertext, while the transfer asks for just the bytes due: for a
        // 16-byte session key, 2 + 64 + 32 + 16 = 114.
        uint8_t response[2 + kEccPointSize + kEccCoordinateSize + kMaxEccCipherLength];
        ULONG code = Transfer(device, frame, response,
                              static_cast<int>(2 + kEccPointSize + kEccCoordinateSize + ulPlainTextLen));
        // The plaintext may be a session key being wrapped.
        Wipe(frame.data(), 1 + static_cast<size_t>(frame.length()));
        // The record is written only on success. No size is passed for it, so the caller must have
        // allocated room for ulPlainTextLen bytes of ciphertext after the header.
        if (code == SAR_OK) WriteEccCipher(pCipherText, response + 2, ulPlainTextLen);
        return code;
    });
}

ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                     ULONG* pulPlainTextLen) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pCipherText || !pulPlainTextLen) return SAR_INVALIDPARAMERR;
        // Read once, so that the range check, the room check, the frame and the copy all use the
        // same value. SM2 ciphertext is as long as its plaintext, so this is also the output size.
        ULONG length = pCipherText->CipherLen;
        if (length == 0 || length > kMaxEccCipherLength) return SAR_INDATALENERR;
        // Asked before anything is sent, so a call that fails this test costs no private-key
        // operation.
        if (ULONG answer = SAR_OK; !HasRoom(length, pbPlainText, pulPlainTextLen, answer)) return answer;
        CommandFrame frame(kOpDecrypt);
        AppendEccCipher(frame.Byte(container->slot).Byte(static_cast<uint8_t>(length)), *pCipherText);
        uint8_t response[2 + kMaxEccCipherLength];
        ULONG code = Transfer(DeviceOf(container), frame, response, static_cast<int>(2 + length));
        // Plaintext and length reach the caller only after a successful transfer; on a failed one
        // neither is changed here.
        if (code == SAR_OK) {
            std::memcpy(pbPlainText, response + 2, length);
            *pulPlainTextLen = length;
        }
        // Covers the full buffer, not just 2 + length bytes, and runs for failures too, as the
        // reply may hold a session key for SKF_ImportSessionKey.
        Wipe(response, sizeof response);
        return code;
    });
}

}  // extern "C"
