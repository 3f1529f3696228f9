// The macOS back-end against the parts of IOKit a real Mac is strict about: a
// keyboard the process may not open and a device seized elsewhere, the driver's
// request time-out, device sets whose order changes between copies, and GET
// reports that give back the buffer's length. Then the stand-in's own strictness,
// call by call.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDManager.h>

#include <cstring>
#include <set>

#include "support.h"

using namespace testsupport;
using vbus::iokit::Access;
using vbus::iokit::Property;

namespace {

constexpr uint8_t kKeySlotOpcode = 174;   // "is there a key in slot n": quick, and changes nothing

class MacIokitTest : public BusTest {
protected:
    static int Transfer(const std::string& name, unsigned char* response, int responseLength) {
        std::string copy = name;
        unsigned char frame[4] = {0, kKeySlotOpcode, 1, 0};
        return Tolvex().SkfTransfer(frame, 3, response, responseLength, copy.data());
    }

    static std::string FindPort(int index) {
        char name[260] = "";
        return Tolvex().FindPort(index, name) == 0 ? name : "";
    }

    // A device that is no key, presented with the given access.
    static int PlugOther(uint16_t vendor, uint16_t product, Access access) {
        int id = vbus::PlugDevice(vendor, product);
        vbus::iokit::Present(id, {true, Property::Number, Property::Number, access});
        return id;
    }
};

// A Mac has a keyboard and a trackpad the process may not open without the
// user's permission, and maybe a device another program has seized. The key
// still works, and no device that is not a key is ever opened.
TEST_F(MacIokitTest, OtherDevicesAreNeverOpenedAndDoNotStopTheKey) {
    int keyboard = PlugOther(0x05ac, 0x0342, Access::NeedsPermission);
    int seized = PlugOther(0x046d, 0xc52b, Access::SeizedElsewhere);
    int sameVendor = PlugOther(0x3689, 0x2021, Access::NeedsPermission);
    int key = vbus::PlugKey();

    EXPECT_EQ(FindPort(0), KeyName(key));
    EXPECT_EQ(FindPort(1), "");
    unsigned char response[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Transfer(KeyName(key), response, 3), 0);
    EXPECT_EQ(response[2], 0);

    // A name that leads to another device is refused before that device is opened.
    for (int other : {keyboard, seized, sameVendor}) {
        EXPECT_EQ(Transfer(KeyName(other), response, 3), -92);
        EXPECT_EQ(vbus::iokit::OpenCalls(other), 0) << other;
    }
    EXPECT_EQ(vbus::iokit::OpenCalls(key), 1);
    EXPECT_EQ(vbus::iokit::GetObjects().managerOpens, 0);
    ExpectBalanced();
}

// Key generation on the key's chip takes seconds: each report call waits up to
// 10 s, as a transfer does on Linux, not the driver's 1 s default.
TEST_F(MacIokitTest, CommandOfThreeSecondsSucceeds) {
    int key = vbus::PlugKey();
    vbus::SetLatency(0, kKeySlotOpcode, 3000000);
    unsigned char response[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Transfer(KeyName(key), response, 3), 0);
    EXPECT_EQ(response[0], 0);
    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].timeout, 10000u);  // the bound each call was given, in milliseconds
    EXPECT_EQ(log[1].timeout, 10000u);
    EXPECT_EQ(log[1].result, 256);
    ExpectBalanced();
}

// A key that never finishes a command: the SET_REPORT fails after the bound, the
// GET_REPORT is never sent, and everything is given back.
TEST_F(MacIokitTest, SilentKeyFailsAfterTheBound) {
    int key = vbus::PlugKey();
    vbus::SetLatency(0, kKeySlotOpcode, 60000000);
    unsigned char response[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Transfer(KeyName(key), response, 3), -93);
    EXPECT_EQ(response[0], 0xEE);
    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].timeout, 10000u);
    EXPECT_EQ(log[0].result, kIOReturnTimeout);
    ExpectBalanced();
}

