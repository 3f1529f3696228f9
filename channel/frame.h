// What both channel back-ends share: the key's USB identity, the transport error
// values and the device status in a response. The bounds of one exchange are the
// back-end's (channel/backend.h).
#ifndef TOLVEX_CHANNEL_FRAME_H
#define TOLVEX_CHANNEL_FRAME_H

#include <cstdint>

namespace tolvex::channel {

constexpr uint16_t kVendorId = 0x3689;
constexpr uint16_t kProductIds[] = {0x8762, 0x2020};
constexpr int kKeyInterface = 0;

// Every buffer that receives a device name has this size (259 characters and the NUL).
constexpr int kNameBufferSize = 260;

constexpr int kMinResponseLength = 2;  // the device status

// Transport results produced by the library itself (everything else is a device status).
constexpr int kNotReachable = -92;
constexpr int kSetReportFailed = -93;
constexpr int kGetReportFailed = -94;
constexpr int kBadTransferArgument = -67;
constexpr int kBadArgument = -911;
constexpr int kMalformedChipId = -50;
constexpr int kNotSupported = -25;
// Another caller kept the key past the wait bound (channel/key_lock.h). Outside
// the 16-bit range, so it can never be mistaken for a status the key sent.
constexpr int kKeyBusy = -65536;

// Wide enough for both back-ends' sources: 16-bit descriptor fields on Linux,
// 32-bit signed properties (-1 for a missing one) on macOS.
inline bool IsKeyIdentity(int32_t vendor, int32_t product) {
    if (vendor != kVendorId) return false;
    for (uint16_t id : kProductIds)
        if (product == id) return true;
    return false;
}

// An ID word of the identity read: four bytes, most significant first.
inline uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Bytes 0 and 1 of a response: signed 16-bit little-endian, sign-extended.
inline int DeviceStatus(const unsigned char* response) {
    return static_cast<int16_t>(static_cast<uint16_t>(response[0] | (response[1] << 8)));
}

}  // namespace tolvex::channel

#endif
