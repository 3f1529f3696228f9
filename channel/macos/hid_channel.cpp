// macOS back-end of the command channel: IOKit HID.
//
// As on Linux every exchange stands alone, and only keys are ever touched. A key
// is named by the registry entry ID of its HID service. An exchange looks that
// service up by its ID, makes a device object for it, checks that it is a key,
// opens it (shared, not seized: the system's HID driver stays), and moves one
// SET_REPORT and one GET_REPORT of feature reports, each with the same 10 s bound
// as a transfer on Linux; then everything is given back. Enumeration asks a HID
// manager for the key's vendor and products only, never opens it (opening a
// manager opens every device it holds, and one keyboard the process may not read
// fails it and asks the user for permission), and lists the keys in the order of
// their registry entry IDs, which a device set does not keep.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDDevice.h>
#include <IOKit/hid/IOHIDManager.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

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

// Each report call may take as long as a libusb transfer on Linux: long commands
// (key generation on the key's chip) take seconds. The plain report calls would
// wait only the driver's request time-out, 1 s by default, so the calls with a
// time-out are used; the platform takes it in milliseconds.
constexpr CFTimeInterval kReportTimeoutMs = 10000;
// The device reports its own time-out at the bound; the run loop is given a
// margin past it before the exchange gives up on a callback that never comes.
constexpr std::chrono::milliseconds kCallbackBound(11000);

// The run-loop mode the report callbacks are delivered in: our own, so running
// the caller's run loop for them runs nothing else of the caller's.
CFStringRef ReportMode() { return CFSTR("com.tolvex.skf.report"); }

struct ReleaseCF {
    void operator()(CFTypeRef object) const {
        if (object) CFRelease(object);
    }
};
// A CoreFoundation reference the holder owns, released when it goes.
template <typename Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, ReleaseCF>;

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
// without a service has ID 0, which names nothing.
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

bool SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int32_t value) {
    Owned<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
    if (!number) return false;
    CFDictionarySetValue(dictionary, key, number.get());
    return true;
}

