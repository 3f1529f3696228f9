// The HID device calls of the IOKit stand-in: opening, the feature reports (the
// plain calls and the ones with a time-out and a callback) and the run loop that
// delivers the callbacks.
//
// Where macOS refuses something (reports on a device that is not open or is
// seized elsewhere, a device that is gone, a request that outlasts its time-out),
// so does the stand-in, with the platform's IOReturn.
#include <unistd.h>

#include <algorithm>

#include "standin.h"

using namespace vbus::iokit::detail;
using vbus::ControlRecord;
using vbus::Step;
using vbus::detail::TakeFault;
using vbus::iokit::Access;
using vbus::iokit::GetLength;
using vbus::iokit::Presentation;

namespace {

constexpr CFIndex kCommandReportId = 2;
constexpr CFIndex kAnswerReportId = 1;
constexpr CFIndex kKeyReportSize = 256;   // both feature reports of a key, as IOKit sees them
// Log records describe a report call in the terms of a USB control transfer, as the
// libusb front logs them: SET_REPORT / GET_REPORT, wValue = report type and ID.
constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kSetReport = 9;
constexpr uint8_t kGetReportType = 0xA1;
constexpr uint8_t kGetReport = 1;

// How long a report request may take. The plain calls pass no time-out (IOHIDFamily
// IOHIDLib/IOHIDDeviceClass.m:1372 and :1478 set one only with a callback), and
// the driver then waits its request time-out, 1,000 ms unless the device's
// property says otherwise (IOHIDFamily/IOHIDDeviceTypes.h:300,
// AppleUserHIDDevice.cpp:253). A time-out given with a callback is in
// milliseconds (IOKitUser hid.subproj/IOHIDDevice.h:674) and counts only between
// 50 ms and 1,200 s; outside, the default holds (AppleUserHIDDevice.cpp:732,
// IOHIDDevice.cpp:2231).
constexpr unsigned kDefaultTimeoutMs = 1000;
constexpr double kMinTimeoutMs = 50, kMaxTimeoutMs = 1200000;

unsigned TimeoutMs(CFTimeInterval requested) {
    return requested >= kMinTimeoutMs && requested <= kMaxTimeoutMs ? static_cast<unsigned>(requested)
                                                                    : kDefaultTimeoutMs;
}

uint16_t ReportValue(IOHIDReportType type, CFIndex reportId) {
    return static_cast<uint16_t>(((static_cast<int>(type) + 1) << 8) | (reportId & 0xFF));
}

// The checks of every report call, in the driver's order (IOHIDFamily
// IOHIDLibUserClient.cpp:1891-1894 for GET, :1998-2001 for SET): open, not
// seized by another client, still attached.
IOReturn CheckReportCall(const StandInHIDDevice& handle) {
    if (!handle.open) return kIOReturnNotOpen;
    if (handle.seized) return kIOReturnExclusiveAccess;
    if (!handle.device->plugged) return kIOReturnNotAttached;
    return kIOReturnSuccess;
}

// A SET_REPORT as the key sees it; *delayMicros: how long the key takes over it.
IOReturn SetReportLocked(Bus& bus, StandInHIDDevice& handle, IOHIDReportType type, CFIndex reportId,
                         const uint8_t* report, CFIndex length, ControlRecord& record, unsigned* delayMicros) {
    BusDevice& device = *handle.device;
    if (IOReturn refused = CheckReportCall(handle)) return refused;
    if (!device.key || type != kIOHIDReportTypeFeature || reportId != kCommandReportId || report == nullptr ||
        length <= 0 || length > kKeyReportSize)
        return kIOReturnBadArgument;
    int fault;
    if (TakeFault(bus, Step::SetReport, &fault)) return kIOReturnError;
    record.data.assign(report, report + length);
    if (!vbus::detail::DeliverCommandLocked(bus, device, report, static_cast<size_t>(length), delayMicros))
        return kIOReturnError;
    return kIOReturnSuccess;
}

// A GET_REPORT into a buffer of *length bytes. Current macOS reports the buffer's
// length whatever the device sent (IOHIDFamily IOHIDLibUserClient.cpp:1918, the
// length of the descriptor, and :2083 for the callback form), the rest of the
// buffer left as zeros; older drivers reported the bytes received
// (GetLength::Received).
IOReturn GetReportLocked(Bus& bus, Registry& registry, StandInHIDDevice& handle, IOHIDReportType type,
                         CFIndex reportId, uint8_t* report, CFIndex* length, ControlRecord& record) {
    BusDevice& device = *handle.device;
    if (IOReturn refused = CheckReportCall(handle)) return refused;
    if (!device.key || type != kIOHIDReportTypeFeature || reportId != kAnswerReportId || report == nullptr ||
        length == nullptr || *length <= 0)
        return kIOReturnBadArgument;
    int fault;
    if (!vbus::detail::TakeAnswerLocked(bus, device, static_cast<size_t>(std::min(*length, kKeyReportSize)),
                                        &record.data, &fault)) {
        if (fault < 0) return kIOReturnError;
        record.data.clear();   // a fault of 0: the device answered with nothing
    }
    std::copy(record.data.begin(), record.data.end(), report);
    if (registry.getLength == GetLength::Buffer)
        std::fill(report + record.data.size(), report + *length, 0);
    else
        *length = static_cast<CFIndex>(record.data.size());
    return kIOReturnSuccess;
}

ControlRecord NewRecord(const StandInHIDDevice& device, bool set, IOHIDReportType type, CFIndex reportId,
                        CFIndex length, unsigned timeoutMs) {
    return ControlRecord{device.device->id,
                         set ? kSetReportType : kGetReportType,
                         set ? kSetReport : kGetReport,
                         ReportValue(type, reportId),
                         0,
                         static_cast<uint16_t>(std::clamp<CFIndex>(length, 0, 0xFFFF)),
                         timeoutMs,
                         0,
                         {},
                         device.open};
}

// A SET_REPORT that waits up to timeoutMs: the result, and *waitMicros, how long
// the call takes before it comes back with it.
IOReturn TimedSetReport(Bus& bus, StandInHIDDevice& device, IOHIDReportType type, CFIndex reportId,
                        const uint8_t* report, CFIndex length, unsigned timeoutMs, unsigned* waitMicros) {
    ++bus.counters.controlTransfer;
    ControlRecord record = NewRecord(device, true, type, reportId, length, timeoutMs);
    unsigned delayMicros = 0;
    IOReturn result = SetReportLocked(bus, device, type, reportId, report, length, record, &delayMicros);
    *waitMicros = delayMicros;
    if (result == kIOReturnSuccess && delayMicros > timeoutMs * 1000u) {
        result = kIOReturnTimeout;   // the key took the report but has not finished with it
        *waitMicros = timeoutMs * 1000u;
    }
    record.result = result == kIOReturnSuccess ? static_cast<int>(length) : result;
    bus.log.push_back(std::move(record));
    return result;
}

IOReturn LoggedGetReport(Bus& bus, Registry& registry, StandInHIDDevice& device, IOHIDReportType type,
                         CFIndex reportId, uint8_t* report, CFIndex* length, unsigned timeoutMs) {
    ++bus.counters.controlTransfer;
    ControlRecord record = NewRecord(device, false, type, reportId, length != nullptr ? *length : 0, timeoutMs);
    IOReturn result = GetReportLocked(bus, registry, device, type, reportId, report, length, record);
    record.result = result == kIOReturnSuccess ? static_cast<int>(record.data.size()) : result;
    bus.log.push_back(std::move(record));
    return result;
}

void Pause(unsigned micros) {
    if (micros > 0) usleep(micros);
}

StandInCFRunLoop* RunLoopOfThisThread(Registry& registry) {
    std::thread::id self = std::this_thread::get_id();
    auto it = registry.runLoops.find(self);
    if (it != registry.runLoops.end()) return it->second;
    auto* runLoop = NewObject<StandInCFRunLoop>(registry, Kind::RunLoop);
    runLoop->thread = self;
    runLoop->immortal = true;
    registry.runLoops[self] = runLoop;
    return runLoop;
}

// Queues a callback on the device; it is delivered by the run loop the device is
// scheduled on, in the mode it is scheduled in, once `due` has come.
void Queue(StandInHIDDevice& device, const PendingReport& pending) { device.pending.push_back(pending); }

}  // namespace

