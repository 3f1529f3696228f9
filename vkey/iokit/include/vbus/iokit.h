// What the IOKit stand-in offers tests beyond the bus control API of vbus/vbus.h.
//
// The stand-in presents the devices of the virtual bus through the IOKit HID
// manager and CoreFoundation calls the macOS back-end makes, so the whole control
// API of vbus/vbus.h works unchanged: Reset, PlugKey, PlugDevice, Unplug, Replug
// (a new registry entry ID), KeyOf, InjectFault, OverrideNextResponse, Log,
// GetCounters. vkey/README.md says how each of them maps to IOKit.
#ifndef TOLVEX_VBUS_IOKIT_H
#define TOLVEX_VBUS_IOKIT_H

#include <cstdint>

#include "vbus/vbus.h"

namespace vbus::iokit {

// The registry entry ID of the device's current plugging; the library names the
// key "iohid:" followed by it in lower-case hexadecimal.
uint64_t EntryId(int id);
// The next device plugged (or re-plugged) gets this entry ID, the ones after it the following IDs.
void SetNextEntryId(uint64_t entryId);

// How a property of the device appears: a number, not there at all, or a string.
enum class Property { Number, Missing, String };
struct Presentation {
    bool hasService = true;                 // false: IOHIDDeviceGetService gives 0
    Property vendorId = Property::Number;
    Property productId = Property::Number;
};
// How the device is presented from the next device set on (it survives Replug).
void Present(int id, const Presentation& presentation);

// The (skip+1)-th next IOHIDManagerOpen fails, once.
void FailNextManagerOpen(int skip = 0);

// CoreFoundation objects of the current test (since the last Reset) and what the
// client did with them. A client that releases what it owns on every path ends
// with nothing alive and handedOut + retains == releases.
struct Objects {
    int managers, sets, devices, properties;   // alive now
    int handedOut;                             // objects returned under the create and copy rules
    int retains, releases;                     // the client's CFRetain and CFRelease calls
    int misuses;        // calls on something that is no live object, or of the wrong kind
    int managerOpens, managerCloses;           // successful IOHIDManagerOpen, all IOHIDManagerClose calls
};
Objects GetObjects();

}  // namespace vbus::iokit

#endif
