// The command channel in both builds: the Linux back-end on the virtual bus and
// the macOS back-end on the IOKit stand-in. The report pair of an exchange, its
// bounds, short answers, failures on the way, enumeration, re-plugging and the
// device primitives, each written once; where the back-ends differ, the
// difference is named in the section below (sizes in kBuild). What only one
// back-end has is in channel_linux_test.cpp and macos_test.cpp.
#include <functional>

#include "channel_support.h"

using namespace testsupport;

namespace {

// ---- What the back-ends do differently, as these tests see it ----

// One count the bus or the stand-in keeps, and its value after a single exchange.
struct Count {
    const char* what;
    int (*actual)();
    int expected;
};

// A failure on the way of an exchange (FailuresGiveTheirErrorAndBalance).
struct Fault {
    const char* what;
    std::function<void(int id)> arm;
    int expected;
    size_t reports;      // control transfers made
    FailedCalls failed;  // as libusb's counters see them
    bool keyStays;       // the key is still there: bound to its driver, and the next exchange works
};
std::function<void(int)> Inject(vbus::Step step, int result) {
    return [=](int) { vbus::InjectFault(step, result); };
}

#ifdef TOLVEX_TEST_MACOS
// What an exchange takes from the system, none of it when the exchange is refused
// before the system is asked.
const Count kTaken = {"CoreFoundation objects handed out", [] { return vbus::iokit::GetObjects().handedOut; }, 3};
// No manager: the key's service is looked up by its entry ID (a matching
// dictionary, the service), a device made for it is opened once, and everything
// is given back. The system's HID driver stays.
const Count kOneExchange[] = {
    {"managers made", [] { return vbus::GetCounters().init; }, 0},
    {"device sets", [] { return vbus::GetCounters().getDeviceList; }, 0},
    {"device opens", [] { return vbus::GetCounters().open; }, 1},
    {"device closes", [] { return vbus::GetCounters().close; }, 1},
    {"detaches, attaches, claims, releases",
     [] {
         vbus::Counters c = vbus::GetCounters();
         return c.detach + c.attach + c.claim + c.release;
     },
     0},
    {"retains", [] { return vbus::iokit::GetObjects().retains; }, 0},
    {"manager opens", [] { return vbus::iokit::GetObjects().managerOpens; }, 0},
};

// The stand-in counts a call only once it has handed something out, so a refused
// call leaves nothing without a partner.
FailedCalls Counted(FailedCalls) { return {}; }

// An answer shorter than the response asks for shows only through a driver that
// reports the bytes it received (current macOS reports the buffer's length); the
// back-end then refuses it as a failed read and writes nothing.
void LetShortAnswersShow() { vbus::iokit::ReportGetLength(vbus::iokit::GetLength::Received); }
constexpr int kShortAnswerResult = -94;

// An empty request still makes a report, of zeros (opcode 0, which the key does not know).
constexpr bool kEmptyRequestIsSent = true;

// IOKit's own: a device another program has seized, and a short answer from a
// driver that says so (the Linux back-end reads one as zeros: ShortAnswers).
std::vector<Fault> OwnFaults() {
    using vbus::iokit::Access;
    using vbus::iokit::Property;
    return {
        {"key seized elsewhere",
         [](int id) { vbus::iokit::Present(id, {true, Property::Number, Property::Number, Access::SeizedElsewhere}); },
         -92, 0, {}, false},
        {"short get report",
         [](int) {
             LetShortAnswersShow();
             vbus::InjectFault(vbus::Step::ShortGetReport, 2);
         },
         -94, 2, {}, true},
    };
}
#else
const Count kTaken = {"libusb contexts made", [] { return vbus::GetCounters().init; }, 1};
// A context, the key opened, the kernel's driver detached and the interface
// claimed, then all of it undone.
const Count kOneExchange[] = {
    {"device opens", [] { return vbus::GetCounters().open; }, 1},
    {"driver detaches", [] { return vbus::GetCounters().detach; }, 1},
    {"interface claims", [] { return vbus::GetCounters().claim; }, 1},
    {"interface releases", [] { return vbus::GetCounters().release; }, 1},
    {"driver attaches", [] { return vbus::GetCounters().attach; }, 1},
};

// libusb's counters count every call, the refused ones too.
FailedCalls Counted(FailedCalls failed) { return failed; }

// libusb always says how many bytes came; the back-end reads the missing ones as zeros.
void LetShortAnswersShow() {}
constexpr int kShortAnswerResult = 0;

// An empty request sends nothing: only the key's answer is read, the one it holds
// for its last command (a fresh key's is zeros: status 0).
constexpr bool kEmptyRequestIsSent = false;

// libusb's own steps.
std::vector<Fault> OwnFaults() {
    using vbus::Step;
    return {
        {"init", Inject(Step::Init, LIBUSB_ERROR_OTHER), -92, 0, {1, 0, 0, 0, 0}, true},
        {"list error", Inject(Step::DeviceList, LIBUSB_ERROR_NO_MEM), -92, 0, {0, 1, 0, 0, 0}, true},
        {"empty list", Inject(Step::DeviceList, 0), -92, 0, {}, true},
        {"driver query", Inject(Step::DriverQuery, LIBUSB_ERROR_NO_DEVICE), -92, 0, {}, true},
        {"detach", Inject(Step::Detach, LIBUSB_ERROR_ACCESS), -92, 0, {0, 0, 0, 1, 0}, true},
        {"claim", Inject(Step::Claim, LIBUSB_ERROR_ACCESS), -92, 0, {0, 0, 0, 0, 1}, true},
    };
}
#endif

// ---- The exchange ----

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
    EXPECT_EQ(set.value, 0x0302);  // feature report, ID 2
    EXPECT_EQ(set.index, 0);
    EXPECT_EQ(set.length, kBuild.reportLength);
    EXPECT_EQ(set.timeout, 10000u);
    EXPECT_EQ(set.data, Report({174, 1, 0}));
    EXPECT_TRUE(set.claimed);  // through a claimed interface, or an open device

