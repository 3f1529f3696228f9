// The command channel on the virtual bus: the exact libusb sequence and report
// parameters of an exchange, its bounds, enumeration, and the device primitives.
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <memory>

#include "support.h"

using namespace testsupport;

namespace {

class ChannelTest : public BusTest {
protected:
    int Transfer(int id, std::vector<uint8_t> frame, unsigned char* response, int responseLength) {
        std::string name = KeyName(id);
        return Tolvex().SkfTransfer(frame.data(), static_cast<int>(frame.size()) - 1, response, responseLength,
                                    name.data());
    }
};

TEST_F(ChannelTest, ExchangeSendsFeatureReportTwoAndReadsFeatureReportOne) {
    int id = vbus::PlugKey();
    unsigned char response[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_EQ(Transfer(id, {0, 174, 1, 0}, response, 3), 0);
    EXPECT_EQ(response[2], 0);  // a fresh key has an empty slot 1

    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 2u);
    const auto& set = log[0];
    EXPECT_EQ(set.requestType, 0x21);
    EXPECT_EQ(set.request, 9);
    EXPECT_EQ(set.value, 0x0302);
    EXPECT_EQ(set.index, 0);
    EXPECT_EQ(set.length, 257);
    EXPECT_EQ(set.timeout, 10000u);
    std::vector<uint8_t> expected(257, 0);
    expected[1] = 174;
    expected[2] = 1;
    EXPECT_EQ(set.data, expected);

    const auto& get = log[1];
    EXPECT_EQ(get.requestType, 0xA1);
    EXPECT_EQ(get.request, 1);
    EXPECT_EQ(get.value, 0x0301);
    EXPECT_EQ(get.index, 0);
    EXPECT_EQ(get.length, 257);
    EXPECT_EQ(get.timeout, 10000u);

    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.init, 1);
    EXPECT_EQ(c.open, 1);
    EXPECT_EQ(c.detach, 1);
    EXPECT_EQ(c.claim, 1);
    EXPECT_EQ(c.release, 1);
    EXPECT_EQ(c.attach, 1);
    ExpectBalanced();
    EXPECT_TRUE(vbus::DriverBound(id));
    EXPECT_FALSE(vbus::Claimed(id));
}

TEST_F(ChannelTest, DeviceStatusIsSignExtended) {
    int id = vbus::PlugKey();
    vbus::OverrideNextResponse({0x9E, 0xFF, 0x05});  // -98
    unsigned char response[3] = {};
    EXPECT_EQ(Transfer(id, {0, 181, 1, 1, '1'}, response, 3), -98);
    vbus::OverrideNextResponse({0x05, 0x00});
    EXPECT_EQ(Transfer(id, {0, 181, 1, 1, '1'}, response, 2), 5);
}

TEST_F(ChannelTest, TransferBounds) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    struct Case {
        int requestLength;
        int responseLength;
        bool accepted;
    } cases[] = {
        {256, 2, true}, {0, 257, true}, {1, 2, true}, {257, 2, false}, {-1, 2, false},
        {1, 1, false},  {1, 258, false}, {1, -2, false},
    };
    for (const Case& c : cases) {
        vbus::ResetCounters();
        unsigned char request[258] = {0, 0xF0};
        unsigned char response[258] = {};
        int result = Tolvex().SkfTransfer(request, c.requestLength, response, c.responseLength, name.data());
        SCOPED_TRACE(testing::Message() << c.requestLength << "/" << c.responseLength);
        if (c.accepted) {
            EXPECT_NE(result, -67);
            EXPECT_EQ(vbus::GetCounters().init, 1);
        } else {
            EXPECT_EQ(result, -67);
            EXPECT_EQ(vbus::GetCounters().init, 0);  // refused before touching the bus
        }
    }
    unsigned char buffer[8] = {};
    EXPECT_EQ(Tolvex().SkfTransfer(nullptr, 1, buffer, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, nullptr, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, buffer, 2, nullptr), -67);
    EXPECT_EQ(vbus::GetCounters().init, 0);
}

