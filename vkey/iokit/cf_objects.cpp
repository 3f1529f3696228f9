// The CoreFoundation side of the IOKit stand-in: the registry of live objects,
// reference counting, and the numbers, strings, sets, dictionaries and arrays the
// macOS back-end uses.
//
// Every object is reference counted as on macOS, is really freed when its count
// drops to zero, and is known by its address: a call on something that is not a
// live object of the right kind (a released device, a set used as a number) does
// nothing and is counted as a misuse, so that tests see a client's mistakes instead
// of a crash somewhere later.
#include <cstdio>
#include <limits>

#include "standin.h"

using namespace vbus::iokit::detail;
using vbus::iokit::Presentation;
using vbus::iokit::Property;

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// The create calls below compare the addresses of these callback structures, not their contents,
// so a client's own copy with equal fields is refused.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {1};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {1};
const CFArrayCallBacks kCFTypeArrayCallBacks = {1};

namespace vbus::iokit::detail {

// Each call below that touches the registry holds this lock from before Synced() until it returns,
// and the helpers rely on that. std::mutex is not recursive, so a helper must not call back into
// one of the extern "C" functions that lock.
std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheBus().mutex); }

namespace {

Registry& TheRegistry() {
    static Registry* registry = new Registry;   // never destroyed, like the bus
    return *registry;
}

// Counts what a client-visible object going away means for the bus's counters.
void CountFreed(Registry& registry, StandInObject* object) {
    // Runs only for objects of the current generation. Numbers and strings share the properties
    // count, dictionaries and arrays the collections count, so whatever creates one must raise the
    // same count that is lowered here.
    Objects& objects = registry.objects;
    Bus& bus = TheBus();
    switch (object->kind) {
        case Kind::Manager: --objects.managers; ++bus.counters.exit; break;
        case Kind::Set: --objects.sets; ++bus.counters.freeDeviceList; break;
        case Kind::Device: --objects.devices; --bus.counters.liveDevices; break;
        case Kind::Number:
        case Kind::String: --objects.properties; break;
        case Kind::Dictionary:
        case Kind::Array: --objects.collections; break;
        case Kind::RunLoop: break;
    }
}

}  // namespace

// Brings the registry in line with the bus before it is used. A new bus generation clears the
// counters, presentations and test settings, but live objects, ports and constant strings stay, so
// handles a client still holds keep working.
Registry& Synced() {
    Registry& registry = TheRegistry();
    int generation = TheBus().generation;
    if (registry.generation != generation) {
        registry.generation = generation;
        registry.objects = Objects{};
        registry.presentations.clear();
        registry.managerOpenFailSkip = -1;
        registry.getLength = GetLength::Buffer;
        registry.openCalls.clear();
        registry.copies = 0;
    }
    return registry;
}

// The handle is only looked up as a key and never dereferenced, so a pointer to a freed object is
// caught without reading its memory. A null handle counts as a misuse too.
StandInObject* Find(Registry& registry, const void* handle, const char* call) {
    auto it = handle != nullptr ? registry.live.find(handle) : registry.live.end();
    if (it != registry.live.end()) return it->second;
    ++registry.objects.misuses;
    std::fprintf(stderr, "iokit stand-in: %s on %p, which is no live object\n", call, handle);
    return nullptr;
}

// A bad call adds one misuse, not two: Find() has already counted an unknown handle, and only a
// live object of another kind is counted here.
StandInObject* FindKind(Registry& registry, const void* handle, Kind kind, const char* call) {
    StandInObject* object = Find(registry, handle, call);
    if (object == nullptr || object->kind == kind) return object;
    ++registry.objects.misuses;
    std::fprintf(stderr, "iokit stand-in: %s on an object of the wrong kind\n", call);
    return nullptr;
}

// Takes a reference on behalf of a collection. The retains counter stays as it is, because it
// tells only what the client itself asked for through CFRetain.
void Hold(StandInObject* object) {
    if (object != nullptr && !object->immortal) ++object->refs;
}