// Device sets hand their members out in an order of their own, new with every
// copy. Keys are listed by registry entry ID: the same order every time, here the
// reverse of the plug order.
TEST_F(MacIokitTest, TwoKeysEnumerateInTheSameOrderAThousandTimes) {
    vbus::iokit::SetNextEntryId(0x200000000);
    int later = vbus::PlugKey();
    vbus::PlugDevice(0x05ac, 0x0342);
    vbus::iokit::SetNextEntryId(0x100000000);
    int earlier = vbus::PlugKey(0x2020);
    std::string expected = KeyName(earlier) + '\0' + KeyName(later) + '\0' + '\0';
    for (int round = 0; round < 1000; ++round) {
        char list[128];
        ULONG size = sizeof list;
        ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
        ASSERT_EQ(std::string(list, size), expected) << "round " << round;
    }
    ExpectBalanced();
}

// Current macOS says a GET_REPORT filled the whole buffer, whatever the key sent;
// an older driver says how much came. A short answer is then zeros to the end of
// the buffer, or refused.
TEST_F(MacIokitTest, ShortAnswerAsTheDriverReportsIt) {
    int key = vbus::PlugKey();
    struct Case {
        vbus::iokit::GetLength mode;
        int expected;
    } cases[] = {{vbus::iokit::GetLength::Buffer, 0}, {vbus::iokit::GetLength::Received, -94}};
    for (const Case& c : cases) {
        vbus::iokit::ReportGetLength(c.mode);
        vbus::OverrideNextResponse({0, 0, 7, 8});
        unsigned char response[6];
        std::memset(response, 0xEE, sizeof response);
        EXPECT_EQ(Transfer(KeyName(key), response, 6), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(std::vector<uint8_t>(response, response + 6), (std::vector<uint8_t>{0, 0, 7, 8, 0, 0}));
        } else {
            EXPECT_EQ(response[0], 0xEE);
        }
    }
    ExpectBalanced();
}

// The stand-in's strictness, call by call. Opening a manager opens every device it
// holds and answers the first failure, but opens the rest and stays open.
TEST_F(MacIokitTest, StandInManagerOpenOpensEveryDevice) {
    int keyboard = PlugOther(0x05ac, 0x0342, Access::NeedsPermission);
    int seized = PlugOther(0x046d, 0xc52b, Access::SeizedElsewhere);
    int key = vbus::PlugKey();
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    IOHIDManagerSetDeviceMatching(manager, nullptr);
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnNotPermitted);
    EXPECT_EQ(vbus::iokit::OpenCalls(keyboard), 1);
    EXPECT_EQ(vbus::iokit::OpenCalls(seized), 1);
    EXPECT_EQ(vbus::iokit::OpenCalls(key), 1);
    EXPECT_EQ(vbus::OpenHandles(), 2);  // the key, and the seized device, which counts as open
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);  // already open
    EXPECT_EQ(IOHIDManagerClose(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(vbus::OpenHandles(), 0);
    CFRelease(manager);
    ExpectBalanced();
}

// Matching dictionaries decide what a manager holds and which service a lookup
// finds; a lookup consumes its dictionary, a device holds its own reference of
// the service, and a released port is gone.
TEST_F(MacIokitTest, StandInHonoursMatchingAndCountsOwnership) {
    vbus::PlugDevice(0x05ac, 0x0342);
    int key = vbus::PlugKey(0x2020);
    auto number = [](int32_t value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value); };
    auto devicesMatching = [&](std::vector<std::pair<const char*, int32_t>> entries) {
        CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (const auto& [name, value] : entries) {
            CFNumberRef n = number(value);
            CFDictionarySetValue(matching, StandInConstantString(name), n);
            CFRelease(n);
        }
        IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
        IOHIDManagerSetDeviceMatching(manager, matching);
        CFRelease(matching);
        CFSetRef devices = IOHIDManagerCopyDevices(manager);
        CFIndex count = devices ? CFSetGetCount(devices) : 0;
        if (devices) CFRelease(devices);
        CFRelease(manager);
        return count;
    };
    EXPECT_EQ(devicesMatching({}), 2);
    EXPECT_EQ(devicesMatching({{"VendorID", 0x3689}}), 1);
    EXPECT_EQ(devicesMatching({{"VendorID", 0x3689}, {"ProductID", 0x2020}}), 1);
    EXPECT_EQ(devicesMatching({{"VendorID", 0x3689}, {"ProductID", 0x8762}}), 0);
    EXPECT_EQ(devicesMatching({{"PrimaryUsage", 6}}), 0);  // a key the stand-in does not know matches nothing

    io_service_t service =
        IOServiceGetMatchingService(MACH_PORT_NULL, IORegistryEntryIDMatching(vbus::iokit::EntryId(key)));
    ASSERT_NE(service, 0u);
    EXPECT_EQ(IOServiceGetMatchingService(MACH_PORT_NULL, IORegistryEntryIDMatching(0x7777)), 0u);
    IOHIDDeviceRef device = IOHIDDeviceCreate(kCFAllocatorDefault, service);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);
    uint64_t entryId = 0;
    EXPECT_EQ(IORegistryEntryGetRegistryEntryID(IOHIDDeviceGetService(device), &entryId), KERN_SUCCESS);
    EXPECT_EQ(entryId, vbus::iokit::EntryId(key));
    EXPECT_EQ(vbus::iokit::GetObjects().services, 1);   // the device's own reference
    CFRelease(device);
    EXPECT_EQ(vbus::iokit::GetObjects().services, 0);
    EXPECT_EQ(IOObjectRelease(service), kIOReturnBadArgument);   // the port is gone
    EXPECT_EQ(vbus::iokit::GetObjects().misuses, 1);
    EXPECT_EQ(IOHIDDeviceCreate(kCFAllocatorDefault, service), nullptr);
}

