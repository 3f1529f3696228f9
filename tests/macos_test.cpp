// The macOS back-end on the IOKit stand-in: names from registry entry IDs, the
// report pair without the leading byte, its bounds, short answers, which devices
// are keys, the macOS forms of the device primitives, and every CoreFoundation
// object released on every path.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/hid/IOHIDManager.h>

#include <cstring>
#include <functional>

#include "support.h"

using namespace testsupport;

namespace {

class MacChannelTest : public BusTest {
protected:
    static int Transfer(const std::string& name, std::vector<uint8_t> frame, unsigned char* response,
                        int responseLength) {
        std::string copy = name;
        return Tolvex().SkfTransfer(frame.data(), static_cast<int>(frame.size()) - 1, response, responseLength,
                                    copy.data());
    }

    static std::string FindPort(int index, int expectedResult = 0) {
        char name[260];
        std::strcpy(name, "untouched");
        EXPECT_EQ(Tolvex().FindPort(index, name), expectedResult);
        return name;
    }

    static std::vector<uint8_t> Report(std::vector<uint8_t> start) {
        start.resize(256, 0);
        return start;
    }

    // Short answers are seen only through a driver that reports the bytes it
    // received; current macOS reports the buffer's length.
    static void OlderDriver() { vbus::iokit::ReportGetLength(vbus::iokit::GetLength::Received); }
};

TEST_F(MacChannelTest, ExchangeWritesFeatureReportTwoFromTheOpcodeAndReadsFeatureReportOne) {
    int id = vbus::PlugKey();
    unsigned char response[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(Transfer(KeyName(id), {0, 174, 1, 0}, response, 3), 0);
    EXPECT_EQ(response[2], 0);  // a fresh key has an empty slot 1

    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 2u);
    const auto& set = log[0];
    EXPECT_EQ(set.requestType, 0x21);
    EXPECT_EQ(set.value, 0x0302);  // feature report, ID 2
    EXPECT_EQ(set.length, 256);
    EXPECT_EQ(set.data, Report({174, 1, 0}));  // no leading byte
    EXPECT_TRUE(set.claimed);                  // the device was open
    const auto& get = log[1];
    EXPECT_EQ(get.requestType, 0xA1);
    EXPECT_EQ(get.value, 0x0301);  // feature report, ID 1
    EXPECT_EQ(get.length, 256);
    EXPECT_TRUE(get.claimed);

    // No manager: the key's service is looked up by its entry ID, a device made
    // for it is opened once, and everything is given back. The system's HID
    // driver stays.
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.init, 0);
    EXPECT_EQ(c.getDeviceList, 0);
    EXPECT_EQ(c.open, 1);
    EXPECT_EQ(c.close, 1);
    EXPECT_EQ(c.detach + c.attach + c.claim + c.release, 0);
    vbus::iokit::Objects objects = vbus::iokit::GetObjects();
    EXPECT_EQ(objects.handedOut, 3);  // the matching dictionary, the service and the device
    EXPECT_EQ(objects.retains, 0);
    EXPECT_EQ(objects.managerOpens, 0);
    EXPECT_TRUE(vbus::DriverBound(id));
    ExpectBalanced();
}

TEST_F(MacChannelTest, FullRequestAndEmptyRequest) {
    int id = vbus::PlugKey();
    std::vector<uint8_t> frame(256);  // the leading byte and 255 more
    for (size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    frame[1] = 0xF0;  // an opcode the key does not know
    unsigned char response[2];
    EXPECT_EQ(Transfer(KeyName(id), frame, response, 2), -25);
    std::vector<uint8_t> expected(frame.begin() + 1, frame.end());
    expected.push_back(0);
    EXPECT_EQ(vbus::Log()[0].data, expected);

    // An empty request still makes both transfers: a report of zeros.
    vbus::ClearLog();
    EXPECT_EQ(Transfer(KeyName(id), {0}, response, 2), -25);
    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].data, Report({}));
    ExpectBalanced();
}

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

TEST_F(MacChannelTest, ReplugGivesANewEntryIdAndTheOldNameFails) {
    int id = vbus::PlugKey();
    std::string before = KeyName(id);
    vbus::Replug(id);
    std::string after = KeyName(id);
    EXPECT_NE(before, after);
    EXPECT_EQ(FindPort(0), after);
    unsigned char response[3];
    EXPECT_EQ(Transfer(before, {0, 174, 0, 0}, response, 3), -92);
    EXPECT_EQ(Transfer(after, {0, 174, 0, 0}, response, 3), 0);
    vbus::Unplug(id);
    EXPECT_EQ(Transfer(after, {0, 174, 0, 0}, response, 3), -92);
    ExpectBalanced();
}

