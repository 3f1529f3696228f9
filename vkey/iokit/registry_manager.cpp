// The IORegistry lookups and the HID manager of the IOKit stand-in: which devices
// a matching dictionary finds, in what order a device set hands them out, and
// what opening a manager does to every device it holds.
#include <algorithm>

#include "standin.h"

using namespace vbus::iokit::detail;
using vbus::Step;
using vbus::detail::TakeFault;

namespace {

// The manager's device object for one plugging: made at the first look and kept
// (retained by the manager) until the manager goes.
StandInHIDDevice* DeviceObjectOf(Registry& registry, StandInHIDManager& manager,
                                 const std::shared_ptr<BusDevice>& plugged) {
    for (StandInHIDDevice* device : manager.devices)
        if (device->device == plugged) return device;
    StandInHIDDevice* device = NewDevice(registry, plugged);
    manager.devices.push_back(device);
    return device;
}

bool ManagerMatches(Registry& registry, const StandInHIDManager& manager, const BusDevice& device) {
    if (!manager.hasMatching) return false;
    if (manager.matching == nullptr) return true;
    if (manager.matching->kind == Kind::Dictionary) return DictionaryMatches(registry, manager.matching, device);
    for (const StandInObject* criteria : static_cast<const StandInCFArray*>(manager.matching)->values)
        if (DictionaryMatches(registry, criteria, device)) return true;
    return false;
}

// The plugged devices the manager presents, as device objects it holds.
std::vector<StandInHIDDevice*> PresentedDevices(Registry& registry, StandInHIDManager& manager) {
    std::vector<StandInHIDDevice*> devices;
    for (const auto& plugged : TheBus().plugged)
        if (ManagerMatches(registry, manager, *plugged)) devices.push_back(DeviceObjectOf(registry, manager, plugged));
    return devices;
}

// A new criterion replaces the old one; a device object made under the old one
// is dropped by the manager (a client that retained it keeps it).
void SetMatching(Registry& registry, StandInHIDManager& manager, StandInObject* matching) {
    Hold(matching);
    Drop(registry, manager.matching);
    manager.matching = matching;
    manager.hasMatching = true;
    for (StandInHIDDevice* device : manager.devices) Drop(registry, device);
    manager.devices.clear();
}

}  // namespace

extern "C" {

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryId) {
    auto lock = Lock();
    std::shared_ptr<BusDevice> device = PortDevice(Synced(), entry);
    if (device == nullptr || entryId == nullptr) return kIOReturnBadArgument;
    *entryId = device->registryEntryId;
    return KERN_SUCCESS;
}

CFMutableDictionaryRef IORegistryEntryIDMatching(uint64_t entryId) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* dictionary = NewObject<StandInCFDictionary>(registry, Kind::Dictionary);
    StandInCFString* key = ConstantString(registry, "IORegistryEntryID");
    auto* number = NewObject<StandInCFNumber>(registry, Kind::Number);
    number->value = static_cast<int64_t>(entryId);
    ++registry.objects.properties;
    dictionary->entries.emplace_back(key, number);
    ++registry.objects.collections;
    ++registry.objects.handedOut;
    return dictionary;
}

// IOServiceGetMatchingService consumes one reference of the dictionary on every
// path (IOKitUser IOKitLib.c:521, CFRelease(matching) at its exit); the stand-in
// counts that as the client's release.
io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef handle) {
    auto lock = Lock();
    Registry& registry = Synced();
    StandInObject* matching = FindKind(registry, handle, Kind::Dictionary, "IOServiceGetMatchingService");
    if (matching == nullptr) return 0;
    io_service_t found = 0;
    for (const auto& plugged : TheBus().plugged)
        if (PresentationOf(registry, *plugged).hasService && DictionaryMatches(registry, matching, *plugged)) {
            found = HoldPort(registry, plugged);
            ++registry.objects.handedOut;
            break;
        }
    ++registry.objects.releases;
    Drop(registry, matching);
    return found;
}

kern_return_t IOObjectRelease(io_object_t object) {
    auto lock = Lock();
    Registry& registry = Synced();
    if (PortDevice(registry, object) == nullptr) {
        ++registry.objects.misuses;
        return kIOReturnBadArgument;
    }
    ++registry.objects.releases;
    DropPort(registry, object);
    return KERN_SUCCESS;
}

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) {
    auto lock = Lock();
    Bus& bus = TheBus();
    Registry& registry = Synced();
    int fault;
    if (TakeFault(bus, Step::Init, &fault)) return nullptr;
    auto* manager = NewObject<StandInHIDManager>(registry, Kind::Manager);
    ++registry.objects.managers;
    ++registry.objects.handedOut;
    ++bus.counters.init;
    return manager;
}

