// HMAC-SM3 (RFC 2104 with SM3: 64-byte block, 32-byte result) with a 32-byte
// session key. The message is buffered here until Final; the pads are built
// here and the key computes both SM3 passes. The key device sees the HMAC key
// only XORed into the pads, as hash input.
#include <algorithm>
#include <cstring>
#include <new>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/core/streaming.h"
#include "skf/sym/digest.h"
#include "skf/core/secrets.h"

using namespace tolvex::skf;

namespace {

constexpr size_t kSm3BlockSize = 64;
constexpr uint8_t kInnerPadByte = 0x36;
constexpr uint8_t kOuterPadByte = 0x5C;

// The key is never longer than a block, so it goes into the pad as it is.
void MakePad(const HmacContext& hmac, uint8_t padByte, uint8_t* pad) {
    std::memset(pad, padByte, kSm3BlockSize);
    for (size_t i = 0; i < hmac.keyLength && i < sizeof hmac.key; ++i) pad[i] ^= hmac.key[i];
}

// SM3(outer pad || SM3(inner pad || message)) into out, which a failed pass
// leaves unwritten. Pads and the inner hash are wiped on every path.
ULONG ComputeHmac(const HmacContext& hmac, uint8_t* out) {
    return NoThrow([&] {
        SecretBuffer innerInput(kSm3BlockSize + hmac.data.size());
        MakePad(hmac, kInnerPadByte, innerInput.bytes.data());
        std::copy(hmac.data.begin(), hmac.data.end(), innerInput.bytes.begin() + kSm3BlockSize);
        uint8_t outerInput[kSm3BlockSize + kSm3DigestSize];
        WipeOnExit wipeOuter(outerInput, sizeof outerInput);
        uint8_t* innerHash = outerInput + kSm3BlockSize;
        ULONG code = DeviceSm3(hmac.device, innerInput.bytes.data(), innerInput.bytes.size(), innerHash);
        if (code != SAR_OK) return code;
        MakePad(hmac, kOuterPadByte, outerInput);
        return DeviceSm3(hmac.device, outerInput, sizeof outerInput, out);
    });
}

}  // namespace

extern "C" {

ULONG SKF_HMACInit(HANDLE hKey, HANDLE* phHmac) noexcept {
    return Boundary([&]() -> ULONG {
        SessionKeyContext* key = AsContext<SessionKeyContext>(hKey);
        if (!key) return SAR_INVALIDHANDLEERR;
        if (!phHmac || key->algId != SGD_HMAC_KEY) return SAR_INVALIDPARAMERR;
        auto* hmac = new (std::nothrow) HmacContext;
        if (!hmac) return SAR_MEMORYERR;
        hmac->device = key->device;
        hmac->keyLength = key->keyLength;
        std::memcpy(hmac->key, key->key, sizeof hmac->key);
        hmac->active = true;
        *phHmac = hmac;
        return SAR_OK;
    });
}

ULONG SKF_HMACUpdate(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen) noexcept {
    return Boundary([&]() -> ULONG { return StreamUpdate<HmacContext>(hHmac, pbData, ulDataLen); });
}

ULONG SKF_HMACFinal(HANDLE hHmac, BYTE* pbHmacData, ULONG* pulHmacDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return StreamFinal<HmacContext>(hHmac, pbHmacData, pulHmacDataLen, kSm3DigestSize, ComputeHmac);
    });
}

ULONG SKF_HMAC(HANDLE hHmac, BYTE* pbData, ULONG ulDataLen, BYTE* pbHmacData, ULONG* pulHmacDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return StreamOneShot<HmacContext>(hHmac, pbData, ulDataLen, pbHmacData, pulHmacDataLen, kSm3DigestSize,
                                          ComputeHmac);
    });
}

}  // extern "C"
