// The shared end-to-end scenarios on the virtual bus (usbfs_test runs the same ones
// on Debian's libusb-1.0).
#include <gtest/gtest.h>

#include "vbus_tier.h"

namespace {

class VirtualBusScenario : public ::testing::TestWithParam<scenarios::Scenario> {};

TEST_P(VirtualBusScenario, Runs) {
    scenarios::VirtualBus bus;
    GetParam().run(bus);
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.init, c.exit);
    EXPECT_EQ(c.open, c.close);
    EXPECT_EQ(c.liveDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, VirtualBusScenario, ::testing::ValuesIn(scenarios::All()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
