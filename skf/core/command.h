// Building one command frame and sending it to the key of a device handle.
#ifndef TOLVEX_SKF_CORE_COMMAND_H
#define TOLVEX_SKF_CORE_COMMAND_H

#include <cstddef>
#include <cstdint>

#include "channel/backend.h"
#include "skf/core/handles.h"

namespace tolvex::skf {

// A request frame: the leading byte 0, the opcode, then parameters appended in
// order (integers little-endian). It never allocates; appending past the
// largest request marks the frame over-long, and the channel refuses to send it.
class CommandFrame {
public:
    explicit CommandFrame(uint8_t opcode) { bytes_[1] = opcode; }

    CommandFrame& Byte(uint8_t value) { return Bytes(&value, 1); }
    CommandFrame& Le16(uint16_t value);
    CommandFrame& Le32(uint32_t value);
    CommandFrame& Bytes(const void* data, size_t size);

    unsigned char* data() { return bytes_; }
    // Bytes after the leading byte, as the channel counts them.
    int length() const { return length_; }

private:
    unsigned char bytes_[1 + channel::kMaxRequestLength] = {};
    int length_ = 1;
};

// One exchange with the key the device handle names: the response buffer is
// cleared, then filled; the result is the mapped SKF code.
ULONG Transfer(DeviceContext* device, CommandFrame& frame, uint8_t* response, int responseLength) noexcept;

// Reads integers out of a response.
inline uint16_t Le16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32At(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace tolvex::skf

#endif
