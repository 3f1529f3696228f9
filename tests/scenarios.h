// End-to-end scenarios shared by the test tiers. Each scenario drives the built
// library through its public interface against virtual keys on a bus it is handed:
// the virtual bus (the drop-in libusb-1.0.so.0) or the emulated usbfs under
// Debian's real libusb-1.0. The same code runs on both, so a road that works on our
// drop-in but misuses the real libusb fails on the second tier.
//
// To add a road: write a function void(Bus&) in scenarios.cpp and add a row to the
// table in All(); both tiers pick it up.
//
// Plug and unplug only between library calls, never from another thread while the
// library runs: umockdev 0.17 announces a device to every udev monitor it finds, and
// aborts the process when a monitor's socket vanishes between finding and connecting,
// which a libusb_exit in the library's thread can cause at any moment.
#ifndef TOLVEX_TESTS_SCENARIOS_H
#define TOLVEX_TESTS_SCENARIOS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vbus/vbus.h"

namespace scenarios {

using vkey::kKeyVendor;
using vkey::kKeyProduct;

// One control transfer as the device saw it (see vbus::ControlRecord).
using Transfer = vbus::ControlRecord;

// The bus core, as every tier shows it to the library: the scenarios plug, fault and
// read the log through its one control API. A tier sets the bus up (a fresh virtual
// bus, a usbfs testbed) and names itself; a tier whose kernel owns part of the state
// (addresses, drivers, claims) answers those calls from the kernel instead.
class Bus {
public:
    virtual ~Bus() = default;
    virtual const char* Tier() const = 0;

    virtual int PlugKey(uint16_t product = kKeyProduct) { return Remember(vbus::PlugKey(product), product); }
    virtual int PlugDevice(uint16_t vendor, uint16_t product) {
        return Remember(vbus::PlugDevice(vendor, product), product);
    }
    virtual void Unplug(int id) { vbus::Unplug(id); }
    // Same key, power-cycled, back at a new address (so under a new name).
    virtual void Replug(int id) { vbus::Replug(id); }
    // The device name the library gives the key: "/dev/bus/usb/BBB/AAA 3689-pppp".
    virtual std::string Name(int id) { return DeviceName(vbus::BusNumber(id), vbus::Address(id), ProductOf(id)); }
    vkey::Key& KeyOf(int id) { return vbus::KeyOf(id); }

    // The (skip+1)-th next call of that step fails with `result`, once (vbus::InjectFault).
    virtual void InjectFault(vbus::Step step, int result = LIBUSB_ERROR_IO, int skip = 0) {
        vbus::InjectFault(step, result, skip);
    }
    virtual bool DriverBound(int id) { return vbus::DriverBound(id); }  // the kernel's HID driver holds interface 0
    virtual bool Claimed(int id) { return vbus::Claimed(id); }          // some handle holds interface 0
    virtual int OpenHandles() { return vbus::OpenHandles(); }           // device handles (nodes) open now

    std::vector<Transfer> Transfers() { return vbus::Log(); }
    void ClearTransfers() { vbus::ClearLog(); }

    // Exchanges of the no-leak road: enough to show a leak of one descriptor, thread or
    // context per exchange; a tier whose exchanges are slow runs fewer.
    virtual int NoLeakRounds() const { return 500; }

protected:
    uint16_t ProductOf(int id) const { return products_.at(id); }
    static std::string DeviceName(unsigned busNumber, unsigned address, uint16_t product) {
        char name[64];
        std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u %04x-%04x", busNumber, address, kKeyVendor, product);
        return name;
    }

private:
    int Remember(int id, uint16_t product) {
        products_[id] = product;
        return id;
    }
    std::map<int, uint16_t> products_;
};

struct Scenario {
    const char* name;
    void (*run)(Bus&);
};

const std::vector<Scenario>& All();

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

}  // namespace scenarios

#endif
