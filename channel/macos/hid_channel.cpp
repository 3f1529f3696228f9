// macOS back-end of the command channel: the IOKit HID manager.
//
// As on Linux every exchange stands alone. A fresh HID manager lists the HID
// devices; the key with the wanted registry entry ID is retained and the manager
// is closed and dropped; the device is opened (shared, not seized: the system's
// HID driver stays) for one SET_REPORT and one GET_REPORT of feature reports,
// then closed and released. Every manager, device set, array and device reference
// taken is given back on every path, and nothing outlives the call.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDDevice.h>
#include <IOKit/hid/IOHIDManager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "channel/backend.h"
#include "channel/cleanse.h"
#include "channel/frame.h"
#include "channel/key_lock.h"

namespace tolvex::channel {
namespace {

constexpr CFIndex kRequestReportId = 2;
constexpr CFIndex kResponseReportId = 1;
constexpr char kNamePrefix[] = "iohid:";
constexpr size_t kNamePrefixLength = sizeof kNamePrefix - 1;
constexpr int32_t kMissingProperty = -1;  // what an absent or non-number product ID counts as

// A property of the device as a 32-bit signed number; false when the device has
// no such property or it is not a number.
bool ReadNumberProperty(IOHIDDeviceRef device, CFStringRef key, int32_t* value) {
    CFTypeRef property = IOHIDDeviceGetProperty(device, key);
    if (!property || CFGetTypeID(property) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, value);
}

bool IsTolvex(IOHIDDeviceRef device) {
    int32_t vendor = 0;
    if (!ReadNumberProperty(device, CFSTR("VendorID"), &vendor) || vendor != kVendorId) return false;
    int32_t product = kMissingProperty;
    if (!ReadNumberProperty(device, CFSTR("ProductID"), &product)) product = kMissingProperty;
    return IsKeyIdentity(vendor, product);
}

// The registry entry ID of the device's service: what names a key. A device
// without a service has ID 0.
uint64_t RegistryEntryId(IOHIDDeviceRef device) {
    io_service_t service = IOHIDDeviceGetService(device);
    uint64_t entryId = 0;
    if (!service || IORegistryEntryGetRegistryEntryID(service, &entryId) != KERN_SUCCESS) return 0;
    return entryId;
}

// Reads a name back with the format it was printed with, "iohid:%llx", so names
// compare by number: either case, leading zeros and anything after the digits name
// the same key. strtoull is what the %llx conversion does, minus scanf's undefined
// result for a number that does not fit.
bool ParseName(const char* name, uint64_t* entryId) {
    if (!name || std::strncmp(name, kNamePrefix, kNamePrefixLength) != 0) return false;
    const char* digits = name + kNamePrefixLength;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits, &end, 16);
    if (end == digits) return false;
    *entryId = value;
    return true;
}

// A new manager that lists every HID device; keys are told apart by IsTolvex.
IOHIDManagerRef CreateAllDevicesManager() {
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    if (manager) IOHIDManagerSetDeviceMatching(manager, nullptr);
    return manager;
}

// Calls visit(device) for the manager's keys, in the order the device set hands
// them out, until it returns true. The set and the array are released before this
// returns, so a device that must outlive the walk is retained by visit.
template <typename Visit>
void ForEachKey(IOHIDManagerRef manager, Visit visit) {
    CFSetRef devices = IOHIDManagerCopyDevices(manager);
    if (!devices) return;
    CFIndex count = CFSetGetCount(devices);
    std::unique_ptr<const void*[]> values(count > 0 ? new (std::nothrow) const void*[count] : nullptr);
    if (values) {
        CFSetGetValues(devices, values.get());
        for (CFIndex i = 0; i < count; ++i) {
            auto device = static_cast<IOHIDDeviceRef>(const_cast<void*>(values[i]));
            if (IsTolvex(device) && visit(device)) break;
        }
    }
    CFRelease(devices);
}

// The key with that entry ID, retained (the caller releases it), or null.
IOHIDDeviceRef RetainKey(uint64_t entryId) {
    IOHIDManagerRef manager = CreateAllDevicesManager();
    if (!manager) return nullptr;
    IOHIDDeviceRef found = nullptr;
    if (IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone) == kIOReturnSuccess) {
        ForEachKey(manager, [&](IOHIDDeviceRef device) {
            if (RegistryEntryId(device) != entryId) return false;
            CFRetain(device);
            found = device;
            return true;
        });
        IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
    }
    CFRelease(manager);
    return found;
}

// The report pair on an opened device. The request goes without its leading
// byte; the answer must be at least as long as the caller asked for. The report
// carries PINs, keys and decrypted data: it is cleansed on every way out.
int MoveReports(IOHIDDeviceRef device, const unsigned char* request, int requestLength, unsigned char* response,
                int responseLength) {
    CleansedBuffer<kReportLength> buffer;
    uint8_t* report = buffer.bytes;
    std::memcpy(report, request + 1, static_cast<size_t>(std::clamp(requestLength, 0, kReportLength)));
    if (IOHIDDeviceSetReport(device, kIOHIDReportTypeFeature, kRequestReportId, report, kReportLength) !=
        kIOReturnSuccess)
        return kSetReportFailed;
    Cleanse(report, kReportLength);
    CFIndex received = kReportLength;
    if (IOHIDDeviceGetReport(device, kIOHIDReportTypeFeature, kResponseReportId, report, &received) !=
            kIOReturnSuccess ||
        received < responseLength)
        return kGetReportFailed;
    std::memcpy(response, report, static_cast<size_t>(std::clamp(responseLength, 0, kReportLength)));
    return 0;
}

}  // namespace

void KeyLockName(uint64_t identity, char* name, size_t size) noexcept {
    std::snprintf(name, size, "iohid-%llx", static_cast<unsigned long long>(identity));
}

int RawExchange(const char* name, const unsigned char* frame, int requestLength, unsigned char* response,
                int responseLength, int) noexcept {
    // An exchange made outside any exported call still gives its key back.
    ExclusiveCall call;
    uint64_t entryId = 0;
    if (!ParseName(name, &entryId)) return kNotReachable;
    // The lock is named by the number, not the caller's spelling of it, so
    // "iohid:A3C" and "iohid:0a3c" meet at one lock. Without it another
    // caller's SET_REPORT could land between this SET_REPORT and its GET_REPORT.
    if (int busy = HoldKey(entryId)) return busy;
    IOHIDDeviceRef device = RetainKey(entryId);
    if (!device) return kNotReachable;
    int result = kNotReachable;
    if (IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone) == kIOReturnSuccess) {
        result = MoveReports(device, frame, requestLength, response, responseLength);
        IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
    }
    CFRelease(device);
    return result;
}

int NameOfKey(int index, char* name) noexcept {
    name[0] = '\0';
    IOHIDManagerRef manager = CreateAllDevicesManager();
    if (!manager) return kNotReachable;
    // A manager that cannot be opened still lists its devices.
    (void)IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone);
    int seen = 0;
    ForEachKey(manager, [&](IOHIDDeviceRef device) {
        if (seen++ != index) return false;
        std::snprintf(name, kNameBufferSize, "iohid:%llx", static_cast<unsigned long long>(RegistryEntryId(device)));
        return true;
    });
    IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
    CFRelease(manager);
    return name[0] ? 0 : kNotReachable;
}

}  // namespace tolvex::channel
