// Applications, device authentication, PINs and personalization on the virtual
// bus: the frames on the wire, the checks before them, and the key's verdicts.
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOpReadApplicationSlot = 213;
constexpr uint8_t kOpCreateApplication = 214;
constexpr uint8_t kOpDeleteApplication = 215;
constexpr uint8_t kOpSelectApplication = 216;

constexpr ULONG kKeyNotAuthenticated = 0x0A00D113;  // the key's status -113
constexpr ULONG kKeyAlreadyExists = 0x0A00D111;      // the key's status -111

// A stand-in for a handle of another kind: only its tag is ever read.
struct FakeHandle {
    uint32_t tag;
    uint8_t rest[64];
};
constexpr uint32_t kDeviceTag = 0x53444644;

// The first n bytes of every frame sent so far.
std::vector<Bytes> FramePrefixes(size_t n) {
    std::vector<Bytes> prefixes;
    for (const Bytes& frame : SentFrames()) prefixes.push_back(Prefix(frame, n));
    return prefixes;
}

// A frame is exactly `expected` when the report holds nothing after it.
void ExpectFrame(const Bytes& frame, const Bytes& expected) {
    EXPECT_EQ(Prefix(frame, expected.size()), expected);
    for (size_t i = expected.size(); i < frame.size(); ++i) {
        if (frame[i] != 0) {
            ADD_FAILURE() << "frame longer than " << expected.size() << " bytes: byte " << i << " is "
                          << int(frame[i]);
            return;
        }
    }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A read-slot answer for an occupied slot whose 32 name bytes are given whole.
Bytes SlotAnswer(const Bytes& nameField) { return Concat({{0, 0, 1}, nameField}); }

class AccessTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
    }
    void TearDown() override { SKF_DisConnectDev(device_); }

    vkey::KeyState& Key() { return vbus::KeyOf(id_).State(); }

    // An application as a provisioned key holds it, put straight into its slot.
    void PutApplication(int slot, const std::string& name, const std::string& adminPin = "admin-pin",
                        const std::string& userPin = "user-pin", uint8_t retries = 6) {
        vkey::Application application;
        application.used = true;
        application.name = name;
        application.adminPin.Set(adminPin);
        application.adminPin.maxRetries = application.adminPin.remainingRetries = retries;
        application.userPin.Set(userPin);
        application.userPin.maxRetries = application.userPin.remainingRetries = retries;
        Key().applications[slot] = application;
    }

    HAPPLICATION Open(const std::string& name) {
        HAPPLICATION application = nullptr;
        EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>(name.c_str()), &application), SAR_OK) << name;
        vbus::ClearLog();
        return application;
    }

    int id_ = 0;
    DEVHANDLE device_ = nullptr;
};

// ---- applications ----

TEST_F(AccessTest, EnumApplicationListsBothSlotsInOrder) {
    ULONG size = 0;
    char list[64];
    std::memset(list, 'x', sizeof list);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(device_, list, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');

    PutApplication(0, "A");
    PutApplication(1, "B");
    vbus::ClearLog();
    size = 0;
    ASSERT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}, {kOpReadApplicationSlot, 1}}));
    ExpectFrame(SentFrames()[0], {kOpReadApplicationSlot, 0});

    size = 4;
    std::memset(list, 'x', sizeof list);
    EXPECT_EQ(SKF_EnumApplication(device_, list, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(list[0], 'x');
    size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(device_, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("A\0B\0\0", 5));

    EXPECT_EQ(SKF_EnumApplication(device_, list, nullptr), SAR_INVALIDPARAMERR);
    FakeHandle notADevice{0x53414644, {}};
    EXPECT_EQ(SKF_EnumApplication(&notADevice, list, &size), SAR_INVALIDHANDLEERR);
    ExpectBalanced();
}

TEST_F(AccessTest, OpenReadsSlotZeroThenOneAndSelects) {
    PutApplication(0, "A");
    PutApplication(1, "B");
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF_OpenApplication(device_, const_cast<char*>("B"), &application), SAR_OK);
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0},
                                                    {kOpReadApplicationSlot, 1},
                                                    {kOpSelectApplication, 1}}));
    ExpectFrame(SentFrames()[2], {kOpSelectApplication, 1});
    EXPECT_EQ(Key().selectedApplication, 1);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);

    // Found in slot 0, slot 1 is not asked.
    vbus::ClearLog();
    ASSERT_EQ(SKF_OpenApplication(device_, const_cast<char*>("A"), &application), SAR_OK);
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}, {kOpSelectApplication, 0}}));
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    ExpectBalanced();
}

