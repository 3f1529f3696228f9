/* Stand-in for the HID manager calls the macOS channel back-end makes (see
 * CoreFoundation/CoreFoundation.h one folder up for why it exists). */
#ifndef TOLVEX_STANDIN_IOHIDMANAGER_H
#define TOLVEX_STANDIN_IOHIDMANAGER_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDDevice.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StandInHIDManager* IOHIDManagerRef;

/* Null when no manager can be made. */
IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options);
/* Which devices the manager presents: those whose properties equal every entry of
 * the dictionary ("VendorID", "ProductID"); a null dictionary matches every HID
 * device. The Multiple form takes an array of dictionaries, any of which may match.
 * A manager without matching presents none. The manager retains what it is given. */
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching);
void IOHIDManagerSetDeviceMatchingMultiple(IOHIDManagerRef manager, CFArrayRef multiple);
/* Opens every device the manager presents and returns the first failure. */
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits options);
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);
/* The devices the manager presents now, as a new set that retains them; null when
 * there are none. The manager keeps its own references to its devices. */
CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager);

#ifdef __cplusplus
}
#endif

#endif
