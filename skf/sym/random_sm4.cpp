// Random numbers from the key, session keys, SM4 in ECB and CBC mode, and
// SKF_CloseHandle. The key is only an SM4 engine here (skf/core/session_key.cpp):
// every command carries the session key, the IV and at most 128 bytes, and the
// CBC chain across commands and calls is kept in the session-key handle.
#include <algorithm>
#include <cstring>
#include <new>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/core/secrets.h"
#include "skf/core/session_key.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpRandom = 182;
constexpr ULONG kMaxRandomLength = 128;
constexpr int kStatusSize = 2;

bool IsSm4(ULONG algId) { return algId == SGD_SM4_ECB || algId == SGD_SM4_CBC; }

// EncryptInit and DecryptInit: the direction and the start of the chain. A
// failed Init leaves the handle as it was.
ULONG InitCipher(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool encrypt) {
    SessionKeyContext* key = AsContext<SessionKeyContext>(hKey);
    if (!key) return SAR_INVALIDHANDLEERR;
    if (!IsSm4(key->algId)) return SAR_INVALIDPARAMERR;
    if (param.PaddingType != 0) return SAR_INVALIDPARAMERR;
    if (key->cbc && param.IVLen != kSm4BlockSize) return SAR_INVALIDPARAMERR;
    if (key->cbc)
        std::memcpy(key->iv, param.IV, kSm4BlockSize);
    else
        std::memset(key->iv, 0, kSm4BlockSize);
    key->initialized = true;
    key->encrypting = encrypt;
    return SAR_OK;
}

// One chunk of an Update call. In CBC mode the chain moves on to the chunk's
// last ciphertext block: the output's when encrypting, the input's when
// decrypting, taken before an in-place decryption overwrites it.
ULONG CryptChunk(SessionKeyContext* key, const BYTE* input, ULONG size, BYTE* output, bool encrypt) {
    uint8_t lastCiphertext[kSm4BlockSize] = {};
    if (!encrypt && input) std::memcpy(lastCiphertext, input + size - kSm4BlockSize, kSm4BlockSize);
    ULONG produced = size;
    ULONG code = CryptSm4(key, input, size, output, &produced, encrypt);
    if (code != SAR_OK) return code;
    if (encrypt) std::memcpy(lastCiphertext, output + size - kSm4BlockSize, kSm4BlockSize);
    if (key->cbc) std::memcpy(key->iv, lastCiphertext, kSm4BlockSize);
    return SAR_OK;
}

// EncryptUpdate and DecryptUpdate: whole blocks, nothing buffered, output as
// long as input, one command per 128 bytes.
ULONG CryptUpdate(HANDLE hKey, const BYTE* input, ULONG length, BYTE* output, ULONG* outputLength, bool encrypt) {
    if (!outputLength) return SAR_INVALIDPARAMERR;
    if (length == 0) {
        *outputLength = 0;
        return SAR_OK;
    }
    SessionKeyContext* key = AsContext<SessionKeyContext>(hKey);
    if (!key) return SAR_INVALIDHANDLEERR;
    if (length % kSm4BlockSize != 0 || !output) return SAR_INVALIDPARAMERR;
    if (*outputLength < length) {
        *outputLength = length;
        return SAR_BUFFER_TOO_SMALL;
    }
    for (ULONG offset = 0; offset < length;) {
        ULONG size = std::min(length - offset, kSm4MaxCommandData);
        ULONG code = CryptChunk(key, input ? input + offset : nullptr, size, output + offset, encrypt);
        if (code != SAR_OK) return code;
        offset += size;
    }
    *outputLength = length;
    return SAR_OK;
}

// EncryptFinal and DecryptFinal: nothing is buffered, so nothing is left to produce.
ULONG CryptFinal(HANDLE hKey, ULONG* outputLength) {
    if (!AsContext<SessionKeyContext>(hKey)) return SAR_INVALIDHANDLEERR;
    if (!outputLength) return SAR_INVALIDPARAMERR;
    *outputLength = 0;
    return SAR_OK;
}

// The tag goes first, so a stale copy of the pointer no longer passes the handle test.
template <typename Context>
ULONG Free(Context* context) {
    context->tag = 0;
    delete context;
    return SAR_OK;
}

}  // namespace


extern "C" {

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (ulRandomLen == 0 || ulRandomLen > kMaxRandomLength || !pbRandom) return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpRandom);
        frame.Byte(static_cast<uint8_t>(ulRandomLen));
        // Random bytes often become keys: the copy in the reply does not outlive the call.
        uint8_t response[kStatusSize + kMaxRandomLength];
        WipeOnExit wipeResponse(response, sizeof response);
        ULONG code = Transfer(device, frame, response, kStatusSize + static_cast<int>(ulRandomLen));
        if (code != SAR_OK) return code;
        std::memcpy(pbRandom, response + kStatusSize, ulRandomLen);
        return SAR_OK;
    });
}

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        return MakeSessionKey(device, pbKey, ulAlgID, phKey);
    });
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) noexcept {
    return Boundary([&]() -> ULONG {
        return InitCipher(hKey, EncryptParam, true);
    });
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) noexcept {
    return Boundary([&]() -> ULONG {
        return InitCipher(hKey, DecryptParam, false);
    });
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptSm4(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
    });
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptSm4(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false);
    });
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
    });
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false);
    });
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE*, ULONG* pulEncryptedDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptFinal(hKey, pulEncryptedDataLen);
    });
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE*, ULONG* pulDecryptedDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return CryptFinal(hKey, pulDecryptedDataLen);
    });
}

// Closes every handle kind but device, application and container handles,
// which have their own Close functions and are neither freed nor touched here.
// Nothing is sent to the key: an unfinished hash session stays behind on it.
ULONG SKF_CloseHandle(HANDLE hHandle) noexcept {
    return Boundary([&]() -> ULONG {
        if (SessionKeyContext* key = AsContext<SessionKeyContext>(hHandle)) {
            Wipe(key->key, sizeof key->key);
            return Free(key);
        }
        if (HashContext* hash = AsContext<HashContext>(hHandle)) return Free(hash);
        if (MacContext* mac = AsContext<MacContext>(hHandle)) {
            Wipe(mac->key, sizeof mac->key);
            return Free(mac);
        }
        if (HmacContext* hmac = AsContext<HmacContext>(hHandle)) {
            Wipe(hmac->key, sizeof hmac->key);
            return Free(hmac);
        }
        if (AgreementContext* agreement = AsContext<AgreementContext>(hHandle)) return Free(agreement);
        return SAR_INVALIDHANDLEERR;
    });
}

}  // extern "C"
