// The IOKit HID manager, IORegistry and CoreFoundation calls the macOS back-end
// makes, answered by the virtual bus, so that the back-end runs unchanged on Linux
// against virtual keys.
//
// Every object is reference counted as on macOS, is really freed when its count
// drops to zero, and is known by its address: a call on something that is not a
// live object of the right kind (a released device, a set used as a number) does
// nothing and is counted as a misuse, so that tests see a client's mistakes instead
// of a crash somewhere later. Where macOS refuses something (reports on a device
// that is not open, a device that is gone), so does the stand-in.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDManager.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bus_internal.h"
#include "vbus/iokit.h"

using namespace vbus;
using namespace vbus::detail;

namespace vbus::iokit::detail {

// Values start at 1 because CFGetTypeID returns them as type IDs and answers 0 for a handle that
// is not live, so 0 must match no kind.
enum class Kind { Manager = 1, Set, Device, Number, String };

}  // namespace vbus::iokit::detail

using vbus::iokit::detail::Kind;

// The objects behind the opaque types of the headers. `handle` is the address the
// client holds (the derived object's), the key of the registry of live objects.
struct StandInObject {
    // FindKind and Drop choose the concrete type to cast to from this field, so it must agree with
    // the type NewObject really allocated.
    Kind kind = Kind::Manager;
    const void* handle = nullptr;
    // The creator owns this first reference. A device's belongs to the manager's list, a
    // property's to its device, and a manager's or set's to the client.
    int refs = 1;
    // The registry generation the object was made in. Drop compares it with the current one to
    // decide whether the live counts still include this object.
    int generation = 0;
    bool immortal = false;   // constant strings: retain and release do nothing
};

// Serves both the constant key names passed to IOHIDDeviceGetProperty and a vendor or product ID
// that is presented as text.
struct StandInCFString : StandInObject {
    std::string text;
};

struct StandInCFNumber : StandInObject {
    int32_t value = 0;
};

// One manager's view of one bus device. Two managers looking at the same device get separate
// objects, each with its own open flag, while openHandles on the shared BusDevice counts both.
struct StandInHIDDevice : StandInObject {
    // Shared ownership keeps the bus device valid after an unplug, so a late call can still read
    // its plugged flag and return kNotAttached.
    std::shared_ptr<BusDevice> device;
    StandInObject* vendorId = nullptr;    // owned; null when the device has no such property
    StandInObject* productId = nullptr;
    // 0 when the presentation has no service. Otherwise it is a key of Registry::services.
    io_service_t service = 0;
    bool open = false;
};

// A snapshot: its members are fixed when the set is copied, and later plugging or unplugging does
// not change them.
struct StandInCFSet : StandInObject {
    std::vector<StandInHIDDevice*> members;   // each retained by the set
};

