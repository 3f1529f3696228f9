// Report sizes and exchange bounds of the libusb back-end. Every report carries
// the leading byte, so a full request is 256 bytes after it.
#ifndef TOLVEX_CHANNEL_LINUX_BACKEND_BOUNDS_H
#define TOLVEX_CHANNEL_LINUX_BACKEND_BOUNDS_H

namespace tolvex::channel {

// Every SkfTransfer exchange and the chip-ID read move 257 bytes; the two short
// identity reads move 21.
constexpr int kReportLength = 257;
constexpr int kIdReportLength = 21;
constexpr int kMaxRequestLength = 256;  // after the leading byte
constexpr int kMaxResponseLength = 257;

}  // namespace tolvex::channel

#endif