TEST_F(ChannelTest, FullRequestFillsTheReport) {
    int id = vbus::PlugKey();
    std::vector<uint8_t> frame(257);
    for (size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    frame[1] = 0xF0;  // an opcode the key does not know
    unsigned char response[2];
    EXPECT_EQ(Transfer(id, frame, response, 2), -25);
    EXPECT_EQ(vbus::Log()[0].data, frame);
}

// Every failure on the way gives its transport error and hands every resource back.
TEST_F(ChannelTest, InjectedFaultsGiveTheirErrorAndBalance) {
    struct Case {
        const char* what;
        vbus::Step step;
        int result;
        int expected;
        int controlTransfers;
        FailedCalls failed;
    } cases[] = {
        {"init", vbus::Step::Init, LIBUSB_ERROR_OTHER, -92, 0, {1, 0, 0, 0, 0}},
        {"list error", vbus::Step::DeviceList, LIBUSB_ERROR_NO_MEM, -92, 0, {0, 1, 0, 0, 0}},
        {"empty list", vbus::Step::DeviceList, 0, -92, 0, {}},
        {"open", vbus::Step::Open, LIBUSB_ERROR_ACCESS, -92, 0, {0, 0, 1, 0, 0}},
        {"driver query", vbus::Step::DriverQuery, LIBUSB_ERROR_NO_DEVICE, -92, 0, {}},
        {"detach", vbus::Step::Detach, LIBUSB_ERROR_ACCESS, -92, 0, {0, 0, 0, 1, 0}},
        {"claim", vbus::Step::Claim, LIBUSB_ERROR_ACCESS, -92, 0, {0, 0, 0, 0, 1}},
        {"set report", vbus::Step::SetReport, LIBUSB_ERROR_PIPE, -93, 1, {}},
        {"set report moves nothing", vbus::Step::SetReport, 0, -93, 1, {}},
        {"get report", vbus::Step::GetReport, LIBUSB_ERROR_TIMEOUT, -94, 2, {}},
        {"get report moves nothing", vbus::Step::GetReport, 0, -94, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vbus::Reset();
        int id = vbus::PlugKey();
        vbus::InjectFault(c.step, c.result);
        unsigned char response[3] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), c.expected);
        EXPECT_EQ(static_cast<int>(vbus::Log().size()), c.controlTransfers);
        // The caller's buffer is only written by a successful GET_REPORT.
        EXPECT_EQ(response[0], 0xAA);
        EXPECT_EQ(response[2], 0xCC);
        ExpectBalanced(c.failed);
        EXPECT_TRUE(vbus::DriverBound(id));
        EXPECT_FALSE(vbus::Claimed(id));
        // The next exchange works again.
        EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    }
}

// A program that does not use this library may hold the key's interface for a
// moment: the claim is retried briefly. One that keeps it costs the exchange
// (-92) once the grace is over, and the key is left as that program had it.
TEST_F(ChannelTest, BusyInterfaceIsRetriedBriefly) {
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

TEST_F(ChannelTest, ShortGetReportReadsAsZeros) {
    int id = vbus::PlugKey();
    vbus::OverrideNextResponse({0x00, 0x00, 0x07});
    unsigned char response[10];
    std::memset(response, 0xFF, sizeof response);
    EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 10), 0);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 10), (std::vector<uint8_t>{0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));

    vbus::InjectFault(vbus::Step::ShortGetReport, 1);  // only the low status byte arrives
    std::memset(response, 0xFF, sizeof response);
    EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_EQ(response[1], 0);
    EXPECT_EQ(response[2], 0);
}

TEST_F(ChannelTest, FindPortListsKeysInBusOrderAndSkipsOtherDevices) {
    int first = vbus::PlugKey(0x8762);
    vbus::PlugDevice(0x3689, 0x2021);  // same vendor, not a key
    vbus::PlugDevice(0x046d, 0xc52b);
    int second = vbus::PlugKey(0x2020);

    char name[260];
    ASSERT_EQ(Tolvex().FindPort(0, name), 0);
    EXPECT_EQ(std::string(name), KeyName(first, 0x8762));
    ASSERT_EQ(Tolvex().FindPort(1, name), 0);
    EXPECT_EQ(std::string(name), KeyName(second, 0x2020));
    EXPECT_EQ(Tolvex().FindPort(2, name), -92);
    EXPECT_EQ(name[0], '\0');

    std::strcpy(name, "untouched");
    EXPECT_EQ(Tolvex().FindPort(-1, name), -911);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(Tolvex().FindPort(0, nullptr), -911);
    ExpectBalanced();
}

