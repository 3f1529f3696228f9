// A real Linux kernel's USB stack as a scenario bus: virtual keys plugged into
// vhci_hcd (usbip/device.h), reached by the unchanged library through Debian's
// libusb-1.0, the kernel's usbfs, and usbhid bound to the key between exchanges.
// Runs as root inside the test guest (scripts/kernel_guest.sh).
#ifndef TOLVEX_TESTS_KERNEL_TIER_H
#define TOLVEX_TESTS_KERNEL_TIER_H

#include <map>
#include <memory>
#include <thread>

#include "scenarios.h"
#include "usbip/device.h"

namespace scenarios {

// One line of the kernel's log: when (CLOCK_MONOTONIC, microseconds) and what.
struct KernelLine {
    uint64_t microseconds;
    std::string text;
};

// The kernel's log from the moment this reader was made.
class KernelLog {
public:
    KernelLog();
    ~KernelLog();
    const std::vector<KernelLine>& Lines();  // everything so far
    // The lines where hid-generic bound a HID device of this product (one per probe
    // of usbhid: at the plug and after every exchange's re-attach).
    std::vector<KernelLine> HidBindings(uint16_t product);

private:
    int fd_;
    std::vector<KernelLine> lines_;
};

// Another program holding interface 0 for a moment: it takes the key from usbhid
// and claims it through usbfs, lets it go a little after the next program opens the
// key, and gives it back to usbhid once that program has closed the key again.
class ClaimHolder {
public:
    explicit ClaimHolder(const std::string& node);
    ~ClaimHolder() { Finish(); }
    void Finish();  // waits until the key is given back

private:
    std::thread thread_;
};

class KernelBus : public Bus {
public:
    KernelBus() = default;
    // Unplugs everything, after checking that every key is back with usbhid and
    // printing the kernel's word for it (the first and last probe of each key).
    ~KernelBus() override;

    const char* Tier() const override { return "Debian's libusb on a real kernel (usbfs, usbhid, vhci_hcd)"; }
    int PlugKey(uint16_t product = kKeyProduct) override;
    int PlugDevice(uint16_t vendor, uint16_t product) override;
    void Unplug(int id) override { DeviceOf(id).Unplug(); }
    void Replug(int id) override;
    std::string Name(int id) override;
    vkey::Key& KeyOf(int id) override { return *entries_.at(id).key; }

    void InjectFault(Fault fault, int value) override;
    bool DriverBound(int id) override;
    bool Claimed(int id) override;
    int OpenHandles() override;

    // The library's traffic: SET_REPORT and GET_REPORT, in the order they came.
    std::vector<Transfer> Transfers() override;
    void ClearTransfers() override;

    usbip::Device& DeviceOf(int id) { return *entries_.at(id).device; }
    std::vector<usbip::ControlRecord> AllRequests(int id) { return DeviceOf(id).Log(); }
    KernelLog& Log() { return log_; }

private:
    struct Entry {
        uint16_t product;
        std::unique_ptr<vkey::Key> key;  // null for a device that is no key
        std::unique_ptr<usbip::Device> device;
        size_t cleared;  // requests of its log before the last ClearTransfers()
    };
    usbip::Device& FirstKey();
    int Add(uint16_t vendor, uint16_t product, bool isKey);
    void FinishHolder() {
        if (holder_) holder_->Finish();
        holder_.reset();
    }

    KernelLog log_;
    std::map<int, Entry> entries_;
    std::unique_ptr<ClaimHolder> holder_;
    int nextId_ = 1;
};

}  // namespace scenarios

#endif
