// The emulated usbfs under Debian's real libusb-1.0 as a scenario tier: the bus
// shown in a fresh umockdev testbed.
#ifndef TOLVEX_TESTS_USBFS_TIER_H
#define TOLVEX_TESTS_USBFS_TIER_H

#include "scenarios.h"
#include "usbfs/testbed.h"

namespace scenarios {

class UsbfsBus : public Bus {
public:
    const char* Tier() const override { return "real libusb on an emulated usbfs"; }

private:
    usbfs::Testbed testbed_;
};

}  // namespace scenarios

#endif
