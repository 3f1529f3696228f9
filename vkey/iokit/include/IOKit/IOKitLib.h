/* Stand-in for the IORegistry calls the macOS channel back-end makes (see
 * CoreFoundation/CoreFoundation.h in this folder for why it exists). */
#ifndef TOLVEX_STANDIN_IOKITLIB_H
#define TOLVEX_STANDIN_IOKITLIB_H

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef uint32_t IOOptionBits;

/* Registry objects are named by ports; 0 names none. */
typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
#define MACH_PORT_NULL 0

#define KERN_SUCCESS 0
/* The platform's values (IOReturn.h), so a log of them reads the same everywhere. */
#define kIOReturnSuccess KERN_SUCCESS
#define kIOReturnError ((IOReturn)0xe00002bc)
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnNoDevice ((IOReturn)0xe00002c0)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnExclusiveAccess ((IOReturn)0xe00002c5)
#define kIOReturnNotOpen ((IOReturn)0xe00002cd)
#define kIOReturnTimeout ((IOReturn)0xe00002d6)
#define kIOReturnNotAttached ((IOReturn)0xe00002d9)
#define kIOReturnNotPermitted ((IOReturn)0xe00002e2)
#define kIOReturnAborted ((IOReturn)0xe00002eb)

/* The 64-bit ID of a registry entry, unique among all entries since boot. */
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryId);
/* A new matching dictionary for the entry with that ID (the caller owns it). */
CFMutableDictionaryRef IORegistryEntryIDMatching(uint64_t entryId);
/* The first service the dictionary matches, with a reference the caller releases
 * with IOObjectRelease, or 0. Consumes one reference of `matching`, whatever the result. */
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);
kern_return_t IOObjectRelease(io_object_t object);

#ifdef __cplusplus
}
#endif

#endif
