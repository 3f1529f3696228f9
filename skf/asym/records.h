// The SKF records that carry keys, signatures and ciphertexts, and how their
// bytes map onto command bytes.
#ifndef TOLVEX_SKF_ASYM_RECORDS_H
#define TOLVEX_SKF_ASYM_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "TolvexSKF.h"

namespace tolvex::skf {

// A 256-bit ECC coordinate as the key sends and receives it.
constexpr size_t kEccCoordinateSize = 32;
constexpr ULONG kEccBitLength = 256;

// Fills the whole ECCPUBLICKEYBLOB from the x and y the key sent (32 bytes each,
// big-endian): BitLen 256, each coordinate right-aligned with its left half
// zeroed, whatever the caller's memory held before.
void WriteEccPublicKey(ECCPUBLICKEYBLOB* blob, const uint8_t* x, const uint8_t* y) noexcept;

}  // namespace tolvex::skf

#endif