// Two copies of one manager's devices do not keep one order.
TEST_F(MacIokitTest, StandInSetOrderChangesBetweenCopies) {
    vbus::PlugKey();
    vbus::PlugKey();
    vbus::PlugKey();
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    IOHIDManagerSetDeviceMatching(manager, nullptr);
    std::set<std::vector<const void*>> orders;
    for (int copy = 0; copy < 6; ++copy) {
        CFSetRef devices = IOHIDManagerCopyDevices(manager);
        std::vector<const void*> order(static_cast<size_t>(CFSetGetCount(devices)));
        CFSetGetValues(devices, order.data());
        orders.insert(order);
        CFRelease(devices);
    }
    EXPECT_GE(orders.size(), 3u);
    CFRelease(manager);
    ExpectBalanced();
}

// The plain report calls wait the driver's 1 s request time-out; a report on a
// seized device is refused.
TEST_F(MacIokitTest, StandInPlainReportCallsTimeOutAfterOneSecond) {
    int key = vbus::PlugKey();
    int seized = vbus::PlugKey();
    vbus::iokit::Present(seized, {true, Property::Number, Property::Number, Access::SeizedElsewhere});
    auto open = [](int id, IOReturn expected) {
        io_service_t service =
            IOServiceGetMatchingService(MACH_PORT_NULL, IORegistryEntryIDMatching(vbus::iokit::EntryId(id)));
        IOHIDDeviceRef device = IOHIDDeviceCreate(kCFAllocatorDefault, service);
        IOObjectRelease(service);
        EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), expected);
        return device;
    };
    uint8_t report[256] = {kKeySlotOpcode, 1};
    IOHIDDeviceRef device = open(key, kIOReturnSuccess);
    vbus::SetLatency(0, kKeySlotOpcode, 1500000);
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeFeature, 2, report, sizeof report), kIOReturnTimeout);
    vbus::SetLatency(0, kKeySlotOpcode, 500000);
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeFeature, 2, report, sizeof report), kIOReturnSuccess);
    IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
    CFRelease(device);

    device = open(seized, kIOReturnExclusiveAccess);
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeFeature, 2, report, sizeof report),
              kIOReturnExclusiveAccess);
    EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    CFRelease(device);
    ExpectBalanced();
}

}  // namespace
