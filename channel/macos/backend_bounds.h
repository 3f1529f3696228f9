// Report sizes and exchange bounds of the IOKit back-end. The leading byte of a
// frame is not sent: a report starts with the opcode and is 256 bytes long.
#ifndef TOLVEX_CHANNEL_MACOS_BACKEND_BOUNDS_H
#define TOLVEX_CHANNEL_MACOS_BACKEND_BOUNDS_H

namespace tolvex::channel {

constexpr int kReportLength = 256;  // both feature reports, request and response
constexpr int kMaxRequestLength = 255;  // after the leading byte
constexpr int kMaxResponseLength = 256;

}  // namespace tolvex::channel

#endif
