#include "skf/core/command.h"

#include <cstring>

#include "channel/channel.h"
#include "skf/core/status.h"

namespace tolvex::skf {

CommandFrame& CommandFrame::Le16(uint16_t value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return Bytes(bytes, sizeof bytes);
}

CommandFrame& CommandFrame::Le32(uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Bytes(bytes, sizeof bytes);
}

CommandFrame& CommandFrame::Bytes(const void* data, size_t size) {
    if (length_ > channel::kMaxRequestLength || size > static_cast<size_t>(channel::kMaxRequestLength - length_)) {
        length_ = channel::kMaxRequestLength + 1;  // refused by the channel as over-long
        return *this;
    }
    if (size) std::memcpy(bytes_ + 1 + length_, data, size);
    length_ += static_cast<int>(size);
    return *this;
}

ULONG Transfer(DeviceContext* device, CommandFrame& frame, uint8_t* response, int responseLength) noexcept {
    std::memset(response, 0, static_cast<size_t>(responseLength));
    return MapError(channel::Transfer(device->name, frame.data(), frame.length(), response, responseLength));
}

}  // namespace tolvex::skf
