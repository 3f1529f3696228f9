// What only the macOS back-end has, on the IOKit stand-in: names from registry
// entry IDs, which devices IOKit presents as keys, FindPort without opening its
// manager, the ID-version answer's status byte, the chip ID it does not read,
// what its channel means for the SKF functions above it, and the stand-in's own
// bookkeeping. What both back-ends share is in channel_test.cpp.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/hid/IOHIDManager.h>

#include <cstring>

#include "channel_support.h"

using namespace testsupport;

namespace {

class MacChannelTest : public ChannelTest {};

TEST_F(MacChannelTest, NamesAreRegistryEntryIdsReadBackAsNumbers) {
    vbus::iokit::SetNextEntryId(0xA3C);
    int small = vbus::PlugKey();
    vbus::iokit::SetNextEntryId(0xFEDCBA9876543210);
    int large = vbus::PlugKey();
    EXPECT_EQ(FindPort(0), "iohid:a3c");
    EXPECT_EQ(FindPort(1), "iohid:fedcba9876543210");

    struct Case {
        const char* name;
        int expected;
        int device;  // the key that must have answered
    } cases[] = {
        {"iohid:a3c", 0, small},
        {"iohid:A3C", 0, small},
        {"iohid:0a3c", 0, small},
        {"iohid:00000A3c and more", 0, small},
        {"iohid:FEDCBA9876543210", 0, large},
        {"iohid:a3d", -92, 0},
        {"iohid:", -92, 0},
        {"iohid:zz", -92, 0},
        {"iohid:1fedcba9876543210", -92, 0},  // beyond 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vbus::ClearLog();
        unsigned char response[3];
        EXPECT_EQ(Transfer(c.name, {0, 174, 0, 0}, response, 3), c.expected);
        auto log = vbus::Log();
        if (c.expected == 0) {
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0].device, c.device);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }

    // A name of another form is refused before IOKit is asked anything.
    vbus::Reset();
    small = vbus::PlugKey();
    for (std::string other : {std::string("IOHID:a3c"), std::string(" iohid:a3c"), std::string("a3c"),
                              std::string(""), KeyName(small).substr(1)}) {
        unsigned char response[3];
        EXPECT_EQ(Transfer(other, {0, 174, 0, 0}, response, 3), -92) << other;
    }
    EXPECT_EQ(vbus::iokit::GetObjects().handedOut, 0);
    ExpectBalanced();
}