TEST_F(AccessTest, FindByNameIsExactAndPrefersSlotZero) {
    PutApplication(0, "Same");
    PutApplication(1, "Same");
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF_OpenApplication(device_, const_cast<char*>("Same"), &application), SAR_OK);
    EXPECT_EQ(SentFrames().back()[1], 0);  // selected slot 0
    SKF_CloseApplication(application);

    Key().applications[1].name = "Other";
    for (const char* name : {"same", "SAME", "Sam", "Same ", " Same", "Other2", ""}) {
        application = reinterpret_cast<HAPPLICATION>(0x1);
        vbus::ClearLog();
        EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>(name), &application), SAR_APPLICATION_NOT_EXISTS)
            << '"' << name << '"';
        EXPECT_EQ(application, nullptr);
        EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}, {kOpReadApplicationSlot, 1}}));
    }
    EXPECT_EQ(SKF_OpenApplication(device_, nullptr, &application), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("Same"), nullptr), SAR_INVALIDPARAMERR);
    ExpectBalanced();
}

TEST_F(AccessTest, SlotNameWithoutTerminatorIsAFailure) {
    PutApplication(1, "B");
    Bytes unterminated(32, 'N');
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("B"), &application), SAR_FAIL);
    EXPECT_EQ(application, nullptr);
    EXPECT_EQ(Exchanges(), 1);

    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_FAIL);

    ULONG size = 77;
    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(size, 77u);

    // 31 bytes and the NUL in the last place is a whole name.
    Bytes longest(31, 'L');
    longest.push_back(0);
    vbus::OverrideNextResponse(SlotAnswer(longest));
    size = 0;
    EXPECT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u + 32u + 2u);  // "LLL...L", "B", the final NUL
    EXPECT_EQ(Key().applications[1].used, true);  // nothing deleted
}

TEST_F(AccessTest, SelectionFailureWhileOpeningFreesTheHandle) {
    PutApplication(0, "A");
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the selection's answer
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("A"), &application), SAR_FAIL);
    EXPECT_EQ(application, nullptr);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>{{kOpReadApplicationSlot}, {kOpSelectApplication}}));

    vbus::Unplug(id_);
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("A"), &application), SAR_DEVICE_REMOVED);
    EXPECT_EQ(application, nullptr);
}

TEST_F(AccessTest, CreateApplicationArgumentsAreCheckedBeforeAnyTraffic) {
    std::string name31(31, 'n'), name32(32, 'n'), pin15(15, 'p'), pin16(16, 'p');
    struct Row {
        const char* what;
        const char* name;
        const char* admin;
        DWORD adminRetry;
        const char* user;
        DWORD userRetry;
        DWORD rights;
    } rows[] = {
        {"32-character name", name32.c_str(), "admin", 6, "user", 6, SECURE_USER_ACCOUNT},
        {"empty name", "", "admin", 6, "user", 6, SECURE_USER_ACCOUNT},
        {"16-character admin PIN", name31.c_str(), pin16.c_str(), 6, "user", 6, SECURE_USER_ACCOUNT},
        {"16-character user PIN", name31.c_str(), "admin", 6, pin16.c_str(), 6, SECURE_USER_ACCOUNT},
        {"empty admin PIN", "app", "", 6, "user", 6, SECURE_USER_ACCOUNT},
        {"empty user PIN", "app", "admin", 6, "", 6, SECURE_USER_ACCOUNT},
        {"admin retry 0", "app", "admin", 0, "user", 6, SECURE_USER_ACCOUNT},
        {"admin retry 7", "app", "admin", 7, "user", 6, SECURE_USER_ACCOUNT},
        {"user retry 0", "app", "admin", 6, "user", 0, SECURE_USER_ACCOUNT},
        {"user retry 7", "app", "admin", 6, "user", 7, SECURE_USER_ACCOUNT},
        {"rights 0", "app", "admin", 6, "user", 6, SECURE_NEVER_ACCOUNT},
        {"rights 255", "app", "admin", 6, "user", 6, SECURE_ANYONE_ACCOUNT},
        {"rights 17", "app", "admin", 6, "user", 6, SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT},
        {"null name", nullptr, "admin", 6, "user", 6, SECURE_USER_ACCOUNT},
        {"null admin PIN", "app", nullptr, 6, "user", 6, SECURE_USER_ACCOUNT},
        {"null user PIN", "app", "admin", 6, nullptr, 6, SECURE_USER_ACCOUNT},
    };
    Key().deviceAuthenticated = true;
    for (const Row& row : rows) {
        HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
        EXPECT_EQ(SKF_CreateApplication(device_, const_cast<char*>(row.name), const_cast<char*>(row.admin),
                                        row.adminRetry, const_cast<char*>(row.user), row.userRetry, row.rights,
                                        &application),
                  SAR_INVALIDPARAMERR)
            << row.what;
        EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1)) << row.what;
    }
    EXPECT_EQ(SKF_CreateApplication(device_, const_cast<char*>("app"), const_cast<char*>("admin"), 6,
                                    const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, nullptr),
              SAR_INVALIDPARAMERR);
    FakeHandle notADevice{0x53414644, {}};
    EXPECT_EQ(SKF_CreateApplication(&notADevice, const_cast<char*>("app"), const_cast<char*>("admin"), 6,
                                    const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, nullptr),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_FALSE(Key().applications[0].used);
}

