// The drop-in libusb-1.0.so.0 as a scenario tier: a fresh virtual bus.
#ifndef TOLVEX_TESTS_VBUS_TIER_H
#define TOLVEX_TESTS_VBUS_TIER_H

#include "scenarios.h"

namespace scenarios {

class VirtualBus : public Bus {
public:
    VirtualBus() { vbus::Reset(); }
    const char* Tier() const override { return "virtual bus"; }
};

}  // namespace scenarios

#endif
