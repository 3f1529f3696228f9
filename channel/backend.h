// The contract between the command channel and its back-end: the bounds of one
// exchange, the raw exchange and the enumeration of keys with their names. The
// libusb back-end (channel/linux) and the IOKit back-end (channel/macos) each
// implement it; everything above it is written once.
#ifndef TOLVEX_CHANNEL_BACKEND_H
#define TOLVEX_CHANNEL_BACKEND_H

#include <cstddef>
#include <cstdint>

#include "channel/frame.h"

namespace tolvex::channel {

// The build defines TOLVEX_CHANNEL_IOKIT for the IOKit back-end; without it the
// bounds are the libusb back-end's, so every header compiles on its own.
#ifdef TOLVEX_CHANNEL_IOKIT
// The leading byte of a frame is not sent: a report starts with the opcode.
constexpr bool kIoKitBackend = true;
constexpr int kReportLength = 256;     // both feature reports, request and response
constexpr int kIdReportLength = 256;   // the identity reads use the same reports
constexpr int kMaxRequestLength = 255;  // after the leading byte
constexpr int kMaxResponseLength = 256;
#else
// Every report carries the leading byte, so a full request is 256 bytes after it.
constexpr bool kIoKitBackend = false;
constexpr int kReportLength = 257;      // every command exchange and the chip-ID read
constexpr int kIdReportLength = 21;     // the two short identity reads
constexpr int kMaxRequestLength = 256;  // after the leading byte
constexpr int kMaxResponseLength = 257;
#endif

// One self-contained SET_REPORT / GET_REPORT pair with the key of the given
// name. `frame` is the leading byte and requestLength bytes after it;
// responseLength bytes of the answer are copied to `response` (only on 0).
// reportLength is the libusb back-end's transfer size (kReportLength or
// kIdReportLength); the IOKit back-end always moves kReportLength. Nothing of the
// frame or the answer stays in the back-end's own buffers after it returns.
// Returns 0, kNotReachable, kSetReportFailed or kGetReportFailed.
int RawExchange(const char* name, const unsigned char* frame, int requestLength, unsigned char* response,
                int responseLength, int reportLength) noexcept;

// Writes the name of the lock of the key with this identity (the number the
// back-end passes to HoldKey, channel/key_lock.h) for the lock's files: a short
// word of letters, digits and dashes.
void KeyLockName(uint64_t identity, char* name, size_t size) noexcept;

// Writes the name of the index-th attached key (counting keys only) into a
// buffer of kNameBufferSize; 0, or kNotReachable when there is no such key.
int NameOfKey(int index, char* name) noexcept;

}  // namespace tolvex::channel

#endif
