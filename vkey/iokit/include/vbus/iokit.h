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
// Who may open the device: anyone; nobody without the user's permission (a keyboard
// or trackpad while the process lacks Input Monitoring: the open fails with
// kIOReturnNotPermitted); or another process has seized it (the open returns
// kIOReturnExclusiveAccess, the device counts as open, and its reports fail).
enum class Access { Free, NeedsPermission, SeizedElsewhere };
struct Presentation {
    bool hasService = true;                 // false: IOHIDDeviceGetService gives 0, no lookup finds it
    Property vendorId = Property::Number;
    Property productId = Property::Number;
    Access access = Access::Free;
};
// How the device is presented from the next device set on (it survives Replug).
void Present(int id, const Presentation& presentation);

// The (skip+1)-th next IOHIDManagerOpen fails, once.
void FailNextManagerOpen(int skip = 0);

// What a successful GET_REPORT says it moved: the caller's buffer length, as
// current macOS does whatever the device sent (the default), or the bytes the
// device sent, as older drivers did. Back to the default at Reset.
enum class GetLength { Buffer, Received };
void ReportGetLength(GetLength mode);

// IOHIDDeviceOpen calls on the device's objects since Reset, the ones a manager
// open makes included, whether or not they succeeded.
int OpenCalls(int id);

// CoreFoundation objects of the current test (since the last Reset) and what the
// client did with them. A client that releases what it owns on every path ends
// with nothing alive and handedOut + retains == releases.
struct Objects {
    int managers, sets, devices, properties;   // alive now
    int collections;                           // dictionaries and arrays alive now
    int services;                              // registry ports alive now (held by the client or a device)
    int handedOut;                             // objects returned under the create and copy rules
    int retains, releases;   // the client's CFRetain and CFRelease calls, IOObjectRelease and the
                             // reference IOServiceGetMatchingService consumes included
    int misuses;        // calls on something that is no live object, or of the wrong kind
    int managerOpens, managerCloses;           // successful IOHIDManagerOpen, all IOHIDManagerClose calls
};
Objects GetObjects();

}  // namespace vbus::iokit

#endif
