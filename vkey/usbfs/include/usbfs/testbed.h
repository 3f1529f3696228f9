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

#include <memory>

#include "vbus/vbus.h"

namespace usbfs {

// True when the umockdev preload library is mapped into this process. Without it the
// testbed is invisible to libusb (and creating one would be pointless).
bool PreloadActive();

// Makes sure the process runs under the preload: if it is not active, re-executes the
// program (argv as given) with libumockdev-preload.so.0 in LD_PRELOAD, behind the
// AddressSanitizer runtime when this is a sanitizer build (that runtime insists on
// coming first). Returns only when the preload is active, or when the re-execution
// already happened and still did not bring it (the testbed then refuses to start).
void EnsurePreload(char** argv);

// While a Testbed lives, the devices of the bus core are USB devices on bus 1 of a
// fresh umockdev testbed: a test plugs, unplugs and replugs them, injects faults and
// reads the transfer log and counters through the bus's control API (vbus/vbus.h), as
// on every other tier. The usbfs calls count as: node open/close as open/close,
// USBDEVFS_GETDRIVER as driverQuery, DISCONNECT/CONNECT as detach/attach,
// CLAIMINTERFACE (and the claim a transfer makes on the fly) as claim, RELEASEINTERFACE
// as release, each control URB as controlTransfer and its reaping as reap.
// Faults of DriverQuery, Detach, Attach, Claim, Release, SetReport, GetReport and
// ShortGetReport take effect here; Init, DeviceList and Open belong to libusb itself,
// which is the real one on this tier.
class Testbed {
public:
    // Resets the bus (vbus::Reset) and shows it as bus 1 with its root hub. Throws
    // std::runtime_error when the preload is not active.
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace usbfs

#endif