namespace vbus::iokit::detail {

StandInHIDDevice* NewDevice(Registry& registry, const std::shared_ptr<BusDevice>& plugged) {
    Presentation how = PresentationOf(registry, *plugged);
    auto* device = NewObject<StandInHIDDevice>(registry, Kind::Device);
    device->device = plugged;
    device->vendorId = NewProperty(registry, how.vendorId, plugged->vendor);
    device->productId = NewProperty(registry, how.productId, plugged->product);
    device->service = how.hasService ? HoldPort(registry, plugged) : 0;
    ++registry.objects.devices;
    ++TheBus().counters.liveDevices;
    return device;
}

// Opening needs the user's permission for a device that can read keystrokes
// (IOHIDFamily IOHIDLib/IOHIDDeviceClass.m:529, kIOReturnNotPermitted), and a
// device another client has seized opens all the same but answers
// kIOReturnExclusiveAccess (IOHIDLibUserClient.cpp:716-723; IOHIDDeviceClass.m:584-591
// counts it as open, so it must be closed).
IOReturn OpenDeviceLocked(Registry& registry, StandInHIDDevice& device) {
    Bus& bus = TheBus();
    ++registry.openCalls[device.device->id];
    int fault;
    if (TakeFault(bus, Step::Open, &fault)) return kIOReturnError;
    if (!device.device->plugged) return kIOReturnNotAttached;
    if (device.open) return device.seized ? kIOReturnExclusiveAccess : kIOReturnSuccess;
    Access access = PresentationOf(registry, *device.device).access;
    if (access == Access::NeedsPermission) return kIOReturnNotPermitted;
    device.open = true;
    device.seized = access == Access::SeizedElsewhere;
    ++device.device->openHandles;
    ++bus.counters.open;
    return device.seized ? kIOReturnExclusiveAccess : kIOReturnSuccess;
}

// Closing aborts what is still under way: its callbacks come with kIOReturnAborted.
void CloseDeviceLocked(StandInHIDDevice& device) {
    device.open = false;
    device.seized = false;
    --device.device->openHandles;
    for (PendingReport& pending : device.pending) {
        pending.result = kIOReturnAborted;
        pending.due = Clock::now();
    }
}

void Unschedule(StandInHIDDevice& device) {
    if (device.runLoop == nullptr) return;
    auto& scheduled = device.runLoop->scheduled;
    scheduled.erase(std::remove(scheduled.begin(), scheduled.end(), &device), scheduled.end());
    device.runLoop = nullptr;
}

}  // namespace vbus::iokit::detail

