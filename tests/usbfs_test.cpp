// The real-libusb tier. First the emulation itself, driven through raw libusb calls
// (it must refuse what the kernel refuses), then the shared end-to-end scenarios
// with the unchanged library on Debian's libusb-1.0.
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "usbfs_tier.h"

namespace {

class UsbfsEmulation : public ::testing::Test {
protected:
    void SetUp() override {
        testbed_ = std::make_unique<usbfs::Testbed>();
        ASSERT_EQ(libusb_init(&context_), 0);
    }
    void TearDown() override {
        libusb_exit(context_);
        testbed_.reset();
    }

    // The libusb device of a testbed device, referenced; null when not listed.
    libusb_device* Find(int id) {
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context_, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count; ++i)
            if (libusb_get_bus_number(list[i]) == vbus::BusNumber(id) &&
                libusb_get_device_address(list[i]) == vbus::Address(id))
                found = libusb_ref_device(list[i]);
        libusb_free_device_list(list, 1);
        return found;
    }

    std::unique_ptr<usbfs::Testbed> testbed_;
    libusb_context* context_ = nullptr;
};

TEST_F(UsbfsEmulation, KeyIsListedWithItsDescriptors) {
    int id = vbus::PlugKey(0x2020);
    libusb_device* device = Find(id);
    ASSERT_NE(device, nullptr);
    libusb_device_descriptor descriptor;
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    EXPECT_EQ(descriptor.idVendor, 0x3689);
    EXPECT_EQ(descriptor.idProduct, 0x2020);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
    EXPECT_EQ(interface.bInterfaceNumber, 0);
    EXPECT_EQ(interface.bInterfaceClass, LIBUSB_CLASS_HID);
    EXPECT_EQ(interface.extra_length, 9);  // the HID descriptor
    ASSERT_EQ(interface.bNumEndpoints, 1);
    EXPECT_EQ(interface.endpoint[0].bEndpointAddress, 0x81);
    libusb_free_config_descriptor(config);
    libusb_unref_device(device);
}

TEST_F(UsbfsEmulation, ClaimWaitsForTheDetachAndReportsGoToTheKey) {
    int id = vbus::PlugKey();
    vbus::KeyOf(id).SetIdWords(0x01020304, 0xA0B0C0D0);
    libusb_device* device = Find(id);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    libusb_unref_device(device);

    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);  // the HID driver holds it
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    EXPECT_FALSE(vbus::DriverBound(id));
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), LIBUSB_ERROR_BUSY);  // not while claimed

    unsigned char report[21] = {0, 2};
    EXPECT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report, sizeof report, 1000), 21);
    unsigned char answer[21] = {};
    EXPECT_EQ(libusb_control_transfer(handle, 0xA1, 1, 0x0301, 0, answer, sizeof answer, 1000), 21);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
    // Any other request stalls.
    EXPECT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0303, 0, report, sizeof report, 1000), LIBUSB_ERROR_PIPE);

    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
    EXPECT_TRUE(vbus::DriverBound(id));
    libusb_close(handle);
    EXPECT_EQ(vbus::OpenHandles(), 0);

    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].value, 0x0302);
    EXPECT_EQ(log[0].length, 21);
    EXPECT_TRUE(log[0].claimed);
    EXPECT_EQ(log[1].result, 21);
    EXPECT_EQ(log[2].result, LIBUSB_ERROR_PIPE);  // the stall, in the bus's one vocabulary
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.open, 1);
    EXPECT_EQ(c.close, 1);
    EXPECT_EQ(c.detach - c.failed.detach, 1);
    EXPECT_EQ(c.attach - c.failed.attach, 1);
    EXPECT_EQ(c.claim - c.failed.claim, 1);
    EXPECT_EQ(c.release - c.failed.release, 1);
    EXPECT_EQ(c.failed.claim, 1);
    EXPECT_EQ(c.controlTransfer, c.reap);
    EXPECT_EQ(c.unknownRequest, 0);
}

// The library's libusb-1.0.so.0 is Debian's, not the drop-in: nothing of the drop-in
// is loaded (the bus core is, linked into this test), and libusb_init comes from the
// system's library directory.
TEST(UsbfsTier, LibraryRunsOnTheSystemLibusb) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "tolvex_vbus_state_problem"), nullptr);  // the drop-in's own export
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "libusb_init"), &info), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, resolved), nullptr);
    EXPECT_EQ(std::string(resolved).rfind("/usr/lib/", 0), 0u) << resolved;
    EXPECT_EQ(std::string(resolved).find("vbus"), std::string::npos) << resolved;
}

class UsbfsScenario : public ::testing::TestWithParam<scenarios::Scenario> {};

TEST_P(UsbfsScenario, Runs) {
    scenarios::UsbfsBus bus;
    GetParam().run(bus);
    // Whatever the road, every node opened was closed, every detach undone, every
    // claim released, every URB reaped, and libusb asked nothing this emulation
    // does not know.
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.open, c.close);
    EXPECT_EQ(c.detach - c.failed.detach, c.attach - c.failed.attach);
    EXPECT_EQ(c.claim - c.failed.claim, c.release - c.failed.release);
    EXPECT_EQ(c.controlTransfer, c.reap);
    EXPECT_EQ(c.unknownRequest, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UsbfsScenario, ::testing::ValuesIn(scenarios::All()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    usbfs::EnsurePreload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