// Only a number VendorID of 0x3689 and a number ProductID of 0x8762 or 0x2020
// make a key. Every device here has a virtual key behind it, so only the way
// IOKit presents it decides.
TEST_F(MacChannelTest, WhichDevicesAreKeys) {
    using vbus::iokit::Property;
    struct Case {
        const char* what;
        uint16_t vendor, product;
        Property vendorForm, productForm;
        bool key;
    } cases[] = {
        {"8762", 0x3689, 0x8762, Property::Number, Property::Number, true},
        {"2020", 0x3689, 0x2020, Property::Number, Property::Number, true},
        {"product 2021", 0x3689, 0x2021, Property::Number, Property::Number, false},
        {"other vendor", 0x3688, 0x8762, Property::Number, Property::Number, false},
        {"product missing", 0x3689, 0x8762, Property::Number, Property::Missing, false},
        {"product a string", 0x3689, 0x8762, Property::Number, Property::String, false},
        {"vendor missing", 0x3689, 0x8762, Property::Missing, Property::Number, false},
        {"vendor a string", 0x3689, 0x8762, Property::String, Property::Number, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vbus::Reset();
        int id = c.vendor == vbus::kKeyVendor ? vbus::PlugKey(c.product) : vbus::PlugDevice(c.vendor, c.product);
        vbus::iokit::Present(id, {true, c.vendorForm, c.productForm});
        if (c.key) {
            EXPECT_EQ(FindPort(0), KeyName(id));
        } else {
            EXPECT_EQ(FindPort(0, -92), "");
            unsigned char response[3];
            EXPECT_EQ(Transfer(KeyName(id), {0, 174, 0, 0}, response, 3), -92);
            EXPECT_TRUE(vbus::Log().empty());
        }
        ExpectBalanced();
    }
}

// A key without a registry service has no name that could reach it: it is not
// listed, and "iohid:0" names nothing.
TEST_F(MacChannelTest, KeyWithoutAServiceIsNotListed) {
    int first = vbus::PlugKey();
    int second = vbus::PlugKey();
    vbus::iokit::Present(first, {false, vbus::iokit::Property::Number, vbus::iokit::Property::Number});
    EXPECT_EQ(FindPort(0), KeyName(second));
    EXPECT_EQ(FindPort(1, -92), "");
    unsigned char response[3];
    EXPECT_EQ(Transfer("iohid:0", {0, 174, 0, 0}, response, 3), -92);
    EXPECT_EQ(Transfer(KeyName(first), {0, 174, 0, 0}, response, 3), -92);
    EXPECT_TRUE(vbus::Log().empty());
    ExpectBalanced();
}

// FindPort never opens its manager: one that would not open changes nothing.
TEST_F(MacChannelTest, FindPortNeverOpensItsManager) {
    int id = vbus::PlugKey();
    vbus::iokit::FailNextManagerOpen();
    EXPECT_EQ(FindPort(0), KeyName(id));
    EXPECT_EQ(vbus::iokit::GetObjects().managerOpens, 0);
    ExpectBalanced();
}

// The answer starts with a status byte; the version follows it.
TEST_F(MacChannelTest, IdVersionIsAStatusByteAndTheVersion) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    struct Case {
        uint8_t status, version;
        int result;
    } cases[] = {{0, 3, 0}, {5, 3, -251}, {0xFF, 0xC3, -1}, {1, 0, -255}};
    for (const Case& c : cases) {
        vbus::KeyOf(id).SetMacStatusByte(c.status);
        vbus::KeyOf(id).SetIdVersion(c.version);
        int version = -1;
        EXPECT_EQ(Tolvex().NT_GetIDVersion(&version, name.data()), c.result) << int(c.status);
        EXPECT_EQ(version, c.version) << int(c.status);  // stored whatever the status
    }

    // Through the vendor export a non-zero status is a failure with version 0.
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
    vbus::KeyOf(id).SetMacStatusByte(5);
    ULONG version = 7;
    EXPECT_EQ(TolvexSKF_GetIDVersion(device, &version), SAR_FAIL);
    EXPECT_EQ(version, 0u);
    SKF_DisConnectDev(device);
    ExpectBalanced();
}

TEST_F(MacChannelTest, ChipIdIsNotSupportedWithoutAnExchange) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    char chip[40];
    std::memset(chip, 'x', sizeof chip);
    EXPECT_EQ(Tolvex().GetChipID(chip, name.data()), -25);
    EXPECT_EQ(chip[0], 'x');
    EXPECT_EQ(vbus::iokit::GetObjects().handedOut, 0);
}

// What the macOS build's channel means for the SKF functions above it.
TEST_F(MacChannelTest, ConsequencesAboveTheChannel) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(info.MaxBufferSize, 255u);
    EXPECT_EQ(std::string(info.Label), "Tolvex SKF Device");
    char serial[33];
    ULONG length = sizeof serial;
    std::memset(serial, 'x', sizeof serial);
    EXPECT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &length), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(serial[0], '\0');
    EXPECT_EQ(Exchanges(), 0);

    BYTE command[256] = {0xF0};  // an opcode the key does not know
    BYTE response[2];
    ULONG responseLength = sizeof response;
    EXPECT_EQ(SKF_Transmit(device, command, 256, response, &responseLength), SAR_INDATALENERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(SKF_Transmit(device, command, 255, response, &responseLength), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(Exchanges(), 1);
    SKF_DisConnectDev(device);
    ExpectBalanced();
}

// The stand-in's own bookkeeping catches what the balance checks rely on: an
// object released once too often and an object never released.
TEST_F(MacChannelTest, StandInCountsWhatAClientFailsToRelease) {
    vbus::PlugKey();
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    IOHIDManagerSetDeviceMatching(manager, nullptr);
    CFSetRef devices = IOHIDManagerCopyDevices(manager);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(CFSetGetCount(devices), 1);
    CFRelease(devices);
    CFRelease(devices);
    vbus::iokit::Objects objects = vbus::iokit::GetObjects();
    EXPECT_EQ(objects.misuses, 1);
    EXPECT_EQ(objects.managers, 1);
    EXPECT_EQ(objects.devices, 1);  // held by the manager
    CFRelease(manager);
    objects = vbus::iokit::GetObjects();
    EXPECT_EQ(objects.managers + objects.devices + objects.sets + objects.properties, 0);
}

}  // namespace