struct StandInHIDManager : StandInObject {
    // Until a matching call sets this, IOHIDManagerCopyDevices returns null whatever is plugged.
    bool matching = false;
    bool open = false;
    // Grows as device objects are first needed and is emptied only with the manager, so an
    // unplugged device's object stays valid here.
    std::vector<StandInHIDDevice*> devices;   // each retained by the manager
};

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace {

using vbus::iokit::Objects;
using vbus::iokit::Presentation;
using vbus::iokit::Property;

// Failures the stand-in reports; the back-end only tells success from failure.
constexpr IOReturn kFailed = -1;        // an injected fault
// The failure codes are negative because the result field of a log record holds either a byte
// count or one of these.
constexpr IOReturn kBadArgument = -2;
constexpr IOReturn kNotOpen = -3;
constexpr IOReturn kNotAttached = -4;   // the device has been unplugged

// The direction fixes the ID: SetReportLocked accepts only this one and GetReportLocked only the
// answer ID. Any other ID is refused as a bad argument before a fault can be used up.
constexpr CFIndex kCommandReportId = 2;
constexpr CFIndex kAnswerReportId = 1;
constexpr CFIndex kKeyReportSize = 256;   // both feature reports of a key, as IOKit sees them
// Log records describe a report call in the terms of a USB control transfer, as the
// libusb front logs them: SET_REPORT / GET_REPORT, wValue = report type and ID.
constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kSetReport = 9;
constexpr uint8_t kGetReportType = 0xA1;
constexpr uint8_t kGetReport = 1;

// What the stand-in keeps besides the bus, under the bus's lock. It belongs to one
// bus generation: the first call after vbus::Reset starts it afresh, except for the
// registry of live objects, whose older members may still be released.
struct Registry {
    // Compared with the bus's generation by Synced; a difference means the per-test state below is
    // stale.
    int generation = -1;
    // Keyed by the address the client holds. Lookups compare the address without following it, so
    // a released handle can be tested without touching freed memory.
    std::map<const void*, StandInObject*> live;
    std::map<std::string, StandInCFString*> constants;   // CFSTR strings, never freed
    Objects objects{};
    std::map<int, Presentation> presentations;           // by device id
    // Entries stay until the next generation, each holding its bus device, so a port obtained
    // before an unplug still leads to a registry entry ID afterwards.
    std::map<io_service_t, std::shared_ptr<BusDevice>> services;
    // Not rewound by Synced, so a port kept from an earlier generation does not come to name a
    // device of the current one.
    io_service_t nextService = 0x1003;
    int managerOpenFailSkip = -1;                          // -1: no fault armed
};

// Returns the state as it stands, without the generation check. Callers that use per-test state go
// through Synced instead.
Registry& TheRegistry() {
    static Registry* registry = new Registry;   // never destroyed, like the bus
    return *registry;
}

// Takes the bus's own mutex, so bus and registry change together. The mutex is not recursive: an
// entry point locks once and then calls only helpers that expect the lock to be held, never
// another entry point.
std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheBus().mutex); }

// Call with the lock held, before reading or changing per-test state. Live objects, constant
// strings and the next port number are deliberately left out of the reset, because clients may
// still hold handles from before it.
Registry& Synced() {
    Registry& registry = TheRegistry();
    int generation = TheBus().generation;
    if (registry.generation != generation) {
        registry.generation = generation;
        registry.objects = Objects{};
        registry.presentations.clear();
        registry.services.clear();
        registry.managerOpenFailSkip = -1;
    }
    return registry;
}

// Allocates with one reference and enters the object in the live registry. It does not touch the
// counts in Objects; the caller must raise the ones for its kind, or Drop will later lower a count
// that was never raised.
template <typename T>
T* NewObject(Registry& registry, Kind kind) {
    T* object = new T;
    object->kind = kind;
    object->handle = object;
    object->generation = registry.generation;
    registry.live[object->handle] = object;
    return object;
}

// A null handle skips the lookup and is counted as a misuse like any other address that is not
// live. Callers must handle the null result.
StandInObject* Find(Registry& registry, const void* handle, const char* call) {
    auto it = handle != nullptr ? registry.live.find(handle) : registry.live.end();
    if (it != registry.live.end()) return it->second;
    ++registry.objects.misuses;
    std::fprintf(stderr, "iokit stand-in: %s on %p, which is no live object\n", call, handle);
    return nullptr;
}

// The kind is checked before the downcast because the structs have no virtual functions, so the
// language offers no runtime check. A dead handle and a wrong kind each count as one misuse.
template <typename T>
T* FindKind(Registry& registry, const void* handle, Kind kind, const char* call) {
    StandInObject* object = Find(registry, handle, call);
    if (object == nullptr) return nullptr;
    if (object->kind == kind) return static_cast<T*>(object);
    ++registry.objects.misuses;
    std::fprintf(stderr, "iokit stand-in: %s on an object of the wrong kind\n", call);
    return nullptr;
}