    const auto& get = log[1];
    EXPECT_EQ(get.requestType, 0xA1);
    EXPECT_EQ(get.request, 1);
    EXPECT_EQ(get.value, 0x0301);  // feature report, ID 1
    EXPECT_EQ(get.index, 0);
    EXPECT_EQ(get.length, kBuild.reportLength);
    EXPECT_EQ(get.timeout, 10000u);
    EXPECT_TRUE(get.claimed);

    EXPECT_EQ(kTaken.actual(), kTaken.expected) << kTaken.what;
    for (const Count& count : kOneExchange) EXPECT_EQ(count.actual(), count.expected) << count.what;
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

// What a fresh key answers a request that starts with an opcode it does not know.
int UnknownOpcodeAnswer(int requestLength) { return requestLength > 0 || kEmptyRequestIsSent ? -25 : 0; }

TEST_F(ChannelTest, TransferBounds) {
    const int maxRequest = kBuild.maxRequestLength, maxResponse = kBuild.maxResponseLength;
    struct Case {
        int requestLength;
        int responseLength;
        bool accepted;
    } cases[] = {
        {maxRequest, 2, true},      {0, maxResponse, true},      {1, 2, true},
        {maxRequest + 1, 2, false}, {1, maxResponse + 1, false}, {-1, 2, false},
        {1, 1, false},              {1, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requestLength << "/" << c.responseLength);
        vbus::Reset();
        std::string name = KeyName(vbus::PlugKey());
        unsigned char request[258] = {0, 0xF0};  // an opcode the key does not know
        unsigned char response[258] = {};
        int result = Tolvex().SkfTransfer(request, c.requestLength, response, c.responseLength, name.data());
        EXPECT_EQ(result, c.accepted ? UnknownOpcodeAnswer(c.requestLength) : -67);
        // Refused before the system is asked anything.
        EXPECT_EQ(kTaken.actual(), c.accepted ? kTaken.expected : 0) << kTaken.what;
    }
    vbus::Reset();
    std::string name = KeyName(vbus::PlugKey());
    unsigned char buffer[8] = {};
    EXPECT_EQ(Tolvex().SkfTransfer(nullptr, 1, buffer, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, nullptr, 2, name.data()), -67);
    EXPECT_EQ(Tolvex().SkfTransfer(buffer, 1, buffer, 2, nullptr), -67);
    EXPECT_EQ(kTaken.actual(), 0) << kTaken.what;
    ExpectBalanced();
}

TEST_F(ChannelTest, FullAndEmptyRequests) {
    int id = vbus::PlugKey();
    std::vector<uint8_t> frame(1 + static_cast<size_t>(kBuild.maxRequestLength));  // the leading byte and the most
    for (size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    frame[1] = 0xF0;  // an opcode the key does not know
    unsigned char response[2];
    EXPECT_EQ(Transfer(id, frame, response, 2), -25);
    EXPECT_EQ(vbus::Log()[0].data, Report({frame.begin() + 1, frame.end()}));

    // An empty request (kEmptyRequestIsSent says whether its report of zeros goes
    // out): the key's answer to opcode 0, or the one it still holds for 0xF0.
    vbus::ClearLog();
    EXPECT_EQ(Transfer(id, {0}, response, 2), -25);
    EXPECT_EQ(vbus::Log().size(), kEmptyRequestIsSent ? 2u : 1u);
    EXPECT_EQ(SentFrames(), kEmptyRequestIsSent ? std::vector<std::vector<uint8_t>>{Frame({})}
                                                : std::vector<std::vector<uint8_t>>{});
    ExpectBalanced();
}

// An answer shorter than the response asks for (kShortAnswerResult says what the
// build makes of it); one as long as asked is read in both.
TEST_F(ChannelTest, ShortAnswers) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::vector<uint8_t> arrives;  // what the GET_REPORT brings
        int responseLength;
    } cases[] = {
        {"3 of 10", [] { vbus::OverrideNextResponse({0, 0, 7}); }, {0, 0, 7}, 10},
        {"4 of 5", [] { vbus::OverrideNextResponse({0, 0, 7, 8}); }, {0, 0, 7, 8}, 5},
        {"the low status byte of 3", [] { vbus::InjectFault(vbus::Step::ShortGetReport, 1); }, {0}, 3},
        {"2 of 5", [] { vbus::InjectFault(vbus::Step::ShortGetReport, 2); }, {0, 0}, 5},
        {"5 of 5", [] { vbus::OverrideNextResponse({0, 0, 7, 8, 9}); }, {0, 0, 7, 8, 9}, 5},
        {"2 of 2", [] { vbus::InjectFault(vbus::Step::ShortGetReport, 2); }, {0, 0}, 2},
    };
    int id = vbus::PlugKey();
    LetShortAnswersShow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arm();
        std::vector<uint8_t> response(static_cast<size_t>(c.responseLength), 0xEE);
        const bool isShort = c.arrives.size() < response.size();
        const int expected = isShort ? kShortAnswerResult : 0;
        std::vector<uint8_t> read = c.arrives;
        read.resize(response.size(), 0);
        EXPECT_EQ(Transfer(id, {0, 174, 0, 0}, response.data(), c.responseLength), expected);
        EXPECT_EQ(response, expected == 0 ? read : std::vector<uint8_t>(response.size(), 0xEE));
    }
    ExpectBalanced();
}

