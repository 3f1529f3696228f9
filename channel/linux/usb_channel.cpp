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


// A key's name: "/dev/bus/usb/BBB/AAA vvvv-pppp", the bus and address in three
// decimal digits (they never exceed 255), the IDs in four lower-case hex digits
// each. Every name is exactly this long, which lets reading one back check its
// length first and then read fixed places.
constexpr char kNamePrefix[] = "/dev/bus/usb/";
constexpr size_t kPrefixLength = sizeof kNamePrefix - 1;
constexpr size_t kNameLength = sizeof "/dev/bus/usb/BBB/AAA vvvv-pppp" - 1;
constexpr size_t kIdsLength = sizeof "vvvv-pppp" - 1;
static_assert(kNameLength < kNameBufferSize, "a key's name fits the caller's buffer");

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a key's IDs as its name spells them, "vvvv-pppp" and a NUL.
void WriteIds(const libusb_device_descriptor& descriptor, char* out) {
    auto hex4 = [](char* at, unsigned value) {
        at[0] = kHexDigits[value >> 12 & 0xF];
        at[1] = kHexDigits[value >> 8 & 0xF];
        at[2] = kHexDigits[value >> 4 & 0xF];
        at[3] = kHexDigits[value & 0xF];
    };
    hex4(out, descriptor.idVendor);
    out[4] = '-';
    hex4(out + 5, descriptor.idProduct);
    out[kIdsLength] = '\0';
}

// Writes the device's name into a name buffer. Written by hand because every
// exchange names a key, and snprintf would cost more than the rest of the
// exchange's own work.
void Name(libusb_device* device, const libusb_device_descriptor& descriptor, char* out) {
    auto decimal3 = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 100);
        at[1] = static_cast<char>('0' + value / 10 % 10);
        at[2] = static_cast<char>('0' + value % 10);
    };
    char* p = out;
    std::memcpy(p, kNamePrefix, kPrefixLength);
    p += kPrefixLength;
    decimal3(p, libusb_get_bus_number(device));
    p[3] = '/';
    decimal3(p + 4, libusb_get_device_address(device));
    p[7] = ' ';
    WriteIds(descriptor, p + 8);
}

bool ReadKeyDescriptor(libusb_device* device, libusb_device_descriptor& descriptor) {
    return libusb_get_device_descriptor(device, &descriptor) == 0 &&
           IsKeyIdentity(descriptor.idVendor, descriptor.idProduct);
}

// A key's name read back: its bus and address, and where its IDs are spelled.
struct KeyAddress {
    unsigned bus = 0, address = 0;
    const char* ids = nullptr;  // "vvvv-pppp", exactly kIdsLength characters
};

// Reads the bus and address of a name spelled as Name() writes it; any other
// spelling names no key. The IDs are compared with the device's own once it is
// found. Every exchange passes here, so the name is measured once (strnlen
// reads no further than the length it is given or the name's end) and the rest
// is read at fixed places inside it.
bool ReadName(const char* name, KeyAddress& key) {
    // Three decimal digits, at most 255 (no bus or address is larger, and the
    // lock's identity holds each in 8 bits: a larger one would name another key's
    // lock); a character below '0' wraps around to a large value.
    auto decimal3 = [](const char* at, unsigned& value) {
        auto digit = [](char ch) { return static_cast<unsigned>(static_cast<unsigned char>(ch)) - '0'; };
        unsigned d0 = digit(at[0]), d1 = digit(at[1]), d2 = digit(at[2]);
        value = d0 * 100 + d1 * 10 + d2;
        return d0 <= 9 && d1 <= 9 && d2 <= 9 && value <= 255;
    };
    if (strnlen(name, kNameLength + 1) != kNameLength || std::memcmp(name, kNamePrefix, kPrefixLength) != 0)
        return false;
    const char* numbers = name + kPrefixLength;  // "BBB/AAA vvvv-pppp"
    if (!decimal3(numbers, key.bus) || numbers[3] != '/' || !decimal3(numbers + 4, key.address) || numbers[7] != ' ')
        return false;
    key.ids = numbers + 8;
    return true;
}

// Whether the name's IDs are exactly what WriteIds writes for the device.
bool SpellsIds(const char* ids, const libusb_device_descriptor& descriptor) {
    char spelled[kIdsLength + 1];
    WriteIds(descriptor, spelled);
    return std::memcmp(ids, spelled, kIdsLength) == 0;
}

// The key Name() would call by the name read into `key`.
libusb_device* FindKey(libusb_device** list, ssize_t count, const KeyAddress& key) {
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != key.bus || libusb_get_device_address(list[i]) != key.address)
            continue;
        libusb_device_descriptor descriptor;
        return ReadKeyDescriptor(list[i], descriptor) && SpellsIds(key.ids, descriptor) ? list[i] : nullptr;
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
    KeyAddress key;
    bool named = ReadName(name, key);
    // The key's lock (channel/key_lock.h) comes before the exchange touches the
    // bus. A name reaches a key only when it spells the key's bus and address
    // exactly as Name() prints them, so the lock is named by those two
    // numbers. It is taken before libusb_init: a bus that serialises whole
    // sessions (a shared state file) must never be held by a caller that waits
    // for the key.
    if (named) {
        if (int busy = HoldKey(key.bus << 8 | key.address)) return busy;
    }
    if (libusb_init(nullptr) < 0) return kNotReachable;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    libusb_device* device = named && count > 0 ? FindKey(list, count, key) : nullptr;
    ClaimedKey claimed;
    int result = device ? OpenAndClaim(device, claimed) : kNotReachable;
    if (count >= 0 && list) libusb_free_device_list(list, 1);  // the open handle keeps its device
    if (result == 0) {
        result = MoveReports(claimed.handle, frame, requestLength, response, responseLength, reportLength);
        ReleaseAndClose(claimed);
    }
    libusb_exit(nullptr);
    return result;
}

void KeyLockName(uint64_t identity, char* name, size_t size) noexcept {
    std::snprintf(name, size, "usb-%03u-%03u", static_cast<unsigned>(identity >> 8 & 0xFF),
                  static_cast<unsigned>(identity & 0xFF));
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