// Drops one reference; the last one frees the object and drops what it holds.
void Drop(Bus& bus, Registry& registry, StandInObject* object) {
    // The immortal test comes before the decrement, so the count of a constant string never moves.
    // Null is accepted because a device may lack either property.
    if (object == nullptr || object->immortal || --object->refs > 0) return;
    // An object from before a reset is still freed, but the counts were zeroed meanwhile. Without
    // this test, releasing an old set would take sets from 0 to -1.
    bool current = object->generation == registry.generation;
    registry.live.erase(object->handle);
    // Each case deletes through the concrete type: StandInObject has no virtual destructor, so
    // deleting through the base pointer would be undefined behaviour.
    switch (object->kind) {
        case Kind::Manager: {
            auto* manager = static_cast<StandInHIDManager*>(object);
            // Gives up only the manager's references. A device that is also in one set has two:
            // releasing the manager leaves one, and releasing the set then frees it.
            for (StandInHIDDevice* device : manager->devices) Drop(bus, registry, device);
            if (current) {
                --registry.objects.managers;
                // Counted when the manager is really freed, not at each CFRelease, so it pairs
                // with the init count from IOHIDManagerCreate. An extra retain by the client
                // delays it.
                ++bus.counters.exit;
            }
            delete manager;
            break;
        }
        case Kind::Set: {
            auto* set = static_cast<StandInCFSet*>(object);
            for (StandInHIDDevice* device : set->members) Drop(bus, registry, device);
            if (current) {
                --registry.objects.sets;
                // Pairs with getDeviceList, which IOHIDManagerCopyDevices raises when it makes a
                // set.
                ++bus.counters.freeDeviceList;
            }
            delete set;
            break;
        }
        case Kind::Device: {
            auto* device = static_cast<StandInHIDDevice*>(object);
            Drop(bus, registry, device->vendorId);
            Drop(bus, registry, device->productId);
            if (current) {
                --registry.objects.devices;
                --bus.counters.liveDevices;
            }
            delete device;
            break;
        }
        case Kind::Number:
            if (current) --registry.objects.properties;
            delete static_cast<StandInCFNumber*>(object);
            break;
        case Kind::String:
            if (current) --registry.objects.properties;
            delete static_cast<StandInCFString*>(object);
            break;
    }
}

// The returned reference belongs to the device object, which drops it when it is freed. Missing
// gives null and counts nothing, matching Drop, which ignores null.
StandInObject* NewProperty(Registry& registry, Property form, uint16_t value) {
    if (form == Property::Missing) return nullptr;
    ++registry.objects.properties;
    if (form == Property::Number) {
        auto* number = NewObject<StandInCFNumber>(registry, Kind::Number);
        number->value = value;
        return number;
    }
    auto* text = NewObject<StandInCFString>(registry, Kind::String);
    // Four hex digits hold any 16-bit value, so the text takes six characters plus the terminator:
    // 255 becomes "0x00ff", seven bytes in all.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", value);
    text->text = hex;
    return text;
}

// Looks for the same BusDevice first, so device objects made by different managers for one device
// share a port and therefore a registry entry ID.
io_service_t ServiceOf(Registry& registry, const std::shared_ptr<BusDevice>& device) {
    for (const auto& [port, known] : registry.services)
        if (known == device) return port;
    io_service_t port = registry.nextService++;
    registry.services[port] = device;
    return port;
}

// The manager's device object for one plugging: made at the first look and kept
// (retained by the manager) until the manager goes.
StandInHIDDevice* DeviceObjectOf(Bus& bus, Registry& registry, StandInHIDManager& manager,
                                 const std::shared_ptr<BusDevice>& plugged) {
    // Returning the existing object keeps handles stable: two copied sets from one manager contain
    // the same address for the same device, along with its open state.
    for (StandInHIDDevice* device : manager.devices)
        if (device->device == plugged) return device;
    // The presentation is read only when the object is made. A later call to Present does not
    // change objects the manager already holds.
    auto presentation = registry.presentations.find(plugged->id);
    Presentation how = presentation != registry.presentations.end() ? presentation->second : Presentation();
    auto* device = NewObject<StandInHIDDevice>(registry, Kind::Device);
    device->device = plugged;
    device->vendorId = NewProperty(registry, how.vendorId, plugged->vendor);
    device->productId = NewProperty(registry, how.productId, plugged->product);
    device->service = how.hasService ? ServiceOf(registry, plugged) : 0;
    manager.devices.push_back(device);
    ++registry.objects.devices;
    ++bus.counters.liveDevices;
    return device;
}