TEST_F(AccessTest, CreateApplicationFrameThenOpensTheNewApplication) {
    std::string name(31, 'N'), admin(15, 'a'), user(15, 'u');
    name[0] = 'F';  // the frame must carry the name's own bytes in order
    Key().deviceAuthenticated = true;
    PutApplication(0, "First");
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF_CreateApplication(device_, name.data(), admin.data(), 5, user.data(), 3, SECURE_ADM_ACCOUNT,
                                    &application),
              SAR_OK);
    ASSERT_NE(application, nullptr);

    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 4u);  // create, read slot 0, read slot 1, select 1
    ExpectFrame(frames[0], Concat({{kOpCreateApplication, 31, 15, 15, 5, 3}, Text(name), Text(admin), Text(user)}));
    EXPECT_EQ(frames[0][66], 'u');  // request length 67: its last byte is the user PIN's
    EXPECT_EQ(FramePrefixes(2)[3], (Bytes{kOpSelectApplication, 1}));

    const vkey::Application& created = Key().applications[1];
    EXPECT_EQ(created.name, name);
    EXPECT_TRUE(created.adminPin.Matches(admin));
    EXPECT_TRUE(created.userPin.Matches(user));
    EXPECT_EQ(created.adminPin.maxRetries, 5);
    EXPECT_EQ(created.userPin.maxRetries, 3);
    EXPECT_TRUE(created.userPin.isDefault);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    ExpectBalanced();
}

TEST_F(AccessTest, KeyRefusalsOfCreateLeaveTheOutPointer) {
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    auto create = [&](const char* name) {
        return SKF_CreateApplication(device_, const_cast<char*>(name), const_cast<char*>("admin"), 6,
                                     const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, &application);
    };
    // Creating applications needs the device authenticated.
    EXPECT_EQ(create("app"), kKeyNotAuthenticated);
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
    EXPECT_EQ(Exchanges(), 1);  // the refused create, nothing after it

    Key().deviceAuthenticated = true;
    PutApplication(0, "app");
    EXPECT_EQ(create("app"), kKeyAlreadyExists);
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
    PutApplication(1, "other");
    EXPECT_EQ(create("third"), 0x0A00D112u);  // no free slot
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
}

TEST_F(AccessTest, DeleteApplication) {
    PutApplication(0, "A");
    PutApplication(1, "B");
    Key().deviceAuthenticated = true;

    // Slot 0 is never deleted: refused after finding it, nothing sent but the read.
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("A")), SAR_INVALIDPARAMERR);
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}}));
    EXPECT_TRUE(Key().applications[0].used);

    vbus::ClearLog();
    ASSERT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 3u);
    ExpectFrame(frames[2], {kOpDeleteApplication, 1});
    EXPECT_FALSE(Key().applications[1].used);

    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_DeleteApplication(device_, nullptr), SAR_INVALIDPARAMERR);

    // The key wants the device authenticated for a delete too.
    PutApplication(1, "B");
    Key().deviceAuthenticated = false;
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), kKeyNotAuthenticated);
    EXPECT_TRUE(Key().applications[1].used);
    ExpectBalanced();
}

TEST_F(AccessTest, CloseApplicationTestsTheHandleOnly) {
    PutApplication(0, "A");
    HAPPLICATION application = Open("A");
    EXPECT_EQ(SKF_CloseApplication(device_), SAR_INVALIDHANDLEERR);  // a device handle is not freed
    EXPECT_EQ(SKF_CloseApplication(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    EXPECT_EQ(Exchanges(), 0);
    FakeHandle stillADevice{kDeviceTag, {}};
    EXPECT_EQ(SKF_CloseApplication(&stillADevice), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(stillADevice.tag, kDeviceTag);
}

}  // namespace
