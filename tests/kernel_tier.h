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

// The bus core's devices, each served to the kernel by a usbip::Device: the keys,
// their report faults and the log of the library's reports are the core's, as on
// every tier; addresses, drivers and claims are the kernel's, read where it keeps them.
class KernelBus : public Bus {
public:
    KernelBus() { vbus::Reset(); }
    // Unplugs everything, after checking that every key is back with usbhid and
    // printing the kernel's word for it (the first and last probe of each key).
    ~KernelBus() override;

    const char* Tier() const override { return "Debian's libusb on a real kernel (usbfs, usbhid, vhci_hcd)"; }
    int PlugKey(uint16_t product = kKeyProduct) override;
    int PlugDevice(uint16_t vendor, uint16_t product) override;
    void Unplug(int id) override;
    void Replug(int id) override;
    std::string Name(int id) override;

    // SetReport, GetReport and ShortGetReport are the core's; Claim with
    // LIBUSB_ERROR_BUSY is another program holding the key (ClaimHolder). Every other
    // step belongs to Debian's libusb or the kernel here: the test fails.
    void InjectFault(vbus::Step step, int result = LIBUSB_ERROR_IO, int skip = 0) override;
    bool DriverBound(int id) override;
    bool Claimed(int id) override;
    int OpenHandles() override;
    // Each exchange here costs a re-probe by usbhid and a libusb enumeration under
    // emulation (0.7 s): fewer rounds than on the other tiers still show a leak of one
    // descriptor or thread per exchange.
    int NoLeakRounds() const override { return 50; }

    usbip::Device& DeviceOf(int id) { return *devices_.at(id); }
    // Every request the device received, the kernel's own included.
    std::vector<usbip::ControlRecord> AllRequests(int id) { return DeviceOf(id).Log(); }
    KernelLog& Log() { return log_; }

private:
    int Attach(int id, uint16_t vendor, uint16_t product, bool isKey);
    usbip::Device& FirstKey();
    void FinishHolder() {
        if (holder_) holder_->Finish();
        holder_.reset();
    }

    KernelLog log_;
    std::map<int, std::unique_ptr<usbip::Device>> devices_;
    std::map<int, bool> isKey_;
    std::unique_ptr<ClaimHolder> holder_;
};

}  // namespace scenarios

#endif
