// What the parts of the IOKit stand-in share: the objects behind the opaque types
// of the headers, the registry of live objects and registry ports, and the one
// place the stand-in reaches into the virtual bus. Everything here is guarded by
// the bus's lock (Lock()).
#ifndef TOLVEX_IOKIT_STANDIN_H
#define TOLVEX_IOKIT_STANDIN_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDManager.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_internal.h"
#include "vbus/iokit.h"

namespace vbus::iokit::detail {

using vbus::detail::Bus;
using vbus::detail::BusDevice;
using Clock = std::chrono::steady_clock;

enum class Kind { Manager = 1, Set, Device, Number, String, Dictionary, Array, RunLoop };

}  // namespace vbus::iokit::detail

// The objects behind the opaque types of the headers. `handle` is the address the
// client holds (the derived object's), the key of the registry of live objects.
struct StandInObject {
    vbus::iokit::detail::Kind kind = vbus::iokit::detail::Kind::Manager;
    const void* handle = nullptr;
    int refs = 1;
    int generation = 0;
    bool immortal = false;   // constant strings and run loops: retain and release do nothing
};

struct StandInCFString : StandInObject {
    std::string text;
};

struct StandInCFNumber : StandInObject {
    int64_t value = 0;
};

struct StandInCFDictionary : StandInObject {
    std::vector<std::pair<StandInCFString*, StandInObject*>> entries;   // each value retained
};

struct StandInCFArray : StandInObject {
    std::vector<StandInObject*> values;   // each retained
};

struct StandInCFRunLoop;

// A report call made with a callback: what the callback will be told, and when.
struct PendingReport {
    IOHIDReportCallback callback = nullptr;
    void* context = nullptr;
    IOReturn result = kIOReturnSuccess;
    IOHIDReportType type = kIOHIDReportTypeFeature;
    uint32_t reportId = 0;
    uint8_t* report = nullptr;
    CFIndex length = 0;
    vbus::iokit::detail::Clock::time_point due;
};

struct StandInHIDDevice : StandInObject {
    std::shared_ptr<vbus::iokit::detail::BusDevice> device;
    StandInObject* vendorId = nullptr;    // owned; null when the device has no such property
    StandInObject* productId = nullptr;
    io_service_t service = 0;             // a reference of the port is held by the device
    bool open = false;
    bool seized = false;                  // open, but another process holds the device
    StandInCFRunLoop* runLoop = nullptr;  // where callbacks are delivered; null: nowhere
    std::string mode;
    std::vector<PendingReport> pending;
};

struct StandInCFSet : StandInObject {
    std::vector<StandInHIDDevice*> members;   // each retained by the set
};

struct StandInHIDManager : StandInObject {
    bool hasMatching = false;
    StandInObject* matching = nullptr;        // a dictionary or an array of them, retained; null: all
    bool open = false;
    std::vector<StandInHIDDevice*> devices;   // each retained by the manager
};

struct StandInCFRunLoop : StandInObject {
    std::thread::id thread;
    std::vector<StandInHIDDevice*> scheduled;   // not retained: a device unschedules itself when freed
};

namespace vbus::iokit::detail {

// A registry port: a plugging as the IORegistry names it, alive while referenced.
struct ServicePort {
    std::shared_ptr<BusDevice> device;
    int refs = 0;
    int generation = 0;   // a port of an earlier test no longer counts as alive
};

// What the stand-in keeps besides the bus. It belongs to one bus generation: the
// first call after vbus::Reset starts it afresh, except for the registry of live
// objects, whose older members may still be released, and the run loops.
struct Registry {
    int generation = -1;
    std::map<const void*, StandInObject*> live;
    std::map<std::string, StandInCFString*> constants;   // CFSTR strings, never freed
    std::map<std::thread::id, StandInCFRunLoop*> runLoops;   // one per thread, never freed
    Objects objects{};
    std::map<int, Presentation> presentations;           // by device id
    std::map<io_service_t, ServicePort> ports;
    io_service_t nextPort = 0x1003;
    int managerOpenFailSkip = -1;                        // -1: no fault armed
    GetLength getLength = GetLength::Buffer;
    std::map<int, int> openCalls;                        // by device id
    unsigned copies = 0;                                 // device sets handed out, for their order
};

// The bus: its lock guards the stand-in too.
std::unique_lock<std::mutex> Lock();
using vbus::detail::TheBus;
// The registry, started afresh if the bus was reset since the last call.
Registry& Synced();

template <typename T>
T* NewObject(Registry& registry, Kind kind) {
    T* object = new T;
    object->kind = kind;
    object->handle = object;
    object->generation = registry.generation;
    registry.live[object->handle] = object;
    return object;
}

// The live object behind a handle, or null (counted as a misuse and reported).
StandInObject* Find(Registry& registry, const void* handle, const char* call);
StandInObject* FindKind(Registry& registry, const void* handle, Kind kind, const char* call);
template <typename T>
T* FindAs(Registry& registry, const void* handle, Kind kind, const char* call) {
    return static_cast<T*>(FindKind(registry, handle, kind, call));
}

// The stand-in's own references: Hold adds one, Drop removes one and frees the
// object (and drops what it holds) at the last.
void Hold(StandInObject* object);
void Drop(Registry& registry, StandInObject* object);

// A reference of the plugging's port (made on first use), and its release.
io_service_t HoldPort(Registry& registry, const std::shared_ptr<BusDevice>& device);
void DropPort(Registry& registry, io_service_t port);
// The plugging behind a live port, or null.
std::shared_ptr<BusDevice> PortDevice(Registry& registry, io_service_t port);

Presentation PresentationOf(Registry& registry, const BusDevice& device);
// A property as the device presents it: a number, a string, or nothing.
StandInObject* NewProperty(Registry& registry, Property form, uint16_t value);
// True when every entry of the matching dictionary holds for the plugging
// ("VendorID", "ProductID", "IORegistryEntryID"; any other key matches nothing).
bool DictionaryMatches(Registry& registry, const StandInObject* dictionary, const BusDevice& device);

// The string constant of that text (made on first use, never freed).
StandInCFString* ConstantString(Registry& registry, const std::string& text);

// A new device object for a plugging, presented as the test asked (one reference,
// the caller's), and what opening and closing one does.
StandInHIDDevice* NewDevice(Registry& registry, const std::shared_ptr<BusDevice>& plugged);
IOReturn OpenDeviceLocked(Registry& registry, StandInHIDDevice& device);
void CloseDeviceLocked(StandInHIDDevice& device);
// Removes the device from the run loop it is scheduled on, if any.
void Unschedule(StandInHIDDevice& device);

}  // namespace vbus::iokit::detail

#endif
