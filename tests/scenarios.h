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

#include "vkey/key.h"

namespace scenarios {

constexpr uint16_t kKeyVendor = 0x3689;
constexpr uint16_t kKeyProduct = 0x8762;

// Faults a bus can inject, each once, at the next matching step.
enum class Fault {
    SetReport,       // the SET_REPORT transfer fails (the key stalls)
    GetReport,       // the GET_REPORT transfer fails
    ShortGetReport,  // the GET_REPORT moves only `value` bytes of the answer
    ClaimRefused,    // claiming interface 0 is refused once (busy)
};

// One control transfer as the device saw it. data: the bytes sent (SET_REPORT) or
// returned (GET_REPORT); result: bytes moved, or negative for a failed transfer;
// claimed: interface 0 had been claimed through the handle that sent it (usbfs lets
// an unclaimed transfer through, claiming on the fly, so only this tells).
struct Transfer {
    uint8_t requestType, request;
    uint16_t value, index, length;
    int result;
    std::vector<uint8_t> data;
    bool claimed;
};

// What a scenario needs of a bus. Ids are the bus's device ids.
class Bus {
public:
    virtual ~Bus() = default;
    virtual const char* Tier() const = 0;

    virtual int PlugKey(uint16_t product = kKeyProduct) = 0;
    virtual int PlugDevice(uint16_t vendor, uint16_t product) = 0;
    virtual void Unplug(int id) = 0;
    // Same key, power-cycled, back at a new address (so under a new name).
    virtual void Replug(int id) = 0;
    // The device name the library gives the key: "/dev/bus/usb/BBB/AAA 3689-pppp".
    virtual std::string Name(int id) = 0;
    virtual vkey::Key& KeyOf(int id) = 0;

    virtual void InjectFault(Fault fault, int value = 0) = 0;
    virtual bool DriverBound(int id) = 0;  // the kernel's HID driver holds interface 0
    virtual bool Claimed(int id) = 0;      // some handle holds interface 0
    virtual int OpenHandles() = 0;         // device handles (nodes) open now

    virtual std::vector<Transfer> Transfers() = 0;
    virtual void ClearTransfers() = 0;
};

// "/dev/bus/usb/BBB/AAA vvvv-pppp", for the adapters' Name().
inline std::string DeviceName(unsigned busNumber, unsigned address, uint16_t product) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u %04x-%04x", busNumber, address, kKeyVendor, product);
    return name;
}

struct Scenario {
    const char* name;
    void (*run)(Bus&);
};

const std::vector<Scenario>& All();

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

}  // namespace scenarios

#endif