extern "C" {

IOHIDDeviceRef IOHIDDeviceCreate(CFAllocatorRef, io_service_t service) {
    auto lock = Lock();
    Registry& registry = Synced();
    std::shared_ptr<BusDevice> plugged = PortDevice(registry, service);
    if (plugged == nullptr) {
        ++registry.objects.misuses;
        return nullptr;
    }
    if (!plugged->plugged) return nullptr;   // the service is gone: no plug-in for it
    // The device holds a reference of the service (IOKitUser hid.subproj/IOHIDDevice.c:411).
    StandInHIDDevice* device = NewDevice(registry, plugged);
    ++registry.objects.handedOut;
    return device;
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef handle, CFStringRef key) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceGetProperty");
    auto* name = FindAs<StandInCFString>(registry, key, Kind::String, "IOHIDDeviceGetProperty");
    if (device == nullptr || name == nullptr) return nullptr;
    StandInObject* property = nullptr;
    if (name->text == "VendorID") property = device->vendorId;
    if (name->text == "ProductID") property = device->productId;
    return property != nullptr ? property->handle : nullptr;
}

io_service_t IOHIDDeviceGetService(IOHIDDeviceRef handle) {
    auto lock = Lock();
    auto* device = FindAs<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceGetService");
    return device != nullptr ? device->service : 0;
}

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef handle, IOOptionBits) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceOpen");
    return device != nullptr ? OpenDeviceLocked(registry, *device) : kIOReturnBadArgument;
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef handle, IOOptionBits) {
    auto lock = Lock();
    auto* device = FindAs<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceClose");
    if (device == nullptr) return kIOReturnBadArgument;
    ++TheBus().counters.close;
    if (!device->open) return kIOReturnNotOpen;
    CloseDeviceLocked(*device);
    return kIOReturnSuccess;
}

IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId, const uint8_t* report,
                              CFIndex length) {
    auto lock = Lock();
    auto* device = FindAs<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceSetReport");
    if (device == nullptr) return kIOReturnBadArgument;
    unsigned waitMicros = 0;
    IOReturn result = TimedSetReport(TheBus(), *device, type, reportId, report, length, kDefaultTimeoutMs, &waitMicros);
    lock.unlock();
    Pause(waitMicros);
    return result;
}

IOReturn IOHIDDeviceGetReport(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId, uint8_t* report,
                              CFIndex* length) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceGetReport");
    if (device == nullptr) return kIOReturnBadArgument;
    return LoggedGetReport(TheBus(), registry, *device, type, reportId, report, length, kDefaultTimeoutMs);
}

