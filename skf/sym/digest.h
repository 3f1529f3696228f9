// SM3 of a whole buffer on the key, for the functions that hash data of their
// own (both passes of HMAC).
#ifndef TOLVEX_SKF_SYM_DIGEST_H
#define TOLVEX_SKF_SYM_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "TolvexSKF.h"

namespace tolvex::skf {

constexpr ULONG kSm3DigestSize = 32;

// Opens a hash on the key, feeds it the buffer, fetches the digest into the
// 32 bytes at `digest` and closes the handle again. `digest` is written only
// when everything succeeded. Returns the first failing step's code
// (SAR_INVALIDHANDLEERR for a bad device handle).
ULONG DeviceSm3(DEVHANDLE device, const uint8_t* data, size_t length, uint8_t* digest) noexcept;

}  // namespace tolvex::skf

#endif