// The high byte is the report type as USB HID numbers it, one more than IOKit's value; the low
// byte is the report ID. A feature report, type 2 in IOKit, with ID 2 gives 0x0302.
uint16_t ReportValue(IOHIDReportType type, CFIndex reportId) {
    return static_cast<uint16_t>(((static_cast<int>(type) + 1) << 8) | (reportId & 0xFF));
}

// Does the work of IOHIDDeviceSetReport under its lock. The pause is handed back through
// delayMicros rather than slept here, since sleeping would block every other user of the bus.
IOReturn SetReportLocked(Bus& bus, StandInHIDDevice& handle, IOHIDReportType type, CFIndex reportId,
                         const uint8_t* report, CFIndex length, ControlRecord& record, unsigned* delayMicros) {
    BusDevice& device = *handle.device;
    // The open check comes first, so a closed handle to an unplugged device reports kNotOpen, not
    // kNotAttached.
    if (!handle.open) return kNotOpen;
    if (!device.plugged) return kNotAttached;
    // CFIndex is signed, so zero and negative lengths are refused here, before the length is cast
    // to size_t and used to read the buffer.
    if (!device.key || type != kIOHIDReportTypeFeature || reportId != kCommandReportId || report == nullptr ||
        length <= 0 || length > kKeyReportSize)
        return kBadArgument;
    int fault;
    // A fault is taken only once the call has passed the checks above, so a refused call does not
    // use it up.
    if (TakeFault(bus, Step::SetReport, &fault)) return kFailed;
    // Recorded before delivery, so the log shows the command's bytes even when
    // DeliverCommandLocked then fails.
    record.data.assign(report, report + length);
    if (!DeliverCommandLocked(bus, device, report, static_cast<size_t>(length), delayMicros)) return kFailed;
    return kIOReturnSuccess;
}

// Does the work of IOHIDDeviceGetReport under its lock. On entry *length is the buffer size and on
// success the number of bytes written; on failure neither it nor the buffer is changed.
IOReturn GetReportLocked(Bus& bus, StandInHIDDevice& handle, IOHIDReportType type, CFIndex reportId,
                         uint8_t* report, CFIndex* length, ControlRecord& record) {
    BusDevice& device = *handle.device;
    if (!handle.open) return kNotOpen;
    if (!device.plugged) return kNotAttached;
    if (!device.key || type != kIOHIDReportTypeFeature || reportId != kAnswerReportId || report == nullptr ||
        length == nullptr || *length <= 0)
        return kBadArgument;
    int fault;
    // A larger buffer is allowed but capped: 1024 asks for 256 bytes, 64 asks for 64. The copy
    // below has no bound of its own and relies on this limit being kept.
    if (!TakeAnswerLocked(bus, device, static_cast<size_t>(std::min(*length, kKeyReportSize)), &record.data,
                          &fault)) {
        // A negative fault fails the call. Any other value falls through with the data cleared, so
        // the caller sees success with *length set to 0.
        if (fault < 0) return kFailed;
        record.data.clear();   // a fault of 0: the device answered with nothing
    }
    std::copy(record.data.begin(), record.data.end(), report);
    *length = static_cast<CFIndex>(record.data.size());
    return kIOReturnSuccess;
}

// Call it without the bus lock, or other threads wait out the delay too.
void Pause(unsigned micros) {
    if (micros > 0) usleep(micros);
}

}  // namespace