// The callback forms refuse at once what the driver refuses before queueing (the
// same checks as the plain calls); otherwise the callback brings the result.
IOReturn IOHIDDeviceSetReportWithCallback(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId,
                                          const uint8_t* report, CFIndex length, CFTimeInterval timeout,
                                          IOHIDReportCallback callback, void* context) {
    auto lock = Lock();
    auto* device = FindAs<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceSetReportWithCallback");
    if (device == nullptr || callback == nullptr) return kIOReturnBadArgument;
    unsigned waitMicros = 0;
    IOReturn result =
        TimedSetReport(TheBus(), *device, type, reportId, report, length, TimeoutMs(timeout), &waitMicros);
    if (result != kIOReturnSuccess && result != kIOReturnTimeout) return result;
    Queue(*device, PendingReport{callback, context, result, type, static_cast<uint32_t>(reportId),
                                 const_cast<uint8_t*>(report), length,
                                 Clock::now() + std::chrono::microseconds(waitMicros)});
    return kIOReturnSuccess;
}

IOReturn IOHIDDeviceGetReportWithCallback(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId,
                                          uint8_t* report, CFIndex* length, CFTimeInterval timeout,
                                          IOHIDReportCallback callback, void* context) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceGetReportWithCallback");
    if (device == nullptr || callback == nullptr) return kIOReturnBadArgument;
    IOReturn result =
        LoggedGetReport(TheBus(), registry, *device, type, reportId, report, length, TimeoutMs(timeout));
    if (result != kIOReturnSuccess) return result;
    Queue(*device, PendingReport{callback, context, result, type, static_cast<uint32_t>(reportId), report, *length,
                                 Clock::now()});
    return kIOReturnSuccess;
}

void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef handle, CFRunLoopRef runLoopHandle, CFStringRef modeHandle) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceScheduleWithRunLoop");
    auto* runLoop = FindAs<StandInCFRunLoop>(registry, runLoopHandle, Kind::RunLoop, "IOHIDDeviceScheduleWithRunLoop");
    auto* mode = FindAs<StandInCFString>(registry, modeHandle, Kind::String, "IOHIDDeviceScheduleWithRunLoop");
    if (device == nullptr || runLoop == nullptr || mode == nullptr) return;
    Unschedule(*device);
    device->runLoop = runLoop;
    device->mode = mode->text;
    runLoop->scheduled.push_back(device);
}

void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef handle, CFRunLoopRef runLoopHandle, CFStringRef modeHandle) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindAs<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceUnscheduleFromRunLoop");
    auto* mode = FindAs<StandInCFString>(registry, modeHandle, Kind::String, "IOHIDDeviceUnscheduleFromRunLoop");
    if (device == nullptr || mode == nullptr) return;
    if (device->runLoop != runLoopHandle || device->mode != mode->text) {
        ++registry.objects.misuses;   // not scheduled there
        return;
    }
    Unschedule(*device);
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    auto lock = Lock();
    return RunLoopOfThisThread(Synced());
}

// Runs this thread's run loop in one mode: delivers the first callback that comes
// due within `seconds` (and goes on if asked to), or returns at the time limit;
// at once when no device is scheduled in that mode.
SInt32 CFRunLoopRunInMode(CFStringRef modeHandle, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto lock = Lock();
    Registry& registry = Synced();
    auto* mode = FindAs<StandInCFString>(registry, modeHandle, Kind::String, "CFRunLoopRunInMode");
    if (mode == nullptr) return kCFRunLoopRunFinished;
    StandInCFRunLoop* runLoop = RunLoopOfThisThread(registry);
    for (;;) {
        StandInHIDDevice* source = nullptr;
        bool anySource = false;
        for (StandInHIDDevice* device : runLoop->scheduled) {
            if (device->mode != mode->text) continue;
            anySource = true;
            if (!device->pending.empty() &&
                (source == nullptr || device->pending.front().due < source->pending.front().due))
                source = device;
        }
        if (!anySource) return kCFRunLoopRunFinished;
        auto next = source != nullptr ? source->pending.front().due : limit;
        if (next > limit) next = limit;
        if (Clock::now() < next) {
            lock.unlock();
            std::this_thread::sleep_until(next);
            lock.lock();
            continue;   // the scheduled devices may have changed meanwhile
        }
        if (source == nullptr || source->pending.front().due > Clock::now()) return kCFRunLoopRunTimedOut;
        PendingReport pending = source->pending.front();
        source->pending.erase(source->pending.begin());
        void* sender = source;
        lock.unlock();
        pending.callback(pending.context, pending.result, sender, pending.type, pending.reportId, pending.report,
                         pending.length);
        if (returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
        lock.lock();
    }
}

}  // extern "C"
