// The emulated usbfs under Debian's real libusb-1.0 as a scenario bus.
#ifndef TOLVEX_TESTS_USBFS_TIER_H
#define TOLVEX_TESTS_USBFS_TIER_H

#include <cerrno>

#include "scenarios.h"
#include "usbfs/testbed.h"

namespace scenarios {

class UsbfsBus : public Bus {
public:
    const char* Tier() const override { return "real libusb on an emulated usbfs"; }
    int PlugKey(uint16_t product) override { return Remember(testbed_.PlugKey(product), product); }
    int PlugDevice(uint16_t vendor, uint16_t product) override {
        return Remember(testbed_.PlugDevice(vendor, product), product);
    }
    void Unplug(int id) override { testbed_.Unplug(id); }
    void Replug(int id) override { testbed_.Replug(id); }
    std::string Name(int id) override {
        return DeviceName(testbed_.BusNumber(id), testbed_.Address(id), products_.at(id));
    }
    vkey::Key& KeyOf(int id) override { return testbed_.KeyOf(id); }

    void InjectFault(Fault fault, int value) override {
        switch (fault) {
            case Fault::SetReport: return testbed_.InjectFault(usbfs::Fault::SetReport);
            case Fault::GetReport: return testbed_.InjectFault(usbfs::Fault::GetReport);
            case Fault::ShortGetReport: return testbed_.InjectFault(usbfs::Fault::ShortGetReport, value);
            case Fault::ClaimRefused: return testbed_.InjectFault(usbfs::Fault::Claim, EBUSY);
        }
    }
    bool DriverBound(int id) override { return testbed_.DriverBound(id); }
    bool Claimed(int id) override { return testbed_.Claimed(id); }
    int OpenHandles() override { return testbed_.OpenNodes(); }

    std::vector<Transfer> Transfers() override {
        std::vector<Transfer> transfers;
        for (const usbfs::ControlRecord& r : testbed_.Log())
            transfers.push_back({r.requestType, r.request, r.value, r.index, r.length, r.result, r.data, r.claimed});
        return transfers;
    }
    void ClearTransfers() override { testbed_.ClearLog(); }

    usbfs::Testbed& Testbed() { return testbed_; }

private:
    int Remember(int id, uint16_t product) {
        products_[id] = product;
        return id;
    }
    usbfs::Testbed testbed_;
    std::map<int, uint16_t> products_;
};

}  // namespace scenarios

#endif
