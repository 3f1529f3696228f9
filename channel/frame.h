// What both channel back-ends share: the key's USB identity, the bounds of one
// exchange, the transport error values and the device status in a response.
#ifndef TOLVEX_CHANNEL_FRAME_H
#define TOLVEX_CHANNEL_FRAME_H

#include <cstdint>

namespace tolvex::channel {

constexpr uint16_t kVendorId = 0x3689;
constexpr uint16_t kProductIds[] = {0x8762, 0x2020};
constexpr int kKeyInterface = 0;

// Every buffer that receives a device name has this size (259 characters and the NUL).
constexpr int kNameBufferSize = 260;

// Report lengths on Linux: every SkfTransfer exchange and the chip-ID read move 257
// bytes; the two short identity reads move 21.
constexpr int kReportLength = 257;
constexpr int kIdReportLength = 21;
constexpr int kMaxRequestLength = 256;  // after the leading byte
constexpr int kMinResponseLength = 2;   // the device status
constexpr int kMaxResponseLength = 257;

// Transport results produced by the library itself (everything else is a device status).
constexpr int kNotReachable = -92;
constexpr int kSetReportFailed = -93;
constexpr int kGetReportFailed = -94;
constexpr int kBadTransferArgument = -67;
constexpr int kBadArgument = -911;
constexpr int kMalformedChipId = -50;
constexpr int kNotSupported = -25;

inline bool IsKeyIdentity(uint16_t vendor, uint16_t product) {
    if (vendor != kVendorId) return false;
    for (uint16_t id : kProductIds)
        if (product == id) return true;
    return false;
}

// Bytes 0 and 1 of a response: signed 16-bit little-endian, sign-extended.
inline int DeviceStatus(const unsigned char* response) {
    return static_cast<int16_t>(static_cast<uint16_t>(response[0] | (response[1] << 8)));
}

}  // namespace tolvex::channel

#endif
