// Session keys and the one SM4 command, shared with the functions that make
// session keys from wrapped or agreed key bytes and with the MAC.
#ifndef TOLVEX_SKF_CORE_SESSION_KEY_H
#define TOLVEX_SKF_CORE_SESSION_KEY_H

#include <cstdint>

#include "TolvexSKF.h"
#include "skf/core/handles.h"

namespace tolvex::skf {

// SM4 works on 16-byte blocks; one command carries at most 128 bytes of data.
constexpr ULONG kSm4BlockSize = 16;
constexpr ULONG kSm4MaxCommandData = 128;

// Creates a session-key handle on `device` (already handle-tested by the
// caller) for SGD_SM4_ECB, SGD_SM4_CBC or SGD_HMAC_KEY. `key` holds 16 bytes,
// or 32 for SGD_HMAC_KEY. Nothing is sent to the key. Returns
// SAR_INVALIDPARAMERR for a null key or out pointer or another algorithm,
// SAR_MEMORYERR when the handle cannot be allocated; `out` is written only on
// success.
ULONG MakeSessionKey(DeviceContext* device, const uint8_t* key, ULONG algId, HANDLE* out) noexcept;

// One SM4 command over 16 to 128 bytes with the handle's key, mode and current
// IV, in the direction asked for; the IV is not advanced. A null output asks
// for the size only. Output may equal input.
ULONG CryptSm4(HANDLE key, const BYTE* input, ULONG inputLength, BYTE* output, ULONG* outputLength,
               bool encrypt) noexcept;

}  // namespace tolvex::skf

#endif
