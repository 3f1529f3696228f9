#include "skf/asym/records.h"

#include <cstring>

namespace tolvex::skf {

namespace {

constexpr size_t kEccFieldSize = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
static_assert(sizeof(ECCPUBLICKEYBLOB::XCoordinate) == kEccFieldSize, "64-byte coordinate fields");
static_assert(sizeof(ECCPUBLICKEYBLOB::YCoordinate) == kEccFieldSize, "64-byte coordinate fields");

// The value goes into the right half of a 64-byte field; the left half is zero.
void WriteRightAligned(BYTE* field, const uint8_t* value) {
    constexpr size_t kPadding = kEccFieldSize - kEccCoordinateSize;
    std::memset(field, 0, kPadding);
    std::memcpy(field + kPadding, value, kEccCoordinateSize);
}

}  // namespace

void WriteEccPublicKey(ECCPUBLICKEYBLOB* blob, const uint8_t* x, const uint8_t* y) noexcept {
    blob->BitLen = kEccBitLength;
    WriteRightAligned(blob->XCoordinate, x);
    WriteRightAligned(blob->YCoordinate, y);
}

}  // namespace tolvex::skf
