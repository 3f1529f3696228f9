/* Stand-in for the IORegistry call the macOS channel back-end makes (see
 * CoreFoundation/CoreFoundation.h in this folder for why it exists). */
#ifndef TOLVEX_STANDIN_IOKITLIB_H
#define TOLVEX_STANDIN_IOKITLIB_H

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

#define KERN_SUCCESS 0
#define kIOReturnSuccess KERN_SUCCESS

/* The 64-bit ID of a registry entry, unique among all entries since boot. */
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryId);

#ifdef __cplusplus
}
#endif

#endif