extern "C" {

// One object per distinct text, so equal names yield the same pointer. It uses TheRegistry because
// constants belong to no generation, and it leaves the property count alone so they do not look
// like objects the client forgot to release.
CFStringRef StandInConstantString(const char* text) {
    auto lock = Lock();
    Registry& registry = TheRegistry();
    auto it = registry.constants.find(text);
    if (it != registry.constants.end()) return it->second;
    auto* string = NewObject<StandInCFString>(registry, Kind::String);
    string->text = text;
    string->immortal = true;
    registry.constants[text] = string;
    return string;
}

// Retaining a constant string is not counted, and CFRelease skips it likewise, so such calls do
// not disturb the balance of retains and releases. The handle is returned even when it is not
// live.
CFTypeRef CFRetain(CFTypeRef handle) {
    auto lock = Lock();
    Registry& registry = Synced();
    StandInObject* object = Find(registry, handle, "CFRetain");
    if (object == nullptr || object->immortal) return handle;
    ++object->refs;
    ++registry.objects.retains;
    return handle;
}

void CFRelease(CFTypeRef handle) {
    auto lock = Lock();
    Registry& registry = Synced();
    StandInObject* object = Find(registry, handle, "CFRelease");
    if (object == nullptr || object->immortal) return;
    // Counted here and not in Drop, which also runs for references held internally by managers,
    // sets and devices.
    ++registry.objects.releases;
    Drop(TheBus(), registry, object);
}

CFTypeID CFGetTypeID(CFTypeRef handle) {
    auto lock = Lock();
    StandInObject* object = Find(Synced(), handle, "CFGetTypeID");
    return object != nullptr ? static_cast<CFTypeID>(object->kind) : 0;
}

CFTypeID CFNumberGetTypeID(void) { return static_cast<CFTypeID>(Kind::Number); }

// Only the 32-bit signed type is supported. On any other type, or a handle that is not a number,
// it returns false and leaves the output unwritten.
Boolean CFNumberGetValue(CFNumberRef handle, CFNumberType type, void* value) {
    auto lock = Lock();
    auto* number = FindKind<StandInCFNumber>(Synced(), handle, Kind::Number, "CFNumberGetValue");
    if (number == nullptr || value == nullptr || type != kCFNumberSInt32Type) return false;
    *static_cast<int32_t*>(value) = number->value;
    return true;
}

CFIndex CFSetGetCount(CFSetRef handle) {
    auto lock = Lock();
    auto* set = FindKind<StandInCFSet>(Synced(), handle, Kind::Set, "CFSetGetCount");
    return set != nullptr ? static_cast<CFIndex>(set->members.size()) : 0;
}

// Writes one pointer per member with no size check, so the caller's array needs room for
// CFSetGetCount entries. No reference is added: the pointers are borrowed from the set.
void CFSetGetValues(CFSetRef handle, const void** values) {
    auto lock = Lock();
    auto* set = FindKind<StandInCFSet>(Synced(), handle, Kind::Set, "CFSetGetValues");
    if (set == nullptr || values == nullptr) return;
    for (size_t i = 0; i < set->members.size(); ++i) values[i] = set->members[i]->handle;
}

// Works from the port alone, so it needs no open device and still answers after an unplug. A port
// of 0 or one from an earlier generation is not in the map and is refused.
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryId) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto it = registry.services.find(entry);
    if (it == registry.services.end() || entryId == nullptr) return kBadArgument;
    *entryId = it->second->registryEntryId;
    return KERN_SUCCESS;
}

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) {
    auto lock = Lock();
    Bus& bus = TheBus();
    Registry& registry = Synced();
    int fault;
    // Tested before anything is allocated, so a failed creation leaves no object behind and no
    // count raised.
    if (TakeFault(bus, Step::Init, &fault)) return nullptr;
    auto* manager = NewObject<StandInHIDManager>(registry, Kind::Manager);
    ++registry.objects.managers;
    ++registry.objects.handedOut;
    ++bus.counters.init;
    return manager;
}

// The stand-in makes no dictionaries, so a client can only ask for every device.
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef handle, CFDictionaryRef) {
    auto lock = Lock();
    auto* manager = FindKind<StandInHIDManager>(Synced(), handle, Kind::Manager, "IOHIDManagerSetDeviceMatching");
    if (manager != nullptr) manager->matching = true;
}

