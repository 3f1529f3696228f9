// The Linux back-end's internal entry points, shared by the exported Tolvex members.
#ifndef TOLVEX_CHANNEL_LINUX_USB_CHANNEL_H
#define TOLVEX_CHANNEL_LINUX_USB_CHANNEL_H

#include <libusb-1.0/libusb.h>

namespace tolvex::channel {

// Writes "/dev/bus/usb/BBB/AAA vvvv-pppp" for the device into a 260-byte buffer.
void Name(libusb_device* device, const libusb_device_descriptor& descriptor, char* out);

// One self-contained SET_REPORT / GET_REPORT pair with the key of the given name,
// each transfer moving reportLength bytes. Returns 0, -92, -93 or -94.
int Feature(const char* name, unsigned char* request, int requestLength, unsigned char* response,
            int responseLength, int reportLength);

}  // namespace tolvex::channel

#endif
