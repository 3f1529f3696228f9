// SM4 CBC-MAC with zero padding. The message is buffered here until Final,
// then walked block by block, each block one SM4-CBC command on the key whose
// IV is the running chaining value; the last chaining value is the MAC.
#include <algorithm>
#include <cstring>
#include <new>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/handles.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/core/streaming.h"
#include "skf/core/secrets.h"
#include "skf/core/session_key.h"

using namespace tolvex::skf;

namespace {

constexpr ULONG kMacSize = 16;

// chain := SM4(key, chain XOR block), through a session key of its own that
// lives for this one block, exactly as a caller would do it.
ULONG EncryptMacBlock(DeviceContext* device, const uint8_t* key, const uint8_t* block, uint8_t* chain) {
    HANDLE blockKey = nullptr;
    ULONG code = SKF_SetSymmKey(device, const_cast<uint8_t*>(key), SGD_SM4_CBC, &blockKey);
    if (code != SAR_OK) return code;
    BLOCKCIPHERPARAM param{};
    WipeOnExit wipeParam(&param, sizeof param);
    std::memcpy(param.IV, chain, kSm4BlockSize);
    param.IVLen = kSm4BlockSize;
    code = SKF_EncryptInit(blockKey, param);
    ULONG produced = kSm4BlockSize;
    if (code == SAR_OK) code = CryptSm4(blockKey, block, kSm4BlockSize, chain, &produced, true);
    SKF_CloseHandle(blockKey);
    return code;
}

// The MAC of the buffered message. Padding goes into a copy of each block, so
// the buffered message stays as the caller gave it: after a failure, a
// repeated Final gives the same MAC and further Updates append to the real
// message, not to padding. Empty input is one zero block.
ULONG ComputeMac(const MacContext& mac, uint8_t* out) {
    uint8_t chain[kSm4BlockSize];
    WipeOnExit wipeChain(chain, sizeof chain);
    std::memcpy(chain, mac.iv, sizeof chain);
    const size_t length = mac.data.size();
    const size_t blocks = std::max<size_t>(1, (length + kSm4BlockSize - 1) / kSm4BlockSize);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t block[kSm4BlockSize] = {};
        size_t offset = i * kSm4BlockSize;
        if (offset < length)
            std::memcpy(block, mac.data.data() + offset, std::min<size_t>(kSm4BlockSize, length - offset));
        ULONG code = EncryptMacBlock(mac.device, mac.key, block, chain);
        if (code != SAR_OK) return code;
    }
    std::memcpy(out, chain, sizeof chain);
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM MacParam, HANDLE* phMac) noexcept {
    return Boundary([&]() -> ULONG {
        SessionKeyContext* key = AsContext<SessionKeyContext>(hKey);
        if (!key) return SAR_INVALIDHANDLEERR;
        if (!phMac || MacParam.PaddingType != 0) return SAR_INVALIDPARAMERR;
        if (MacParam.IVLen != 0 && MacParam.IVLen != kSm4BlockSize) return SAR_INVALIDPARAMERR;
        auto* mac = new (std::nothrow) MacContext;
        if (!mac) return SAR_MEMORYERR;
        if (key->algId != SGD_SM4_ECB && key->algId != SGD_SM4_CBC) {
            delete mac;
            return SAR_INVALIDPARAMERR;
        }
        mac->device = key->device;
        std::memcpy(mac->key, key->key, sizeof mac->key);
        if (MacParam.IVLen == kSm4BlockSize) std::memcpy(mac->iv, MacParam.IV, sizeof mac->iv);
        mac->active = true;
        *phMac = mac;
        return SAR_OK;
    });
}

ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) noexcept {
    return Boundary([&]() -> ULONG { return StreamUpdate<MacContext>(hMac, pbData, ulDataLen); });
}

ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return StreamFinal<MacContext>(hMac, pbMacData, pulMacDataLen, kMacSize, ComputeMac);
    });
}

ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        return StreamOneShot<MacContext>(hMac, pbData, ulDataLen, pbMacData, pulMacDataLen, kMacSize, ComputeMac);
    });
}

}  // extern "C"