// Every failure on the way gives its transport error, leaves the caller's buffer
// alone, and hands every resource back. Where the key stays, the next exchange works.
TEST_F(ChannelTest, FailuresGiveTheirErrorAndBalance) {
    using vbus::Step;
    std::vector<Fault> cases = {
        {"device does not open", Inject(Step::Open, LIBUSB_ERROR_ACCESS), -92, 0, {0, 0, 1, 0, 0}, true},
        {"set report", Inject(Step::SetReport, LIBUSB_ERROR_PIPE), -93, 1, {}, true},
        {"set report moves nothing", Inject(Step::SetReport, 0), -93, 1, {}, true},
        {"get report", Inject(Step::GetReport, LIBUSB_ERROR_TIMEOUT), -94, 2, {}, true},
        {"get report moves nothing",
         [](int) {
             LetShortAnswersShow();
             vbus::InjectFault(Step::GetReport, 0);
         },
         -94, 2, {}, true},
        {"key unplugged", [](int id) { vbus::Unplug(id); }, -92, 0, {}, false},
        {"key gone after the request", [](int id) { vbus::UnplugAfterExchanges(id, 1); }, -94, 2, {}, false},
    };
    for (Fault& own : OwnFaults()) cases.push_back(std::move(own));
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.what);
        vbus::Reset();
        int id = vbus::PlugKey();
        std::string name = KeyName(id);
        c.arm(id);
        unsigned char response[3] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 3), c.expected);
        EXPECT_EQ(vbus::Log().size(), c.reports);
        // The caller's buffer is only written by a successful GET_REPORT.
        EXPECT_EQ(response[0], 0xAA);
        EXPECT_EQ(response[2], 0xCC);
        ExpectBalanced(Counted(c.failed));
        if (c.keyStays) {
            EXPECT_TRUE(vbus::DriverBound(id));
            EXPECT_FALSE(vbus::Claimed(id));
            EXPECT_EQ(Transfer(name, {0, 174, 0, 0}, response, 3), 0);
        }
    }
}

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

// ---- Enumeration and names ----

