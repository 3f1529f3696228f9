// Linux back-end of the command channel: libusb-1.0 on usbfs.
//
// Every exchange stands alone: init, enumerate, open, take interface 0 from the
// kernel HID driver, one SET_REPORT and one GET_REPORT, give everything back,
// exit. Nothing outlives the call, so a key may be pulled between any two
// commands and the next one simply reports it as unreachable.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "channel/backend.h"
#include "channel/cleanse.h"
#include "channel/frame.h"
#include "channel/key_lock.h"

namespace tolvex::channel {
namespace {

constexpr uint8_t kHostToInterface = 0x21;  // host to device, class, interface
constexpr uint8_t kInterfaceToHost = 0xA1;  // device to host, class, interface
constexpr uint8_t kSetReport = 9;
constexpr uint8_t kGetReport = 1;
constexpr uint16_t kFeatureReport2 = 0x0302;  // report type feature, report ID 2: requests
constexpr uint16_t kFeatureReport1 = 0x0301;  // report type feature, report ID 1: responses
constexpr unsigned kTransferTimeoutMs = 10000;
// Another program (not this library: its callers wait for each other) may hold
// the interface for a moment, and the HID driver may be busy probing the key
// again; both get a short grace before the claim or the re-attach gives up.
constexpr int kBusyRetries = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(20);

// Runs step until it answers something other than LIBUSB_ERROR_BUSY, or the
// grace is over.
template <typename Step>
int RetryWhileBusy(Step step) {
    int result = step();
    for (int i = 0; i < kBusyRetries && result == LIBUSB_ERROR_BUSY; ++i) {
        std::this_thread::sleep_for(kBusyPause);
        result = step();
    }
    return result;
}


// Writes "/dev/bus/usb/BBB/AAA vvvv-pppp" for the device into a name buffer: the
// bus and address in three decimal digits, the IDs in four lower-case hex digits,
// as "%03u/%03u %04x-%04x" prints them (bus and address never exceed 255). Written
// by hand because every exchange names each key on the bus to find its own, and
// snprintf would cost more than the rest of the exchange's own work.
void Name(libusb_device* device, const libusb_device_descriptor& descriptor, char* out) {
    static const char kPrefix[] = "/dev/bus/usb/";
    static const char kHex[] = "0123456789abcdef";
    auto decimal3 = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 100);
        at[1] = static_cast<char>('0' + value / 10 % 10);
        at[2] = static_cast<char>('0' + value % 10);
    };
    auto hex4 = [](char* at, unsigned value) {
        for (int i = 3; i >= 0; --i, value >>= 4) at[i] = kHex[value & 0xF];
    };
    char* p = out;
    std::memcpy(p, kPrefix, sizeof kPrefix - 1);
    p += sizeof kPrefix - 1;
    decimal3(p, libusb_get_bus_number(device));
    p[3] = '/';
    decimal3(p + 4, libusb_get_device_address(device));
    p[7] = ' ';
    hex4(p + 8, descriptor.idVendor);
    p[12] = '-';
    hex4(p + 13, descriptor.idProduct);
    p[17] = '\0';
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

void AttachDriver(libusb_device_handle* handle) {
    RetryWhileBusy([&] { return libusb_attach_kernel_driver(handle, kKeyInterface); });
}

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
    bool claimed = active >= 0 && detach >= 0 &&
                   RetryWhileBusy([&] { return libusb_claim_interface(key.handle, kKeyInterface); }) == 0;
    if (claimed) return 0;
    // Give the HID driver back even when the claim itself failed: the key must
    // not be left without its driver because one exchange could not run.
    if (key.detachedDriver) AttachDriver(key.handle);
    libusb_close(key.handle);
    key = ClaimedKey{};
    return kNotReachable;
}

// Waits for the key's lock (channel/key_lock.h) before the exchange touches the
// bus. A name reaches a key only when it spells the key's bus and address
// exactly as Name() prints them, so the lock is named by those two numbers. It
// is taken before libusb_init: a bus that serialises whole sessions (a shared
// state file) must never be held by a caller that waits for the key.
// Read by hand, as Name() writes: every exchange passes here.
int TakeKeyNamed(const char* name) {
    static const char kPrefix[] = "/dev/bus/usb/";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    auto digits3 = [](const char* at) {
        for (int i = 0; i < 3; ++i)
            if (at[i] < '0' || at[i] > '9') return false;
        return true;
    };
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0) return 0;  // reaches no key
    const char* numbers = name + kPrefixLength;                     // "BBB/AAA"
    if (!digits3(numbers) || numbers[3] != '/' || !digits3(numbers + 4)) return 0;
    char identity[] = "usb-BBB-AAA";
    std::memcpy(identity + 4, numbers, 3);
    std::memcpy(identity + 8, numbers + 4, 3);
    return HoldKey(identity);
}

void ReleaseAndClose(ClaimedKey& key) {
    libusb_release_interface(key.handle, kKeyInterface);
    if (key.detachedDriver) AttachDriver(key.handle);
    libusb_close(key.handle);
    key = ClaimedKey{};
}

// The report carries PINs, keys and decrypted data. It is not cleared up front:
// the bytes it sends are written in full, the answer's bytes are counted, and
// whatever it held is cleansed on every way out, so nothing of the exchange
// outlives this call on the stack. Clearing only what was used keeps a short
// identity read from paying for a full report.
class ReportBuffer {
public:
    ReportBuffer() = default;
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer() { Cleanse(bytes, static_cast<size_t>(used)); }

    void Hold(int count) { used = std::max(used, count); }

    unsigned char bytes[kReportLength];
    int used = 0;
};

int MoveReports(libusb_device_handle* handle, const unsigned char* request, int requestLength,
                unsigned char* response, int responseLength, int reportLength) {
    ReportBuffer buffer;
    reportLength = std::clamp(reportLength, 0, kReportLength);
    if (requestLength != 0) {
        int copied = std::clamp(requestLength + 1, 0, kReportLength);
        buffer.Hold(std::max(copied, reportLength));
        std::memcpy(buffer.bytes, request, copied);
        if (copied < reportLength) std::memset(buffer.bytes + copied, 0, reportLength - copied);
        if (libusb_control_transfer(handle, kHostToInterface, kSetReport, kFeatureReport2, kKeyInterface,
                                    buffer.bytes, static_cast<uint16_t>(reportLength), kTransferTimeoutMs) <= 0)
            return kSetReportFailed;
    }
    if (responseLength != 0) {
        int received = libusb_control_transfer(handle, kInterfaceToHost, kGetReport, kFeatureReport1, kKeyInterface,
                                               buffer.bytes, static_cast<uint16_t>(reportLength), kTransferTimeoutMs);
        if (received <= 0) return kGetReportFailed;
        received = std::min(received, reportLength);
        buffer.Hold(received);
        // A short answer is accepted: the bytes the key did not send read as 0.
        responseLength = std::clamp(responseLength, 0, kReportLength);
        int copied = std::min(received, responseLength);
        std::memcpy(response, buffer.bytes, copied);
        if (copied < responseLength) std::memset(response + copied, 0, responseLength - copied);
    }
    return 0;
}

}  // namespace

int RawExchange(const char* name, const unsigned char* frame, int requestLength, unsigned char* response,
                int responseLength, int reportLength) noexcept {
    // An exchange made outside any exported call still gives its key back.
    ExclusiveCall call;
    if (int busy = TakeKeyNamed(name)) return busy;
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
