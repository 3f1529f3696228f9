// The virtual bus (the drop-in libusb-1.0.so.0) as a scenario bus.
#ifndef TOLVEX_TESTS_VBUS_TIER_H
#define TOLVEX_TESTS_VBUS_TIER_H

#include "scenarios.h"
#include "vbus/vbus.h"

namespace scenarios {

class VirtualBus : public Bus {
public:
    VirtualBus() { vbus::Reset(); }

    const char* Tier() const override { return "virtual bus"; }
    int PlugKey(uint16_t product) override { return Remember(vbus::PlugKey(product), product); }
    int PlugDevice(uint16_t vendor, uint16_t product) override {
        return Remember(vbus::PlugDevice(vendor, product), product);
    }
    void Unplug(int id) override { vbus::Unplug(id); }
    void Replug(int id) override { vbus::Replug(id); }
    std::string Name(int id) override {
        return DeviceName(vbus::BusNumber(id), vbus::Address(id), products_.at(id));
    }
    vkey::Key& KeyOf(int id) override { return vbus::KeyOf(id); }

    void InjectFault(Fault fault, int value) override {
        switch (fault) {
            case Fault::SetReport: return vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_PIPE);
            case Fault::GetReport: return vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_PIPE);
            case Fault::ShortGetReport: return vbus::InjectFault(vbus::Step::ShortGetReport, value);
            case Fault::ClaimRefused: return vbus::InjectFault(vbus::Step::Claim, LIBUSB_ERROR_BUSY);
        }
    }
    bool DriverBound(int id) override { return vbus::DriverBound(id); }
    bool Claimed(int id) override { return vbus::Claimed(id); }
    int OpenHandles() override { return vbus::OpenHandles(); }

    std::vector<Transfer> Transfers() override {
        std::vector<Transfer> transfers;
        for (const vbus::ControlRecord& r : vbus::Log())
            transfers.push_back({r.requestType, r.request, r.value, r.index, r.length, r.result, r.data, r.claimed});
        return transfers;
    }
    void ClearTransfers() override { vbus::ClearLog(); }

private:
    int Remember(int id, uint16_t product) {
        products_[id] = product;
        return id;
    }
    std::map<int, uint16_t> products_;
};

}  // namespace scenarios

#endif
