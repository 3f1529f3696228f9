// SM2 key agreement and SM2 session-key wrapping. The key does all the SM2
// arithmetic and derives the agreed key; the library moves bytes, keeps the
// agreement handle and turns each 16-byte key into a session-key handle.
#include <cstring>
#include <new>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/records.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/secrets.h"
#include "skf/core/status.h"
#include "skf/core/session_key.h"

using namespace tolvex::skf;

namespace {

// The sponsor of an agreement sends the first and third of these commands, the responder the
// second. The first gives a temporary public key and the library an agreement handle; the third
// needs that handle and the peer's two public keys to reach the session key. The responder already
// has the sponsor's data, so its single command returns its temporary key and the session key
// together.
constexpr uint8_t kOpStartAgreement = 219;
constexpr uint8_t kOpRespondToAgreement = 220;
constexpr uint8_t kOpFinishAgreement = 221;

constexpr ULONG kMaxIdLength = 32;
constexpr ULONG kSessionKeyLength = 16;
constexpr ULONG kWrappedSessionKeySize = kEccCipherHeaderSize + kSessionKeyLength;

// An id has 1 to 32 bytes, so 0 and 33 are both refused. The upper bound also keeps the later cast
// of the length to one frame byte lossless.
bool ValidIdLength(ULONG length) { return length >= 1 && length <= kMaxIdLength; }
bool SessionKeyAlgorithm(ULONG algId) { return algId == SGD_SM4_ECB || algId == SGD_SM4_CBC; }

// The temporary public key the key answered with, as a whole record.
void WriteTemporaryKey(ECCPUBLICKEYBLOB* key, const uint8_t* response) {
    // Two status bytes lead the reply, so x is bytes 2 to 33 and y bytes 34 to 65.
    WriteEccPublicKey(key, response + 2, response + 2 + kEccCoordinateSize);
}

}  // namespace

extern "C" {

ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                       BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pbID || !phAgreementHandle || !pTempECCPubKeyBlob) return SAR_INVALIDPARAMERR;
        if (!ValidIdLength(ulIDLen)) return SAR_INDATALENERR;
        // The last check before the output handle is cleared: an argument error leaves the
        // caller's handle as it was, while a failure after this point leaves it null.
        if (!SessionKeyAlgorithm(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        *phAgreementHandle = nullptr;
        CommandFrame frame(kOpStartAgreement);
        frame.Byte(container->slot).Byte(static_cast<uint8_t>(ulIDLen)).Bytes(pbID, ulIDLen);
        uint8_t response[2 + kEccPointSize];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code != SAR_OK) return code;
        // Allocated only once the key has answered, and without throwing, so a shortage becomes
        // SAR_MEMORYERR. The caller's public key record is still unwritten at that point.
        auto* agreement = new (std::nothrow) AgreementContext;
        if (!agreement) return SAR_MEMORYERR;
        // SKF_GenerateKeyWithECC takes neither a container nor an algorithm, so the device and
        // algorithm it will use must be stored here.
        agreement->device = DeviceOf(container);
        agreement->algId = ulAlgId;
        WriteTemporaryKey(pTempECCPubKeyBlob, response);
        *phAgreementHandle = agreement;
        return SAR_OK;
    });
}