TEST_F(ChannelTest, NameFormat) {
    int id = vbus::PlugKey();
    char name[260];
    ASSERT_EQ(Tolvex().FindPort(0, name), 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "/dev/bus/usb/%03u/%03u 3689-8762", vbus::BusNumber(id),
                  vbus::Address(id));
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(std::strlen(name), 30u);
}

TEST_F(ChannelTest, NameMustMatchWholeAndExactly) {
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

TEST_F(ChannelTest, UnpluggedKeyIsUnreachableAndReplugGetsANewName) {
    int id = vbus::PlugKey();
    std::string before = KeyName(id);
    vbus::Replug(id);
    std::string after = KeyName(id);
    EXPECT_NE(before, after);
    unsigned char request[4] = {0, 174, 0, 0}, response[3];
    EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, before.data()), -92);
    EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, after.data()), 0);
    vbus::Unplug(id);
    EXPECT_EQ(Tolvex().SkfTransfer(request, 3, response, 3, after.data()), -92);
    ExpectBalanced();
}

TEST_F(ChannelTest, GetIdReadsTwoBigEndianWordsWithoutStatus) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    vbus::OverrideNextResponse({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
    unsigned int word1 = 0, word2 = 0;
    ASSERT_EQ(Tolvex().GetID(&word1, &word2, name.data()), 0);
    EXPECT_EQ(word1, 0x12345678u);
    EXPECT_EQ(word2, 0x9ABCDEF0u);
    // Bytes that would read as a negative status are data here.
    vbus::OverrideNextResponse({0x9E, 0xFF, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(Tolvex().GetID(&word1, &word2, name.data()), 0);
    EXPECT_EQ(word1, 0x9EFF0000u);
    EXPECT_EQ(word2, 1u);

    auto log = vbus::Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].length, 21);
    EXPECT_EQ(log[1].length, 21);
    EXPECT_EQ(Prefix(log[0].data, 3), (std::vector<uint8_t>{0, 2, 0}));

    vbus::Unplug(id);
    word1 = word2 = 7;
    EXPECT_EQ(Tolvex().GetID(&word1, &word2, name.data()), -92);
    EXPECT_EQ(word1, 7u);
    EXPECT_EQ(Tolvex().GetID(nullptr, &word2, name.data()), -911);
}

TEST_F(ChannelTest, IdVersionIsOneRawByte) {
    int id = vbus::PlugKey();
    vbus::KeyOf(id).SetIdVersion(0xC3);
    std::string name = KeyName(id);
    int version = -1;
    ASSERT_EQ(Tolvex().NT_GetIDVersion(&version, name.data()), 0);
    EXPECT_EQ(version, 0xC3);
    auto log = vbus::Log();
    EXPECT_EQ(log[0].length, 21);
    EXPECT_EQ(Prefix(log[0].data, 2), (std::vector<uint8_t>{0, 1}));
}

TEST_F(ChannelTest, ChipIdIsUpperCaseHex) {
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

TEST_F(ChannelTest, KeySlotPrimitives) {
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
    EXPECT_EQ(Prefix(frames[0], 4), (std::vector<uint8_t>{174, 2, 0, 0}));
    EXPECT_EQ(Prefix(frames[2], 4), (std::vector<uint8_t>{172, 2, 0, 0}));

    vbus::ClearLog();
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, nullptr), -911);
    EXPECT_EQ(Tolvex().IsKeyExist(nullptr, 0, &occupied), -911);
    EXPECT_EQ(Tolvex().DelKey(nullptr, 0), -911);
    EXPECT_EQ(Exchanges(), 0);

    vbus::OverrideNextResponse({0x92, 0xFF, 1});  // status -110
    occupied = 0x55;
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, &occupied), -110);
    EXPECT_EQ(occupied, 0x55);
}

}  // namespace

namespace {

// The override can wait for a later answer, so a test can fake the answer of a
// command that comes after a selection.
TEST_F(ChannelTest, OverrideCanSkipEarlierAnswers) {
    int id = vbus::PlugKey();
    vbus::OverrideNextResponse({0x00, 0x00, 0x09}, 1);
    unsigned char response[3];
    ASSERT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_EQ(response[2], 0);  // the key's own answer
    ASSERT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_EQ(response[2], 9);  // the override
    ASSERT_EQ(Transfer(id, {0, 174, 0, 0}, response, 3), 0);
    EXPECT_EQ(response[2], 0);
}

}  // namespace
