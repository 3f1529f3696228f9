// Control API of the virtual USB bus, the one core behind every front end: the
// drop-in libusb-1.0.so.0, the emulated usbfs under the real libusb (usbfs/testbed.h)
// and the IOKit stand-in (vbus/iokit.h). Tests plug and unplug devices, inject faults,
// and read what went over the wire, the same way on every tier. Every function is
// thread-safe (one lock for the whole bus). vkey/README.md says what each fault and
// counter means behind each front end.
#ifndef TOLVEX_VBUS_H
#define TOLVEX_VBUS_H

#include <cstdint>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "vkey/key.h"

namespace vbus {

using vkey::kKeyVendor;
using vkey::kKeyProduct;

// Test mode: an empty bus with in-memory keys; clears the log, counters, faults,
// response overrides and latency. Once called, the process never touches a state file.
void Reset();

// Plugs a new virtual key (vendor 0x3689) and returns its device id.
int PlugKey(uint16_t product = kKeyProduct);
// Plugs a device that is not a key; it is listed but answers no reports.
int PlugDevice(uint16_t vendor, uint16_t product);
void Unplug(int id);
// Unplugs (if plugged) and plugs again: same key, power-cycled, at a new address. Returns id.
int Replug(int id);
uint8_t BusNumber(int id);
uint8_t Address(int id);
// The key of a device; throws std::out_of_range for an unknown id or a device that is no key.
vkey::Key& KeyOf(int id);
bool DriverBound(int id);
bool Claimed(int id);
// Open libusb handles over all devices.
int OpenHandles();

// The steps a fault can be injected into. Results are libusb error codes on every tier:
// the usbfs front end hands them to the real libusb as the errno or URB status that
// libusb turns back into that code, the IOKit stand-in as a failed IOReturn.
enum class Step { Init, DeviceList, Open, DriverQuery, Detach, Claim, SetReport, GetReport, ShortGetReport, Release, Attach };

// The (skip+1)-th next call of that step returns `result` instead of doing its work, once.
// DeviceList: a result >= 0 lists only that many devices (0: an empty list).
// SetReport / GetReport: 0 means the transfer moved no bytes (a SET is then not seen by the key);
// a positive GetReport result acts as ShortGetReport.
// ShortGetReport: the GET_REPORT moves only `result` bytes of the answer.
void InjectFault(Step step, int result = LIBUSB_ERROR_IO, int skip = 0);

// The (skip+1)-th next GET_REPORT returns exactly these bytes (capped at wLength)
// instead of the key's answer; skip lets the answers of earlier commands (an
// application selection, say) through untouched.
void OverrideNextResponse(std::vector<uint8_t> bytes, int skip = 0);

// The device vanishes right after it has handled n more SET_REPORTs (n = 0: now).
void UnplugAfterExchanges(int id, int n);

// One control transfer as the bus saw it. data: the bytes sent (SET_REPORT) or returned
// (GET_REPORT). claimed: whether interface 0 was claimed through the handle used; usbfs
// lets an unclaimed transfer through, so does the bus, and the log tells.
struct ControlRecord {
    int device;
    uint8_t requestType, request;
    uint16_t value, index, length;
    unsigned timeout;
    int result;
    std::vector<uint8_t> data;
    bool claimed = true;
};
std::vector<ControlRecord> Log();
void ClearLog();

// Calls of each operation since the last reset, failed calls (injected faults
// included) too: a correct client balances init/exit, getDeviceList/freeDeviceList,
// open/close, detach/attach and claim/release, less the calls that failed.
struct Counters {
    int init, exit, getDeviceList, freeDeviceList, open, close, driverQuery, detach, attach, claim, release,
        controlTransfer;
    int liveDevices;  // device objects not yet unref'd
    // Of the calls above, those that were refused (injected faults included), where a
    // front end's client cannot tell them apart from the others (usbfs ioctls).
    struct {
        int detach, attach, claim, release;
    } failed;
    int reap;            // finished transfers handed back (usbfs URBs)
    int unknownRequest;  // requests the front end does not know: a client doing something new
};
Counters GetCounters();
void ResetCounters();

// Delay after each SET_REPORT, plus opcodeMicros when its opcode is `opcode` (off by default).
// In standalone mode TOLVEX_VKEY_LATENCY_US sets the per-exchange value.
void SetLatency(unsigned perExchangeMicros, int opcode = -1, unsigned opcodeMicros = 0);

}  // namespace vbus

extern "C" {
// Standalone mode: opens the state file once as the first libusb_init would and returns
// what is wrong with it (the file and the reason), or NULL when it can be used. The
// problem is then not printed again by the bus. For tools that report it themselves.
const char* tolvex_vbus_state_problem(void);
}

#endif
