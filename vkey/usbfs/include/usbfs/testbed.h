// Virtual keys behind an emulated usbfs: a umockdev testbed in which every key is a
// USB device with its sysfs attributes, binary descriptors and a device node whose
// ioctls are answered here the way the kernel's usbfs answers them. A process that
// runs under the umockdev preload then reaches the keys through the real, unchanged
// libusb-1.0: udev enumeration, node open, kernel-driver query, detach and re-attach,
// interface claim and release, control URBs submitted and reaped.
//
// Every public function is thread-safe: the ioctls are answered on umockdev's own
// worker thread while a test drives the testbed from its thread.
#ifndef TOLVEX_USBFS_TESTBED_H
#define TOLVEX_USBFS_TESTBED_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vkey/key.h"

namespace usbfs {

using vkey::kKeyVendor;
using vkey::kKeyProduct;

// True when the umockdev preload library is mapped into this process. Without it the
// testbed is invisible to libusb (and creating one would be pointless).
bool PreloadActive();

// Makes sure the process runs under the preload: if it is not active, re-executes the
// program (argv as given) with libumockdev-preload.so.0 in LD_PRELOAD, behind the
// AddressSanitizer runtime when this is a sanitizer build (that runtime insists on
// coming first). Returns only when the preload is active, or when the re-execution
// already happened and still did not bring it (the testbed then refuses to start).
void EnsurePreload(char** argv);

// What can go wrong on purpose, each once, at the next matching step:
//   SetReport / GetReport: the control URB completes with -EPIPE (the key stalls);
//   ShortGetReport: the next GET_REPORT moves only `value` bytes of the answer;
//   Claim: USBDEVFS_CLAIMINTERFACE fails with errno `value` (default EBUSY).
enum class Fault { SetReport, GetReport, ShortGetReport, Claim };

// One control transfer as the emulated device saw it, from its setup packet. data:
// the bytes sent (SET_REPORT) or returned (GET_REPORT). result: the URB's byte count,
// or its negative status.
struct ControlRecord {
    int device;
    uint8_t requestType, request;
    uint16_t value, index, length;
    int result;
    std::vector<uint8_t> data;
    bool claimed;  // interface 0 was claimed by the node that sent it
};

// Calls of each usbfs operation since the testbed was made (or ResetCounters).
// A correct client balances opens/closes, detaches/attaches, claims/releases and
// submits/reaps, less the calls that failed.
struct Counters {
    int opens, closes, driverQueries, detaches, attaches, claims, releases, submits, reaps;
    int failedClaims;
    int unknownIoctls;  // requests this emulation does not know: a client doing something new
};

class Testbed {
public:
    // Makes an empty bus 1 in a fresh umockdev testbed. Throws std::runtime_error
    // when the preload is not active.
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Plugs a new virtual key (vendor 0x3689) with the kernel's HID driver bound to
    // its interface 0, sends the "add" uevent, and returns the device id.
    int PlugKey(uint16_t product = kKeyProduct);
    // A device that is no key: listed by libusb, answers no reports.
    int PlugDevice(uint16_t vendor, uint16_t product);
    // Sends the "remove" uevent and takes the device, its sysfs entry and node away.
    void Unplug(int id);
    // Unplugs (if plugged) and plugs the same key again, power-cycled, at a new address.
    void Replug(int id);

    uint8_t BusNumber(int id);
    uint8_t Address(int id);
    vkey::Key& KeyOf(int id);  // throws std::out_of_range for an unknown id or a non-key
    bool DriverBound(int id);
    // These three first wait (up to five seconds) until no node is open any more: a
    // client's close reaches the worker thread a little after close() returned.
    bool Claimed(int id);
    int OpenNodes();  // device nodes currently open, over all devices

    void InjectFault(Fault fault, int value = 0);

    std::vector<ControlRecord> Log();
    void ClearLog();
    Counters GetCounters();  // waits as Claimed() does
    void ResetCounters();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace usbfs

#endif
