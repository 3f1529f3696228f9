// What only the Linux back-end has: the kernel's driver detached and re-attached
// around a claim that is retried while another program holds the interface,
// names made of the bus path and the product that must match whole, and the
// chip ID read. What both back-ends share is in channel_test.cpp.
#include <libusb-1.0/libusb.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "channel_support.h"

using namespace testsupport;

namespace {

class LinuxChannelTest : public ChannelTest {};

// A program that does not use this library may hold the key's interface for a
// moment: the claim is retried briefly. One that keeps it costs the exchange
// (-92) once the grace is over, and the key is left as that program had it.
TEST_F(LinuxChannelTest, BusyInterfaceIsRetriedBriefly) {
    int id = vbus::PlugKey();
    unsigned char response[3] = {};
    vbus::InjectFault(vbus::Step::Claim, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_EQ(vbus::GetCounters().claim, 2);
    EXPECT_TRUE(vbus::DriverBound(id));

    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* other = nullptr;
    for (ssize_t i = 0; i < count && !other; ++i) {
        if (libusb_get_device_address(list[i]) == vbus::Address(id)) {
            ASSERT_EQ(libusb_open(list[i], &other), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_detach_kernel_driver(other, 0), 0);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    vbus::ResetCounters();
    EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), -92);
    EXPECT_GT(vbus::GetCounters().claim, 5);
    EXPECT_EQ(vbus::GetCounters().attach, 0);  // never detached by the exchange, so not re-attached by it
    EXPECT_TRUE(vbus::Claimed(id));

    libusb_release_interface(other, 0);
    libusb_attach_kernel_driver(other, 0);
    libusb_close(other);
    libusb_exit(context);
    EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_TRUE(vbus::DriverBound(id));
    EXPECT_FALSE(vbus::Claimed(id));
}

TEST_F(LinuxChannelTest, NameFormat) {
    int id = vbus::PlugKey();
    char name[260];
    ASSERT_EQ(Tolvex().FindPort(0, name), 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "/dev/bus/usb/%03u/%03u 3689-8762", vbus::BusNumber(id),
                  vbus::Address(id));
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(std::strlen(name), 30u);
}

TEST_F(LinuxChannelTest, NameMustMatchWholeAndExactly) {
    int id = vbus::PlugKey();
    std::string good = KeyName(id);
    char wrongAddress[64];
    std::snprintf(wrongAddress, sizeof wrongAddress, "/dev/bus/usb/%03u/%03u 3689-8762", vbus::BusNumber(id),
                  vbus::Address(id) + 1);
    std::string upperCase = good;
    for (char& ch : upperCase) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (std::string bad : {std::string(wrongAddress), good + " ", upperCase, good.substr(0, good.size() - 1),
                            std::string("")}) {
        unsigned char request[4] = {0, 174, 0, 0}, response[3];
        EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, bad.data()), -92) << bad;
    }
    // Every truncation, each in a buffer of its exact size: refused, and (under
    // the address sanitizer) nothing past its end is read.
    for (size_t length = 0; length < good.size(); ++length) {
        std::unique_ptr<char[]> cut(new char[length + 1]);
        std::memcpy(cut.get(), good.data(), length);
        cut[length] = '\0';
        unsigned char request[4] = {0, 174, 0, 0}, response[3];
        EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, cut.get()), -92) << cut.get();
    }
    unsigned char request[4] = {0, 174, 0, 0}, response[3];
    EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, good.data()), 0);
    ExpectBalanced();
}

TEST_F(LinuxChannelTest, ChipIdIsUpperCaseHex) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    vbus::OverrideNextResponse({32, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    char chip[40];
    std::memset(chip, 'x', sizeof chip);
    ASSERT_EQ(Tolvex().GetChipID(chip, name.data()), 0);
    EXPECT_STREQ(chip, "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(vbus::Log()[0].length, 257);

    vbus::OverrideNextResponse({16, 0xAB});
    std::memset(chip, 'x', sizeof chip);
    EXPECT_EQ(Tolvex().GetChipID(chip, name.data()), -50);
    EXPECT_EQ(chip[0], 'x');
    EXPECT_EQ(Tolvex().GetChipID(nullptr, name.data()), -911);
    EXPECT_EQ(Tolvex().GetChipID(chip, nullptr), -911);
}

}  // namespace
