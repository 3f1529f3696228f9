// A virtual key (or a device that is no key) plugged into a real Linux kernel's USB
// stack: the device is served over USB/IP on one end of a socket pair whose other
// end is handed to the kernel's vhci_hcd, so the kernel enumerates it, binds usbhid
// to it, and every program reaches it through the kernel's own usbfs. No network and
// no usbip tools: the attach is one line written to vhci_hcd's sysfs "attach" file.
//
// Needs root and the vhci-hcd module loaded; meant to run inside a test guest.
#ifndef TOLVEX_USBIP_DEVICE_H
#define TOLVEX_USBIP_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>


namespace usbip {

using Bytes = std::vector<uint8_t>;

// The eight bytes of a control request's setup stage.
struct Setup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// One control request as the device received it. data: the bytes sent (host to
// device) or returned (device to host); result: bytes moved, or the negative URB
// status it was given back with (-EPIPE: a stall).
// interfaceClaimed: a program held interface 0 through usbfs when it arrived.
// microseconds: when it arrived, on CLOCK_MONOTONIC (the clock of the kernel's log).
struct ControlRecord {
    Setup setup;
    int result;
    Bytes data;
    bool interfaceClaimed;
    uint64_t microseconds;
};

// What only a device on a real connection can do, once, at the next SET_REPORT:
//   VanishOnSetReport: the key is pulled out as the SET_REPORT arrives (the
//     connection drops, the kernel disconnects the device with the request pending).
// The faults of the reports themselves (stalls, short answers) are the bus core's
// (vbus::InjectFault), applied as the device hands each report request to the core.
enum class Fault { VanishOnSetReport };

bool VhciPresent();  // vhci_hcd is loaded and this process may attach to it

class Device {
public:
    // The device `busDevice` of the bus core (vbus::PlugKey, vbus::PlugDevice) on a
    // real connection. A key hands its report requests (SET_REPORT, GET_REPORT) to the
    // core, which runs the key, applies its faults and logs them; a device that is no
    // key is of a vendor class and answers only standard requests.
    Device(uint16_t vendor, uint16_t product, int busDevice, bool isKey);
    ~Device();  // unplugs
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Attaches the device to a free vhci_hcd port and returns once the kernel has
    // configured it (and, for a key, bound usbhid to interface 0). Throws
    // std::runtime_error when the kernel does not take it within the time bound.
    void Plug();
    // Detaches it and returns once the kernel has removed it. Harmless when the
    // device is not plugged (or has vanished on its own).
    void Unplug();
    bool Plugged() const;  // the kernel still lists the device

    unsigned BusNumber() const;  // while plugged: the kernel's numbers
    unsigned Address() const;
    const std::string& SysfsDirectory() const;  // "/sys/bus/usb/devices/B-P"
    // The driver holding interface 0: "usbhid", "usbfs" (a program claimed it), or
    // "" (none, or the device is gone).
    std::string InterfaceDriver() const;

    void InjectFault(Fault fault, int value = 0);
    std::vector<ControlRecord> Log() const;
    void ClearLog();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace usbip

#endif