IOReturn IOHIDManagerOpen(IOHIDManagerRef handle, IOOptionBits) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager = FindKind<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerOpen");
    if (manager == nullptr) return kBadArgument;
    // Skip counts down over calls on valid managers: with 2, the first two opens leave 1 and then
    // 0, and the third fails and leaves -1, which disarms the fault. The failed open neither marks
    // the manager open nor counts in managerOpens.
    if (registry.managerOpenFailSkip >= 0 && registry.managerOpenFailSkip-- == 0) return kFailed;
    manager->open = true;
    ++registry.objects.managerOpens;
    return kIOReturnSuccess;
}

IOReturn IOHIDManagerClose(IOHIDManagerRef handle, IOOptionBits) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager = FindKind<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerClose");
    if (manager == nullptr) return kBadArgument;
    // Counted before the state check, so closing a manager that is not open shows up as a surplus
    // close.
    ++registry.objects.managerCloses;
    if (!manager->open) return kNotOpen;
    manager->open = false;
    return kIOReturnSuccess;
}

// Builds a new set that the client must release. Its devices come in the order of bus.plugged, and
// each is the manager's own object, made on first sight by DeviceObjectOf.
CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef handle) {
    auto lock = Lock();
    Bus& bus = TheBus();
    Registry& registry = Synced();
    auto* manager = FindKind<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerCopyDevices");
    if (manager == nullptr || !manager->matching) return nullptr;
    size_t count = bus.plugged.size();
    int fault;
    // A negative fault fails the copy; any other value limits the list. With three devices
    // plugged, a fault of 2 presents the first two, and 0 ends in the null return below.
    if (TakeFault(bus, Step::DeviceList, &fault)) {
        if (fault < 0) return nullptr;
        count = std::min(count, static_cast<size_t>(fault));
    }
    if (count == 0) return nullptr;
    auto* set = NewObject<StandInCFSet>(registry, Kind::Set);
    for (size_t i = 0; i < count; ++i) {
        StandInHIDDevice* device = DeviceObjectOf(bus, registry, *manager, bus.plugged[i]);
        // The set's own reference, on top of the manager's, so the set's members outlive the
        // manager. Drop gives it back when the set is freed.
        ++device->refs;
        set->members.push_back(device);
    }
    ++registry.objects.sets;
    ++registry.objects.handedOut;
    ++bus.counters.getDeviceList;
    return set;
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef handle, CFStringRef key) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* device = FindKind<StandInHIDDevice>(registry, handle, Kind::Device, "IOHIDDeviceGetProperty");
    // Both handles are looked up before either is tested, so a call with two bad arguments counts
    // two misuses.
    auto* name = FindKind<StandInCFString>(registry, key, Kind::String, "IOHIDDeviceGetProperty");
    if (device == nullptr || name == nullptr) return nullptr;
    StandInObject* property = nullptr;
    if (name->text == "VendorID") property = device->vendorId;
    if (name->text == "ProductID") property = device->productId;
    // Borrowed from the device under the get rule: no reference is added and handedOut is not
    // raised. The client must not release it, and it lives only as long as the device object
    // unless retained.
    return property != nullptr ? property->handle : nullptr;
}

io_service_t IOHIDDeviceGetService(IOHIDDeviceRef handle) {
    auto lock = Lock();
    auto* device = FindKind<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceGetService");
    return device != nullptr ? device->service : 0;
}

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef handle, IOOptionBits) {
    auto lock = Lock();
    Bus& bus = TheBus();
    auto* device = FindKind<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceOpen");
    if (device == nullptr) return kBadArgument;
    int fault;
    // Taken before the state checks, so an armed fault also fails the open of a device that is
    // unplugged or already open.
    if (TakeFault(bus, Step::Open, &fault)) return kFailed;
    if (!device->device->plugged) return kNotAttached;
    // A repeated open succeeds without raising openHandles, because the flag holds one state and a
    // single close must undo it.
    if (device->open) return kIOReturnSuccess;
    device->open = true;
    ++device->device->openHandles;
    ++bus.counters.open;
    return kIOReturnSuccess;
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef handle, IOOptionBits) {
    auto lock = Lock();
    Bus& bus = TheBus();
    auto* device = FindKind<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceClose");
    if (device == nullptr) return kBadArgument;
    // Counted even when the device is not open, so a surplus close is visible in the counters.
    // Unlike an open, a close does not ask whether the device is still plugged in.
    ++bus.counters.close;
    if (!device->open) return kNotOpen;
    device->open = false;
    --device->device->openHandles;
    return kIOReturnSuccess;
}

IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId, const uint8_t* report,
                              CFIndex length) {
    auto lock = Lock();
    Bus& bus = TheBus();
    auto* device = FindKind<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceSetReport");
    if (device == nullptr) return kBadArgument;
    ++bus.counters.controlTransfer;
    // The log field is 16 bits wide, so the length is clamped for the record only: 70000 is logged
    // as 65535 and -1 as 0, while the call itself is judged on the original length.
    ControlRecord record{device->device->id, kSetReportType, kSetReport, ReportValue(type, reportId), 0,
                         static_cast<uint16_t>(std::clamp<CFIndex>(length, 0, 0xFFFF)), 0, 0, {}, device->open};
    unsigned delayMicros = 0;
    IOReturn result = SetReportLocked(bus, *device, type, reportId, report, length, record, &delayMicros);
    record.result = result == kIOReturnSuccess ? static_cast<int>(length) : result;
    // Refused and failed calls are logged as well, with the negative code as result; only a handle
    // that is no live device leaves no record.
    bus.log.push_back(std::move(record));
    // The lock is released before the pause so that other threads can use or unplug devices
    // meanwhile. Nothing after this point may touch the device or the bus.
    lock.unlock();
    Pause(delayMicros);
    return result;
}

IOReturn IOHIDDeviceGetReport(IOHIDDeviceRef handle, IOHIDReportType type, CFIndex reportId, uint8_t* report,
                              CFIndex* length) {
    auto lock = Lock();
    Bus& bus = TheBus();
    auto* device = FindKind<StandInHIDDevice>(Synced(), handle, Kind::Device, "IOHIDDeviceGetReport");
    if (device == nullptr) return kBadArgument;
    ++bus.counters.controlTransfer;
    // Read before the transfer, because success overwrites *length with the number of bytes
    // delivered.
    CFIndex asked = length != nullptr ? *length : 0;
    ControlRecord record{device->device->id, kGetReportType, kGetReport, ReportValue(type, reportId), 0,
                         static_cast<uint16_t>(std::clamp<CFIndex>(asked, 0, 0xFFFF)), 0, 0, {}, device->open};
    IOReturn result = GetReportLocked(bus, *device, type, reportId, report, length, record);
    // Reading *length is valid here because GetReportLocked cannot succeed with a null length.
    record.result = result == kIOReturnSuccess ? static_cast<int>(*length) : result;
    bus.log.push_back(std::move(record));
    return result;
}

}  // extern "C"

namespace vbus::iokit {

uint64_t EntryId(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->registryEntryId;
}

// Changes only bus state, so it needs the lock but not Synced.
void SetNextEntryId(uint64_t entryId) {
    auto lock = Lock();
    TheBus().nextRegistryEntryId = entryId;
}

void Present(int id, const Presentation& presentation) {
    auto lock = Lock();
    Registry& registry = Synced();
    DeviceLocked(TheBus(), id);   // an unknown id throws, as everywhere in the control API
    // Keyed by device id rather than by the bus object, so the setting applies to whatever object
    // is next made for that id, until a reset clears it.
    registry.presentations[id] = presentation;
}

// A negative skip disarms a pending fault, since IOHIDManagerOpen tests for zero or more. A new
// call replaces the earlier setting.
void FailNextManagerOpen(int skip) {
    auto lock = Lock();
    Synced().managerOpenFailSkip = skip;
}

// Returns a copy taken under the lock, so the numbers agree with one another. After a reset it
// starts from zero even if no other call has been made yet.
Objects GetObjects() {
    auto lock = Lock();
    return Synced().objects;
}

}  // namespace vbus::iokit