// Gives back one reference and, with the last one, frees the object and drops what it holds in
// turn. A device that sits in both a manager and a set loses one reference to each and goes away
// with the later of them.
void Drop(Registry& registry, StandInObject* object) {
    // The order of the tests matters: null and immortal objects leave before the count is lowered,
    // so a constant string can be dropped any number of times.
    if (object == nullptr || object->immortal || --object->refs > 0) return;
    // The handle leaves the registry before the object is deleted, so later calls on it are
    // reported as misuse instead of reaching freed memory.
    registry.live.erase(object->handle);
    // An object from an earlier generation is still freed but not counted, because its counters
    // were cleared since. A set made in generation 3 and released in 4 would otherwise take sets
    // from 0 to -1.
    if (object->generation == registry.generation) CountFreed(registry, object);
    switch (object->kind) {
        case Kind::Manager: {
            auto* manager = static_cast<StandInHIDManager*>(object);
            for (StandInHIDDevice* device : manager->devices) Drop(registry, device);
            Drop(registry, manager->matching);
            delete manager;
            break;
        }
        case Kind::Set: {
            auto* set = static_cast<StandInCFSet*>(object);
            for (StandInHIDDevice* device : set->members) Drop(registry, device);
            delete set;
            break;
        }
        case Kind::Device: {
            auto* device = static_cast<StandInHIDDevice*>(object);
            Unschedule(*device);
            // Drop() ignores null, so a property the device does not have needs no check here.
            Drop(registry, device->vendorId);
            Drop(registry, device->productId);
            DropPort(registry, device->service);
            delete device;
            break;
        }
        case Kind::Dictionary: {
            auto* dictionary = static_cast<StandInCFDictionary*>(object);
            for (auto& [key, value] : dictionary->entries) {
                Drop(registry, key);
                Drop(registry, value);
            }
            delete dictionary;
            break;
        }
        case Kind::Array: {
            auto* array = static_cast<StandInCFArray*>(object);
            for (StandInObject* value : array->values) Drop(registry, value);
            delete array;
            break;
        }
        case Kind::Number: delete static_cast<StandInCFNumber*>(object); break;
        case Kind::String: delete static_cast<StandInCFString*>(object); break;
        case Kind::RunLoop: break;   // immortal
    }
}

// Gives a bus device one port however often it is asked for: a second call returns the same number
// with refs at 2, and two DropPort() calls are then needed. The entry shares ownership of the
// device, which therefore outlives its removal elsewhere while the port is held.
io_service_t HoldPort(Registry& registry, const std::shared_ptr<BusDevice>& device) {
    for (auto& [port, known] : registry.ports)
        if (known.device == device) {
            ++known.refs;
            return port;
        }
    io_service_t port = registry.nextPort++;
    registry.ports[port] = ServicePort{device, 1, registry.generation};
    // Counts ports, not references to them, which is why the early return above leaves it alone.
    ++registry.objects.services;
    return port;
}

// An unknown port is ignored without counting a misuse, unlike an unknown object handle in Find().
void DropPort(Registry& registry, io_service_t port) {
    auto it = registry.ports.find(port);
    if (it == registry.ports.end() || --it->second.refs > 0) return;
    if (it->second.generation == registry.generation) --registry.objects.services;
    registry.ports.erase(it);
}

std::shared_ptr<BusDevice> PortDevice(Registry& registry, io_service_t port) {
    auto it = registry.ports.find(port);
    return it != registry.ports.end() ? it->second.device : nullptr;
}

// A device with no recorded presentation gets the default one, which is also what every device
// falls back to once Synced() has cleared the map.
Presentation PresentationOf(Registry& registry, const BusDevice& device) {
    auto it = registry.presentations.find(device.id);
    return it != registry.presentations.end() ? it->second : Presentation();
}

// Makes the property object in the form the test asked for; null stands for a missing property.
// The handedOut counter is not raised here, unlike in CFNumberCreate.
StandInObject* NewProperty(Registry& registry, Property form, uint16_t value) {
    if (form == Property::Missing) return nullptr;
    ++registry.objects.properties;
    if (form == Property::Number) {
        auto* number = NewObject<StandInCFNumber>(registry, Kind::Number);
        number->value = value;
        return number;
    }
    auto* text = NewObject<StandInCFString>(registry, Kind::String);
    char hex[8];
    // Four digits at least, zero-padded: 0x20 becomes "0x0020". A 16-bit value never needs more,
    // so the text takes 7 bytes with its terminator and fits the buffer.
    std::snprintf(hex, sizeof hex, "0x%04x", value);
    text->text = hex;
    return text;
}

