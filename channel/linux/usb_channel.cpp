// Linux back-end of the command channel: libusb-1.0 on usbfs.
//
// Every exchange stands alone: init, enumerate, open, take interface 0 from the
// kernel HID driver, one SET_REPORT and one GET_REPORT, give everything back,
// exit. Nothing outlives the call, so a key may be pulled between any two
// commands and the next one simply reports it as unreachable.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channel/backend.h"
#include "channel/cleanse.h"
#include "channel/frame.h"

namespace tolvex::channel {
namespace {

constexpr uint8_t kHostToInterface = 0x21;  // host to device, class, interface
constexpr uint8_t kInterfaceToHost = 0xA1;  // device to host, class, interface
constexpr uint8_t kSetReport = 9;
constexpr uint8_t kGetReport = 1;
constexpr uint16_t kFeatureReport2 = 0x0302;  // report type feature, report ID 2: requests
constexpr uint16_t kFeatureReport1 = 0x0301;  // report type feature, report ID 1: responses
constexpr unsigned kTransferTimeoutMs = 10000;

// Writes "/dev/bus/usb/BBB/AAA vvvv-pppp" for the device into a name buffer.
void Name(libusb_device* device, const libusb_device_descriptor& descriptor, char* out) {
    std::snprintf(out, kNameBufferSize, "/dev/bus/usb/%03u/%03u %04x-%04x",
                  static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)),
                  static_cast<unsigned>(descriptor.idVendor), static_cast<unsigned>(descriptor.idProduct));
}

bool ReadKeyDescriptor(libusb_device* device, libusb_device_descriptor& descriptor) {
    return libusb_get_device_descriptor(device, &descriptor) == 0 &&
           IsKeyIdentity(descriptor.idVendor, descriptor.idProduct);
}

libusb_device* FindByName(libusb_device** list, ssize_t count, const char* name) {
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (!ReadKeyDescriptor(list[i], descriptor)) continue;
        char candidate[kNameBufferSize] = {};
        Name(list[i], descriptor, candidate);
        if (std::strcmp(candidate, name) == 0) return list[i];
    }
    return nullptr;
}

struct ClaimedKey {
    libusb_device_handle* handle = nullptr;
    bool detachedDriver = false;
};

// Opens the key and claims interface 0, detaching the kernel HID driver first
// when it is bound. On failure nothing stays open, claimed or detached.
int OpenAndClaim(libusb_device* device, ClaimedKey& key) {
    if (libusb_open(device, &key.handle) != 0) return kNotReachable;
    int active = libusb_kernel_driver_active(key.handle, kKeyInterface);
    int detach = 0;
    if (active == 1) {
        detach = libusb_detach_kernel_driver(key.handle, kKeyInterface);
        key.detachedDriver = detach == 0;
    }
    bool claimed = active >= 0 && detach >= 0 && libusb_claim_interface(key.handle, kKeyInterface) == 0;
    if (claimed) return 0;
    // Give the HID driver back even when the claim itself failed: the key must
    // not be left without its driver because one exchange could not run.
    if (key.detachedDriver) libusb_attach_kernel_driver(key.handle, kKeyInterface);
    libusb_close(key.handle);
    key = ClaimedKey{};
    return kNotReachable;
}

void ReleaseAndClose(ClaimedKey& key) {
    libusb_release_interface(key.handle, kKeyInterface);
    if (key.detachedDriver) libusb_attach_kernel_driver(key.handle, kKeyInterface);
    libusb_close(key.handle);
    key = ClaimedKey{};
}

int MoveReports(libusb_device_handle* handle, const unsigned char* request, int requestLength,
                unsigned char* response, int responseLength, int reportLength) {
    // The report carries PINs, keys and decrypted data: it is cleansed on every
    // way out, so nothing of the exchange outlives this call on the stack.
    CleansedBuffer<kReportLength> buffer;
    reportLength = std::clamp(reportLength, 0, kReportLength);
    if (requestLength != 0) {
        std::memcpy(buffer.bytes, request, std::clamp(requestLength + 1, 0, kReportLength));
        if (libusb_control_transfer(handle, kHostToInterface, kSetReport, kFeatureReport2, kKeyInterface,
                                    buffer.bytes, static_cast<uint16_t>(reportLength), kTransferTimeoutMs) <= 0)
            return kSetReportFailed;
    }
    if (responseLength != 0) {
        Cleanse(buffer.bytes, sizeof buffer.bytes);
        // A short answer is accepted: the bytes the key did not send read as 0.
        if (libusb_control_transfer(handle, kInterfaceToHost, kGetReport, kFeatureReport1, kKeyInterface,
                                    buffer.bytes, static_cast<uint16_t>(reportLength), kTransferTimeoutMs) <= 0)
            return kGetReportFailed;
        std::memcpy(response, buffer.bytes, std::clamp(responseLength, 0, kReportLength));
    }
    return 0;
}

}  // namespace

int RawExchange(const char* name, const unsigned char* frame, int requestLength, unsigned char* response,
                int responseLength, int reportLength) noexcept {
    if (libusb_init(nullptr) < 0) return kNotReachable;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    libusb_device* device = count > 0 ? FindByName(list, count, name) : nullptr;
    ClaimedKey key;
    int result = device ? OpenAndClaim(device, key) : kNotReachable;
    if (count >= 0 && list) libusb_free_device_list(list, 1);  // the open handle keeps its device
    if (result == 0) {
        result = MoveReports(key.handle, frame, requestLength, response, responseLength, reportLength);
        ReleaseAndClose(key);
    }
    libusb_exit(nullptr);
    return result;
}

int NameOfKey(int index, char* name) noexcept {
    name[0] = '\0';
    if (libusb_init(nullptr) < 0) return kNotReachable;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    int result = kNotReachable;
    int seen = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (!ReadKeyDescriptor(list[i], descriptor)) continue;
        if (seen++ == index) {
            Name(list[i], descriptor, name);
            result = 0;
            break;
        }
    }
    if (count >= 0 && list) libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    return result;
}

}  // namespace tolvex::channel
