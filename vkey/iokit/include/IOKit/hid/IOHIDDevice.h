/* Stand-in for the HID device calls the macOS channel back-end makes (see
 * CoreFoundation/CoreFoundation.h one folder up for why it exists). */
#ifndef TOLVEX_STANDIN_IOHIDDEVICE_H
#define TOLVEX_STANDIN_IOHIDDEVICE_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StandInHIDDevice* IOHIDDeviceRef;

enum { kIOHIDOptionsTypeNone = 0 };

typedef enum IOHIDReportType { kIOHIDReportTypeFeature = 2 } IOHIDReportType;

/* A property of the device ("VendorID", "ProductID"), owned by the device: it
 * lives as long as the device and is not released by the caller. Null when the
 * device has no such property. */
CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key);
/* The registry service behind the device (not retained), or 0 when it has none. */
io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device);

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options);
IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options);

/* One report to the device, one report from it. GetReport takes the buffer size in
 * *length and leaves there the number of bytes the device returned. */
IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                              const uint8_t* report, CFIndex length);
IOReturn IOHIDDeviceGetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                              uint8_t* report, CFIndex* length);

#ifdef __cplusplus
}
#endif

#endif
