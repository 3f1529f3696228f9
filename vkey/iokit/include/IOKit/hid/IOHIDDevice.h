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

/* A new device object for the HID service (it retains the service), or null when
 * the service is no HID device. */
IOHIDDeviceRef IOHIDDeviceCreate(CFAllocatorRef allocator, io_service_t service);
/* A property of the device ("VendorID", "ProductID"), owned by the device: it
 * lives as long as the device and is not released by the caller. Null when the
 * device has no such property. */
CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key);
/* The registry service behind the device (not retained), or 0 when it has none. */
io_service_t IOHIDDeviceGetService(IOHIDDeviceRef device);

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options);
IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options);

/* One report to the device, one report from it, waiting for the driver's own
 * request time-out. GetReport takes the buffer size in *length and leaves there
 * the length of the report handed back. */
IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                              const uint8_t* report, CFIndex length);
IOReturn IOHIDDeviceGetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                              uint8_t* report, CFIndex* length);

/* The same calls with a time-out in milliseconds (a CFTimeInterval, as the
 * platform declares it). They return at once; the callback comes from the run
 * loop the device is scheduled on, with the result and the report's length. */
typedef void (*IOHIDReportCallback)(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportId, uint8_t* report, CFIndex reportLength);
IOReturn IOHIDDeviceSetReportWithCallback(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                                          const uint8_t* report, CFIndex length, CFTimeInterval timeout,
                                          IOHIDReportCallback callback, void* context);
IOReturn IOHIDDeviceGetReportWithCallback(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                                          uint8_t* report, CFIndex* length, CFTimeInterval timeout,
                                          IOHIDReportCallback callback, void* context);
void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef mode);
void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef mode);

#ifdef __cplusplus
}
#endif

#endif