void IOHIDManagerSetDeviceMatching(IOHIDManagerRef handle, CFDictionaryRef matching) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager = FindAs<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerSetDeviceMatching");
    StandInObject* criteria = matching != nullptr
                                  ? FindKind(registry, matching, Kind::Dictionary, "IOHIDManagerSetDeviceMatching")
                                  : nullptr;
    if (manager == nullptr || (matching != nullptr && criteria == nullptr)) return;
    SetMatching(registry, *manager, criteria);
}

void IOHIDManagerSetDeviceMatchingMultiple(IOHIDManagerRef handle, CFArrayRef multiple) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager =
        FindAs<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerSetDeviceMatchingMultiple");
    StandInObject* criteria =
        multiple != nullptr ? FindKind(registry, multiple, Kind::Array, "IOHIDManagerSetDeviceMatchingMultiple")
                            : nullptr;
    if (manager == nullptr || (multiple != nullptr && criteria == nullptr)) return;
    SetMatching(registry, *manager, criteria);
}

// Opening a manager opens every device it holds and returns the first failure,
// but goes on with the others and leaves the manager open (IOKitUser
// hid.subproj/IOHIDManager.c:919-955 IOHIDManagerOpen, :749 the applier's
// IOHIDDeviceOpen, :853 the first failure kept). So one keyboard the process may
// not open, or one device seized elsewhere, fails the whole call.
IOReturn IOHIDManagerOpen(IOHIDManagerRef handle, IOOptionBits) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager = FindAs<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerOpen");
    if (manager == nullptr) return kIOReturnBadArgument;
    if (registry.managerOpenFailSkip >= 0 && registry.managerOpenFailSkip-- == 0) return kIOReturnError;
    if (manager->open) return kIOReturnSuccess;
    manager->open = true;
    ++registry.objects.managerOpens;
    IOReturn first = kIOReturnSuccess;
    for (StandInHIDDevice* device : PresentedDevices(registry, *manager)) {
        IOReturn result = OpenDeviceLocked(registry, *device);
        if (first == kIOReturnSuccess) first = result;
    }
    return first;
}

IOReturn IOHIDManagerClose(IOHIDManagerRef handle, IOOptionBits) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* manager = FindAs<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerClose");
    if (manager == nullptr) return kIOReturnBadArgument;
    ++registry.objects.managerCloses;
    if (!manager->open) return kIOReturnNotOpen;
    manager->open = false;
    for (StandInHIDDevice* device : manager->devices)
        if (device->open) {
            ++TheBus().counters.close;
            CloseDeviceLocked(*device);
        }
    return kIOReturnSuccess;
}

// A device set is a CFSet of device objects hashed by their address
// (IOKitUser hid.subproj/IOHIDManager.c:441-444, kCFTypeSetCallBacks), and every
// copy is a new set (:1034, CFSetCreateCopy): its order follows no plug order and
// changes between copies. The stand-in turns the order on every copy, so a client
// that indexes keys in set order sees them move.
CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef handle) {
    auto lock = Lock();
    Bus& bus = TheBus();
    Registry& registry = Synced();
    auto* manager = FindAs<StandInHIDManager>(registry, handle, Kind::Manager, "IOHIDManagerCopyDevices");
    if (manager == nullptr) return nullptr;
    std::vector<StandInHIDDevice*> devices = PresentedDevices(registry, *manager);
    int fault;
    if (TakeFault(bus, Step::DeviceList, &fault)) {
        if (fault < 0) return nullptr;
        devices.resize(std::min(devices.size(), static_cast<size_t>(fault)));
    }
    if (devices.empty()) return nullptr;
    unsigned copy = registry.copies++;
    std::rotate(devices.begin(), devices.begin() + copy % devices.size(), devices.end());
    if ((copy / devices.size()) % 2 == 1) std::reverse(devices.begin(), devices.end());
    auto* set = NewObject<StandInCFSet>(registry, Kind::Set);
    for (StandInHIDDevice* device : devices) {
        Hold(device);
        set->members.push_back(device);
    }
    ++registry.objects.sets;
    ++registry.objects.handedOut;
    ++bus.counters.getDeviceList;
    return set;
}

}  // extern "C"