TEST_F(MacChannelTest, TransferBounds) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    struct Case {
        int requestLength;
        int responseLength;
        bool accepted;
    } cases[] = {
        {255, 2, true}, {0, 256, true}, {1, 2, true},   {256, 2, false},
        {-1, 2, false}, {1, 257, false}, {1, 1, false}, {1, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requestLength << "/" << c.responseLength);
        vbus::Reset();
        vbus::PlugKey();
        unsigned char request[258] = {0, 0xF0};
        unsigned char response[258] = {};
        int result = Tolvex().SkfTransfer(request, c.requestLength, response, c.responseLength, name.data());
        EXPECT_EQ(result, c.accepted ? -25 : -67);
        EXPECT_EQ(vbus::iokit::GetObjects().handedOut > 0, c.accepted);  // refused before IOKit is asked
    }
    unsigned char buffer[8] = {};
    EXPECT_EQ(Tolvex().SkfTransfer(nullptr, 1, buffer, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, nullptr, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, buffer, 2, nullptr), -67);
    ExpectBalanced();
}

TEST_F(MacChannelTest, AnswerShorterThanTheResponseLengthIsRefused) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    OlderDriver();  // a driver that says what came
    unsigned char response[5];
    std::memset(response, 0xEE, sizeof response);
    vbus::InjectFault(vbus::Step::ShortGetReport, 2);
    EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 5), -94);
    EXPECT_EQ(response[0], 0xEE);  // not written

    vbus::OverrideNextResponse({0, 0, 7, 8});
    EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 5), -94);
    EXPECT_EQ(response[0], 0xEE);

    vbus::OverrideNextResponse({0, 0, 7, 8, 9});  // exactly as long as asked
    EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 5), (std::vector<uint8_t>{0, 0, 7, 8, 9}));

    vbus::InjectFault(vbus::Step::ShortGetReport, 2);  // two bytes are enough for two
    EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 2), 0);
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

TEST_F(MacChannelTest, FindPortEnumeratesKeysInEntryIdOrder) {
    EXPECT_EQ(FindPort(0, -92), "");  // nothing attached: an empty name
    vbus::PlugDevice(0x046d, 0xc52b);
    EXPECT_EQ(FindPort(0, -92), "");  // no key among the devices

    int a = vbus::PlugKey(0x2020);
    vbus::PlugDevice(0x3689, 0x2021);
    int b = vbus::PlugKey();
    EXPECT_EQ(FindPort(0), KeyName(a));
    EXPECT_EQ(FindPort(1), KeyName(b));
    EXPECT_EQ(FindPort(2, -92), "");

    vbus::ResetCounters();
    EXPECT_EQ(FindPort(-1, -911), "untouched");
    EXPECT_EQ(Tolvex().FindPort(0, nullptr), -911);
    EXPECT_EQ(vbus::GetCounters().init, 0);  // no manager made
    ExpectBalanced();
}

// Every failure on the way gives its transport error, leaves the caller's buffer
// alone, and releases every manager, set and device reference taken so far.
TEST_F(MacChannelTest, FailuresGiveTheirErrorAndReleaseEverything) {
    using vbus::iokit::Access;
    using vbus::iokit::Property;
    struct Case {
        const char* what;
        std::function<void(int id)> arm;
        int expected;
        size_t reports;
    } cases[] = {
        {"key unplugged", [](int id) { vbus::Unplug(id); }, -92, 0},
        {"key seized elsewhere",
         [](int id) { vbus::iokit::Present(id, {true, Property::Number, Property::Number, Access::SeizedElsewhere}); },
         -92, 0},
        {"device does not open", [](int) { vbus::InjectFault(vbus::Step::Open); }, -92, 0},
        {"set report fails", [](int) { vbus::InjectFault(vbus::Step::SetReport); }, -93, 1},
        {"get report fails", [](int) { vbus::InjectFault(vbus::Step::GetReport); }, -94, 2},
        {"get report moves nothing", [](int) { OlderDriver(); vbus::InjectFault(vbus::Step::GetReport, 0); }, -94, 2},
        {"short get report", [](int) { OlderDriver(); vbus::InjectFault(vbus::Step::ShortGetReport, 2); }, -94, 2},
        {"key gone after the request", [](int id) { vbus::UnplugAfterExchanges(id, 1); }, -94, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vbus::Reset();
        int id = vbus::PlugKey();
        std::string name = KeyName(id);
        c.arm(id);
        unsigned char response[3] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 3), c.expected);
        EXPECT_EQ(vbus::Log().size(), c.reports);
        EXPECT_EQ(response[0], 0xAA);
        EXPECT_EQ(response[2], 0xCC);
        ExpectBalanced();
    }

    // FindPort never opens its manager; without a manager or a device set it
    // finds nothing.
    vbus::Reset();
    int id = vbus::PlugKey();
    vbus::iokit::FailNextManagerOpen();
    EXPECT_EQ(FindPort(0), KeyName(id));
    vbus::InjectFault(vbus::Step::Init);
    EXPECT_EQ(FindPort(0, -92), "");
    vbus::InjectFault(vbus::Step::DeviceList, -1);
    EXPECT_EQ(FindPort(0, -92), "");
    vbus::InjectFault(vbus::Step::DeviceList, 0);
    EXPECT_EQ(FindPort(0, -92), "");
    EXPECT_EQ(vbus::iokit::GetObjects().managerOpens, 0);
    ExpectBalanced();
}