ULONG SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                             BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !pbSponsorID ||
            !phKeyHandle)
            return SAR_INVALIDPARAMERR;
        if (!ValidIdLength(ulIDLen) || !ValidIdLength(ulSponsorIDLen)) return SAR_INDATALENERR;
        // Both records are read here, so this test has to stay behind the null checks.
        if (pSponsorECCPubKeyBlob->BitLen != kEccBitLength || pSponsorTempECCPubKeyBlob->BitLen != kEccBitLength)
            return SAR_INVALIDPARAMERR;
        if (!SessionKeyAlgorithm(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        *phKeyHandle = nullptr;
        CommandFrame frame(kOpRespondToAgreement);
        // The two lengths go own id first, but the ids themselves follow the points in the
        // opposite order, sponsor first. With an own id of 16 bytes and a sponsor id of 8, the
        // frame holds slot, 16, 8, the two points, the 8 sponsor bytes and then the 16 own bytes.
        frame.Byte(container->slot).Byte(static_cast<uint8_t>(ulIDLen)).Byte(static_cast<uint8_t>(ulSponsorIDLen));
        AppendEccPoint(frame, *pSponsorECCPubKeyBlob);
        AppendEccPoint(frame, *pSponsorTempECCPubKeyBlob).Bytes(pbSponsorID, ulSponsorIDLen).Bytes(pbID, ulIDLen);
        uint8_t response[2 + kEccPointSize + kSessionKeyLength];
        ULONG code = Transfer(DeviceOf(container), frame, response, sizeof response);
        if (code == SAR_OK) {
            WriteTemporaryKey(pTempECCPubKeyBlob, response);
            // The session key lies right behind the status and the point. If making the handle
            // fails, the temporary public key has already been written to the caller's record.
            code = MakeSessionKey(DeviceOf(container), response + 2 + kEccPointSize, ulAlgId, phKeyHandle);
        }
        // The reply holds the agreed key in the clear, so success and failure both pass through
        // this wipe; a return placed between the transfer and here would skip it.
        Wipe(response, sizeof response);
        return code;
    });
}

ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                             HANDLE* phKeyHandle) noexcept {
    return Boundary([&]() -> ULONG {
        AgreementContext* agreement = AsContext<AgreementContext>(hAgreementHandle);
        if (!agreement) return SAR_INVALIDHANDLEERR;
        if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !phKeyHandle) return SAR_INVALIDPARAMERR;
        if (!ValidIdLength(ulIDLen)) return SAR_INDATALENERR;
        if (pECCPubKeyBlob->BitLen != kEccBitLength || pTempECCPubKeyBlob->BitLen != kEccBitLength)
            return SAR_INVALIDPARAMERR;
        *phKeyHandle = nullptr;
        CommandFrame frame(kOpFinishAgreement);
        // No container slot is sent, unlike in the other two commands; the agreement handle
        // supplies only the device and the algorithm on this side.
        AppendEccPoint(frame.Byte(static_cast<uint8_t>(ulIDLen)), *pECCPubKeyBlob);
        AppendEccPoint(frame, *pTempECCPubKeyBlob).Bytes(pbID, ulIDLen);
        uint8_t response[2 + kSessionKeyLength];
        ULONG code = Transfer(agreement->device, frame, response, sizeof response);
        // The agreed key is bytes 2 to 17 of the reply. The agreement context is only read, not
        // freed, whatever the result, so its handle stays with the caller.
        if (code == SAR_OK) code = MakeSessionKey(agreement->device, response + 2, agreement->algId, phKeyHandle);
        Wipe(response, sizeof response);
        return code;
    });
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                              HANDLE* phSessionKey) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pData || !phSessionKey || !pPubKey) return SAR_INVALIDPARAMERR;
        if (!SessionKeyAlgorithm(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        *phSessionKey = nullptr;
        DeviceContext* device = DeviceOf(container);
        uint8_t key[kSessionKeyLength];
        // Each step runs only if the one before succeeded, and the first error code is returned.
        // SKF_ExtECCEncrypt is itself an entry point that enters Boundary, so Boundary has to
        // allow nested calls.
        ULONG code = SKF_GenRandom(device, key, sizeof key);
        // pData carries no size, so the caller must provide kWrappedSessionKeySize bytes: the
        // header and 16 bytes of ciphertext. They stay filled in even if making the handle then
        // fails.
        if (code == SAR_OK) code = SKF_ExtECCEncrypt(device, pPubKey, key, sizeof key, pData);
        if (code == SAR_OK) code = MakeSessionKey(device, key, ulAlgId, phSessionKey);
        Wipe(key, sizeof key);
        return code;
    });
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey) noexcept {
    return Boundary([&]() -> ULONG {
        ContainerContext* container = AsContext<ContainerContext>(hContainer);
        if (!container) return SAR_INVALIDHANDLEERR;
        if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
        if (!SessionKeyAlgorithm(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        // A longer input is accepted, but only its first kWrappedSessionKeySize bytes are used.
        if (ulWrapedLen < kWrappedSessionKeySize) return SAR_INDATALENERR;
        // The wrapped key comes as plain bytes, perhaps unaligned for the record.
        ECCCIPHERBLOB wrapped[(kWrappedSessionKeySize + sizeof(ECCCIPHERBLOB) - 1) / sizeof(ECCCIPHERBLOB)];
        // The array size is rounded up to whole records, so this copy fits even where the
        // ciphertext runs past the end of the first one.
        std::memcpy(wrapped, pbWrapedData, kWrappedSessionKeySize);
        // Exactly 16 is required because SKF_ECCDecrypt takes its length from this field; a value
        // of 32 would go beyond the ciphertext copied here.
        if (wrapped[0].CipherLen != kSessionKeyLength) return SAR_INDATALENERR;
        *phKey = nullptr;
        uint8_t key[kSessionKeyLength];
        // Goes in as the room in key and comes back as the plaintext length, 16 in both cases
        // after the check above.
        ULONG keyLength = sizeof key;
        ULONG code = SKF_ECCDecrypt(container, wrapped, key, &keyLength);
        if (code == SAR_OK) code = MakeSessionKey(DeviceOf(container), key, ulAlgId, phKey);
        Wipe(key, sizeof key);
        return code;
    });
}

}  // extern "C"