// One matching dictionary per product of the key's vendor: the manager then holds
// keys only, whatever else is plugged in.
Owned<CFMutableArrayRef> KeyMatching() {
    Owned<CFMutableArrayRef> criteria(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (!criteria) return nullptr;
    for (uint16_t product : kProductIds) {
        Owned<CFMutableDictionaryRef> one(CFDictionaryCreateMutable(
            kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        if (!one || !SetNumber(one.get(), CFSTR("VendorID"), kVendorId) ||
            !SetNumber(one.get(), CFSTR("ProductID"), product))
            return nullptr;
        CFArrayAppendValue(criteria.get(), one.get());
    }
    return criteria;
}

// The registry entry IDs of the attached keys, in increasing order. The manager is
// never opened: listing needs no open device.
std::vector<uint64_t> KeyEntryIds() {
    std::vector<uint64_t> ids;
    Owned<IOHIDManagerRef> manager(IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone));
    Owned<CFMutableArrayRef> criteria = KeyMatching();
    if (!manager || !criteria) return ids;
    IOHIDManagerSetDeviceMatchingMultiple(manager.get(), criteria.get());
    Owned<CFSetRef> devices(IOHIDManagerCopyDevices(manager.get()));
    if (!devices) return ids;
    CFIndex count = CFSetGetCount(devices.get());
    std::unique_ptr<const void*[]> values(count > 0 ? new (std::nothrow) const void*[count] : nullptr);
    if (!values) return ids;
    CFSetGetValues(devices.get(), values.get());
    for (CFIndex i = 0; i < count; ++i) {
        auto device = static_cast<IOHIDDeviceRef>(const_cast<void*>(values[i]));
        uint64_t entryId = IsTolvex(device) ? RegistryEntryId(device) : 0;
        if (entryId != 0) ids.push_back(entryId);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A device object for the key with that entry ID (the caller releases it), or
// null when no such service exists or it is no key. Nothing is opened here.
IOHIDDeviceRef CreateKey(uint64_t entryId) {
    CFMutableDictionaryRef matching = IORegistryEntryIDMatching(entryId);
    if (!matching) return nullptr;
    io_service_t service = IOServiceGetMatchingService(MACH_PORT_NULL, matching);  // takes `matching`
    if (!service) return nullptr;
    IOHIDDeviceRef device = IOHIDDeviceCreate(kCFAllocatorDefault, service);
    IOObjectRelease(service);  // the device holds its own reference
    if (device && !IsTolvex(device)) {
        CFRelease(device);
        return nullptr;
    }
    return device;
}

struct ReportCompletion {
    bool done = false;
    IOReturn result = kIOReturnError;
    CFIndex length = 0;
};

void OnReport(void* context, IOReturn result, void*, IOHIDReportType, uint32_t, uint8_t*, CFIndex length) {
    auto* completion = static_cast<ReportCompletion*>(context);
    completion->done = true;
    completion->result = result;
    completion->length = length;
}

// Runs this thread's run loop in our mode until the report call's callback has
// come; true when it came with success. A callback still missing after the bound
// never comes later: the device is unscheduled before anything is released.
bool AwaitReport(ReportCompletion& completion) {
    auto end = std::chrono::steady_clock::now() + kCallbackBound;
    while (!completion.done) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        SInt32 ran = CFRunLoopRunInMode(ReportMode(), std::chrono::duration<double>(left).count(), true);
        if (ran == kCFRunLoopRunFinished || ran == kCFRunLoopRunStopped) break;
    }
    return completion.done && completion.result == kIOReturnSuccess;
}

// The report pair on an opened device scheduled in our mode. The request goes
// without its leading byte; the answer must be at least as long as the caller
// asked for (current macOS reports the whole buffer, older drivers the bytes
// received). The report carries PINs, keys and decrypted data: it is cleansed on
// every way out.
int MoveReports(IOHIDDeviceRef device, const unsigned char* request, int requestLength, unsigned char* response,
                int responseLength) {
    CleansedBuffer<kReportLength> buffer;
    uint8_t* report = buffer.bytes;
    std::memcpy(report, request + 1, static_cast<size_t>(std::clamp(requestLength, 0, kReportLength)));
    ReportCompletion sent;
    if (IOHIDDeviceSetReportWithCallback(device, kIOHIDReportTypeFeature, kRequestReportId, report, kReportLength,
                                         kReportTimeoutMs, OnReport, &sent) != kIOReturnSuccess ||
        !AwaitReport(sent))
        return kSetReportFailed;
    Cleanse(report, kReportLength);
    ReportCompletion received;
    CFIndex length = kReportLength;
    if (IOHIDDeviceGetReportWithCallback(device, kIOHIDReportTypeFeature, kResponseReportId, report, &length,
                                         kReportTimeoutMs, OnReport, &received) != kIOReturnSuccess ||
        !AwaitReport(received) || received.length < responseLength)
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
    Owned<IOHIDDeviceRef> device(CreateKey(entryId));
    if (!device) return kNotReachable;
    int result = kNotReachable;
    IOReturn opened = IOHIDDeviceOpen(device.get(), kIOHIDOptionsTypeNone);
    if (opened == kIOReturnSuccess) {
        CFRunLoopRef runLoop = CFRunLoopGetCurrent();
        IOHIDDeviceScheduleWithRunLoop(device.get(), runLoop, ReportMode());
        result = MoveReports(device.get(), frame, requestLength, response, responseLength);
        IOHIDDeviceUnscheduleFromRunLoop(device.get(), runLoop, ReportMode());
    }
    // A key seized by another process opens all the same, and must be closed.
    if (opened == kIOReturnSuccess || opened == kIOReturnExclusiveAccess)
        IOHIDDeviceClose(device.get(), kIOHIDOptionsTypeNone);
    return result;
}

int NameOfKey(int index, char* name) noexcept {
    name[0] = '\0';
    std::vector<uint64_t> ids;
    try {
        ids = KeyEntryIds();
    } catch (const std::bad_alloc&) {
        return kNotReachable;
    }
    if (index < 0 || static_cast<size_t>(index) >= ids.size()) return kNotReachable;
    unsigned long long entryId = ids[static_cast<size_t>(index)];
    std::snprintf(name, kNameBufferSize, "iohid:%llx", entryId);
    return 0;
}

}  // namespace tolvex::channel