TEST_F(MacChannelTest, GetIdReadsTwoBigEndianWordsWithoutStatus) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    vbus::OverrideNextResponse({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
    unsigned int word1 = 0, word2 = 0;
    ASSERT_EQ(Tolvex().GetID(&word1, &word2, name.data()), 0);
    EXPECT_EQ(word1, 0x12345678u);
    EXPECT_EQ(word2, 0x9ABCDEF0u);
    vbus::OverrideNextResponse({0x9E, 0xFF, 0, 0, 0, 0, 0, 1});  // no status: data
    ASSERT_EQ(Tolvex().GetID(&word1, &word2, name.data()), 0);
    EXPECT_EQ(word1, 0x9EFF0000u);
    EXPECT_EQ(word2, 1u);
    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].data, Report({2}));
    EXPECT_EQ(log[1].length, 256);

    OlderDriver();
    vbus::OverrideNextResponse({1, 2, 3, 4, 5, 6, 7});  // one byte short, from a driver that says so
    word1 = word2 = 7;
    EXPECT_EQ(Tolvex().GetID(&word1, &word2, name.data()), -94);
    vbus::Unplug(id);
    EXPECT_EQ(Tolvex().GetID(&word1, &word2, name.data()), -92);
    EXPECT_EQ(word1, 7u);
    EXPECT_EQ(word2, 7u);
    EXPECT_EQ(Tolvex().GetID(nullptr, &word2, name.data()), -911);
    ExpectBalanced();
}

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
    EXPECT_EQ(SentFrames()[0], Report({140}));

    // Through the vendor export a non-zero status is a failure with version 0.
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
    vbus::KeyOf(id).SetMacStatusByte(5);
    ULONG version = 7;
    EXPECT_EQ(TolvexSKF_GetIDVersion(device, &version), SAR_FAIL);
    EXPECT_EQ(version, 0u);
    SKF_DisConnectDev(device);

    vbus::Unplug(id);
    int untouched = 42;
    EXPECT_EQ(Tolvex().NT_GetIDVersion(&untouched, name.data()), -92);
    EXPECT_EQ(untouched, 42);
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

TEST_F(MacChannelTest, KeySlotPrimitivesAreARawExchangeAndTheStatus) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    unsigned char occupied = 0x55;
    vbus::OverrideNextResponse({0, 0, 1});
    ASSERT_EQ(Tolvex().IsKeyExist(name.c_str(), 2, &occupied), 0);
    EXPECT_EQ(occupied, 1);
    EXPECT_EQ(Tolvex().DelKey(name.c_str(), 2), -99);  // the key wants the user PIN first
    LogInUser(id);
    ASSERT_EQ(Tolvex().DelKey(name.c_str(), 2), 0);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Report({174, 2, 0}));
    EXPECT_EQ(frames[2], Report({172, 2, 0}));

    vbus::OverrideNextResponse({0x92, 0xFF, 1});  // status -110
    occupied = 0x55;
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, &occupied), -110);
    EXPECT_EQ(occupied, 0x55);
    OlderDriver();
    vbus::OverrideNextResponse({0, 0});  // the occupied byte missing, from a driver that says so
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, &occupied), -94);
    EXPECT_EQ(occupied, 0x55);

    vbus::ClearLog();
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, nullptr), -911);
    EXPECT_EQ(Tolvex().IsKeyExist(nullptr, 0, &occupied), -911);
    EXPECT_EQ(Tolvex().DelKey(nullptr, 0), -911);
    EXPECT_EQ(Exchanges(), 0);
    ExpectBalanced();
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
