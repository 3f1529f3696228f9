// The IOKit back-end's internal entry point, shared by the exported Tolvex members.
#ifndef TOLVEX_CHANNEL_MACOS_HID_CHANNEL_H
#define TOLVEX_CHANNEL_MACOS_HID_CHANNEL_H

namespace tolvex::channel {

// One self-contained exchange with the key of the given name ("iohid:" and its
// registry entry ID in hexadecimal): the frame without its leading byte
// (requestLength bytes from request + 1), zero-filled, as feature report 2 of 256
// bytes, then feature report 1 read back, of which responseLength bytes (at most
// 256) must have come and are copied to response. Returns 0, -92, -93 or -94;
// response is written only on 0.
int RawFeature(const char* name, unsigned char* request, int requestLength, unsigned char* response,
               int responseLength);

}  // namespace tolvex::channel

#endif