// Keys in the order the system lists them (bus order, entry ID order), devices
// that are not keys skipped, whatever their vendor.
TEST_F(ChannelTest, FindPortListsKeysInOrderAndSkipsOtherDevices) {
    EXPECT_EQ(FindPort(0, -92), "");  // nothing attached: an empty name
    vbus::PlugDevice(0x046d, 0xc52b);
    EXPECT_EQ(FindPort(0, -92), "");  // no key among the devices

    int first = vbus::PlugKey(0x8762);
    vbus::PlugDevice(0x3689, 0x2021);  // same vendor, not a key
    int second = vbus::PlugKey(0x2020);
    EXPECT_EQ(FindPort(0), KeyName(first, 0x8762));
    EXPECT_EQ(FindPort(1), KeyName(second, 0x2020));
    EXPECT_EQ(FindPort(2, -92), "");

    vbus::ResetCounters();
    EXPECT_EQ(FindPort(-1, -911), "untouched");
    EXPECT_EQ(Tolvex().FindPort(0, nullptr), -911);
    EXPECT_EQ(vbus::GetCounters().init, 0);  // the system is not asked
    ExpectBalanced();
}

// Without the system's context or manager, or its list of devices, nothing is found.
TEST_F(ChannelTest, FindPortFindsNothingWhenTheSystemFails) {
    vbus::PlugKey();
    vbus::InjectFault(vbus::Step::Init);
    EXPECT_EQ(FindPort(0, -92), "");
    vbus::InjectFault(vbus::Step::DeviceList, -1);
    EXPECT_EQ(FindPort(0, -92), "");
    vbus::InjectFault(vbus::Step::DeviceList, 0);
    EXPECT_EQ(FindPort(0, -92), "");
    ExpectBalanced(Counted({1, 1, 0, 0, 0}));
}

TEST_F(ChannelTest, UnpluggedKeyIsUnreachableAndReplugGetsANewName) {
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

// ---- The device primitives ----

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
    EXPECT_EQ(log[0].length, kBuild.idReportLength);
    EXPECT_EQ(log[1].length, kBuild.idReportLength);
    EXPECT_EQ(log[0].data, Report({2}, kBuild.idReportLength));

    // One byte short, seen as the build sees a short answer.
    LetShortAnswersShow();
    vbus::OverrideNextResponse({1, 2, 3, 4, 5, 6, 7});
    word1 = word2 = 7;
    EXPECT_EQ(Tolvex().GetID(&word1, &word2, name.data()), kShortAnswerResult);
    const bool read = kShortAnswerResult == 0;
    EXPECT_EQ(word1, read ? 0x01020304u : 7u);
    EXPECT_EQ(word2, read ? 0x05060700u : 7u);

    vbus::Unplug(id);
    word1 = word2 = 7;
    EXPECT_EQ(Tolvex().GetID(&word1, &word2, name.data()), -92);
    EXPECT_EQ(word1, 7u);
    EXPECT_EQ(word2, 7u);
    EXPECT_EQ(Tolvex().GetID(nullptr, &word2, name.data()), -911);
    ExpectBalanced();
}

// The ID-version read with a key whose status byte (where the build reads one) is 0.
TEST_F(ChannelTest, IdVersionIsReadWithItsOwnOpcode) {
    int id = vbus::PlugKey();
    vbus::KeyOf(id).SetIdVersion(0xC3);
    std::string name = KeyName(id);
    int version = -1;
    ASSERT_EQ(Tolvex().NT_GetIDVersion(&version, name.data()), 0);
    EXPECT_EQ(version, 0xC3);
    auto log = vbus::Log();
    EXPECT_EQ(log[0].length, kBuild.idReportLength);
    EXPECT_EQ(log[0].data, Report({kBuild.idVersionOpcode}, kBuild.idReportLength));

    vbus::Unplug(id);
    int untouched = 42;
    EXPECT_EQ(Tolvex().NT_GetIDVersion(&untouched, name.data()), -92);
    EXPECT_EQ(untouched, 42);
    ExpectBalanced();
}

TEST_F(ChannelTest, KeySlotPrimitivesAreARawExchangeAndTheStatus) {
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
    EXPECT_EQ(frames[0], Frame({174, 2, 0}));
    EXPECT_EQ(frames[2], Frame({172, 2, 0}));

    vbus::OverrideNextResponse({0x92, 0xFF, 1});  // status -110
    occupied = 0x55;
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, &occupied), -110);
    EXPECT_EQ(occupied, 0x55);
    // The occupied byte missing, seen as the build sees a short answer.
    LetShortAnswersShow();
    vbus::OverrideNextResponse({0, 0});
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, &occupied), kShortAnswerResult);
    EXPECT_EQ(occupied, kShortAnswerResult == 0 ? 0 : 0x55);

    vbus::ClearLog();
    EXPECT_EQ(Tolvex().IsKeyExist(name.c_str(), 0, nullptr), -911);
    EXPECT_EQ(Tolvex().IsKeyExist(nullptr, 0, &occupied), -911);
    EXPECT_EQ(Tolvex().DelKey(nullptr, 0), -911);
    EXPECT_EQ(Exchanges(), 0);
    ExpectBalanced();
}

}  // namespace