// Equal texts share one object, so repeated use of a constant yields the same address. It is
// immortal and left out of the properties count, since it would never be counted as freed.
StandInCFString* ConstantString(Registry& registry, const std::string& text) {
    auto it = registry.constants.find(text);
    if (it != registry.constants.end()) return it->second;
    auto* string = NewObject<StandInCFString>(registry, Kind::String);
    string->text = text;
    string->immortal = true;
    registry.constants[text] = string;
    return string;
}

// Every entry must match, so an empty dictionary matches any device, while null, another kind of
// object, a value that is no number or an unknown key matches none.
bool DictionaryMatches(Registry& registry, const StandInObject* object, const BusDevice& device) {
    if (object == nullptr || object->kind != Kind::Dictionary) return false;
    Presentation how = PresentationOf(registry, device);
    for (const auto& [key, value] : static_cast<const StandInCFDictionary*>(object)->entries) {
        if (value->kind != Kind::Number) return false;
        // Kept at 64 bits so that a wanted 0x13689 is not cut down to 0x3689 and taken for a
        // match.
        int64_t wanted = static_cast<const StandInCFNumber*>(value)->value;
        if (key->text == "VendorID") {
            // The form counts as well as the value: a device that presents its vendor ID as a
            // string, or not at all, is not matched even when the number is right.
            if (how.vendorId != Property::Number || wanted != device.vendor) return false;
        } else if (key->text == "ProductID") {
            if (how.productId != Property::Number || wanted != device.product) return false;
        } else if (key->text == "IORegistryEntryID") {
            // Compared as unsigned, because an entry ID above the signed 64-bit range arrives in
            // the number as a negative value.
            if (!how.hasService || static_cast<uint64_t>(wanted) != device.registryEntryId) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace vbus::iokit::detail

extern "C" {

CFStringRef StandInConstantString(const char* text) {
    auto lock = Lock();
    return static_cast<CFStringRef>(ConstantString(Synced(), text)->handle);
}

CFTypeRef CFRetain(CFTypeRef handle) {
    auto lock = Lock();
    Registry& registry = Synced();
    StandInObject* object = Find(registry, handle, "CFRetain");
    // The handle comes back even after a misuse, and immortal objects are not counted, here or in
    // CFRelease, so the two counters stay comparable.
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
    // Counts the client's own releases only; references that Drop() gives back for a collection's
    // contents do not show up here.
    ++registry.objects.releases;
    Drop(registry, object);
}

// The type ID is simply the object's Kind, the same value CFNumberGetTypeID answers, so a client
// can compare the two.
CFTypeID CFGetTypeID(CFTypeRef handle) {
    auto lock = Lock();
    StandInObject* object = Find(Synced(), handle, "CFGetTypeID");
    return object != nullptr ? static_cast<CFTypeID>(object->kind) : 0;
}

CFTypeID CFNumberGetTypeID(void) { return static_cast<CFTypeID>(Kind::Number); }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    // Other number types are refused before anything is read or created, and this is not counted
    // as a misuse.
    if (value == nullptr || (type != kCFNumberSInt32Type && type != kCFNumberSInt64Type)) return nullptr;
    auto lock = Lock();
    Registry& registry = Synced();
    auto* number = NewObject<StandInCFNumber>(registry, Kind::Number);
    // Reads just as many bytes as the type has; a 32-bit value is widened with its sign, so -1
    // stays -1.
    number->value =
        type == kCFNumberSInt32Type ? *static_cast<const int32_t*>(value) : *static_cast<const int64_t*>(value);
    ++registry.objects.properties;
    ++registry.objects.handedOut;
    return static_cast<CFNumberRef>(number->handle);
}

Boolean CFNumberGetValue(CFNumberRef handle, CFNumberType type, void* value) {
    auto lock = Lock();
    auto* number = FindAs<StandInCFNumber>(Synced(), handle, Kind::Number, "CFNumberGetValue");
    if (number == nullptr || value == nullptr) return false;
    if (type == kCFNumberSInt64Type) {
        *static_cast<int64_t*>(value) = number->value;
        return true;
    }
    if (type != kCFNumberSInt32Type) return false;
    *static_cast<int32_t*>(value) = static_cast<int32_t>(number->value);
    // A value that does not fit is still written, cut to its low 32 bits, but the answer is false:
    // 0x100000001 stores 1 and returns false.
    return number->value >= std::numeric_limits<int32_t>::min() && number->value <= std::numeric_limits<int32_t>::max();
}

CFIndex CFSetGetCount(CFSetRef handle) {
    auto lock = Lock();
    auto* set = FindAs<StandInCFSet>(Synced(), handle, Kind::Set, "CFSetGetCount");
    return set != nullptr ? static_cast<CFIndex>(set->members.size()) : 0;
}

// The caller's array must have room for CFSetGetCount() entries. The handles are borrowed: no
// reference is taken, so a client that wants a device to outlive the set must retain it.
void CFSetGetValues(CFSetRef handle, const void** values) {
    auto lock = Lock();
    auto* set = FindAs<StandInCFSet>(Synced(), handle, Kind::Set, "CFSetGetValues");
    if (set == nullptr || values == nullptr) return;
    for (size_t i = 0; i < set->members.size(); ++i) values[i] = set->members[i]->handle;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    auto lock = Lock();
    Registry& registry = Synced();
    // Only collections that retain their contents are offered: anything else would
    // leave the stand-in's bookkeeping to the client.
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks || valueCallBacks != &kCFTypeDictionaryValueCallBacks) {
        ++registry.objects.misuses;
        return nullptr;
    }
    auto* dictionary = NewObject<StandInCFDictionary>(registry, Kind::Dictionary);
    ++registry.objects.collections;
    ++registry.objects.handedOut;
    return dictionary;
}

void CFDictionarySetValue(CFMutableDictionaryRef handle, const void* keyHandle, const void* valueHandle) {
    auto lock = Lock();
    Registry& registry = Synced();
    // All three handles are looked up before any is tested, so each bad one is reported, and
    // nothing has changed yet when the call gives up.
    auto* dictionary = FindAs<StandInCFDictionary>(registry, handle, Kind::Dictionary, "CFDictionarySetValue");
    auto* key = FindAs<StandInCFString>(registry, keyHandle, Kind::String, "CFDictionarySetValue");
    StandInObject* value = Find(registry, valueHandle, "CFDictionarySetValue");
    if (dictionary == nullptr || key == nullptr || value == nullptr) return;
    // Must come before the old value is dropped. If the same value is stored again and the
    // dictionary has its only reference, the count goes 1, 2, 1; the other way round it would
    // reach 0 and be freed.
    Hold(value);
    for (auto& entry : dictionary->entries)
        if (entry.first->text == key->text) {
            Drop(registry, entry.second);
            entry.second = value;
            return;
        }
    // Keys are compared by text, so only a new entry needs a reference to its key; a replaced
    // value stays under the key object stored first.
    Hold(key);
    dictionary->entries.emplace_back(key, value);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    auto lock = Lock();
    Registry& registry = Synced();
    if (callBacks != &kCFTypeArrayCallBacks) {
        ++registry.objects.misuses;
        return nullptr;
    }
    auto* array = NewObject<StandInCFArray>(registry, Kind::Array);
    ++registry.objects.collections;
    ++registry.objects.handedOut;
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef handle, const void* valueHandle) {
    auto lock = Lock();
    Registry& registry = Synced();
    auto* array = FindAs<StandInCFArray>(registry, handle, Kind::Array, "CFArrayAppendValue");
    StandInObject* value = Find(registry, valueHandle, "CFArrayAppendValue");
    if (array == nullptr || value == nullptr) return;
    // One reference per appended entry: a value appended twice is held twice, and Drop() gives it
    // back once for each place.
    Hold(value);
    array->values.push_back(value);
}

}  // extern "C"
