// Applications, device authentication, PINs and personalization on the virtual
// bus: the frames on the wire, the checks before them, and the key's verdicts.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "access_support.h"

using namespace testsupport;

namespace {

// Both slot reads and deletes carry the slot's index as their second byte. A create is followed by
// five numbers instead: the lengths of name, administrator PIN and user PIN, then the two retry
// limits.
constexpr uint8_t kOpReadApplicationSlot = 213;
constexpr uint8_t kOpCreateApplication = 214;
constexpr uint8_t kOpDeleteApplication = 215;

// Verify and change share one layout: PIN type, length, then the PIN. Unblock has two lengths and
// two PINs, the PIN query just the type, both device-authentication commands 16 bytes, and the two
// clearing commands nothing after the opcode.
constexpr uint8_t kOpVerifyPin = 181;
constexpr uint8_t kOpClearPinAuth = 183;
constexpr uint8_t kOpGetPinInfo = 187;
constexpr uint8_t kOpChangePin = 188;
constexpr uint8_t kOpChangeDevAuthKey = 207;
constexpr uint8_t kOpDevAuth = 208;
constexpr uint8_t kOpUnblockPin = 209;
constexpr uint8_t kOpClearSecureState = 210;

// The status request is the opcode alone. Personalize puts six text lengths and a single byte
// before the 16-byte block, the four-byte word and the texts.
constexpr uint8_t kOpPersonalizationStatus = 217;
constexpr uint8_t kOpPersonalize = 218;

// A read-slot answer for an occupied slot whose 32 name bytes are given whole.
Bytes SlotAnswer(const Bytes& nameField) { return Concat({{0, 0, 1}, nameField}); }

// Gives these tests a suite name of their own. The inherited SetUp connects a new key for each
// test, so a slot filled or a PIN spent in one test does not show in the next.
class AccessTest : public ApplicationTest {};

// ---- applications ----

TEST_F(AccessTest, EnumApplicationListsBothSlotsInOrder) {
    ULONG size = 0;
    char list[64];
    // The fill makes a NUL written by the library distinguishable from a byte it left alone.
    std::memset(list, 'x', sizeof list);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(device_, list, &size), SAR_OK);
    // With no application the list is still its closing NUL, so the size is 1 and not 0.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');

    PutApplication(0, "A");
    PutApplication(1, "B");
    vbus::ClearLog();
    // A null list asks for the size alone, and the 0 passed in must not matter. Both slots are
    // still read, because the size depends on the names they hold.
    size = 0;
    ASSERT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_OK);
    // "A" and its NUL, "B" and its NUL, then the closing NUL: 2 + 2 + 1 = 5.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}, {kOpReadApplicationSlot, 1}}));
    ExpectFrame(SentFrames()[0], {kOpReadApplicationSlot, 0});

    // One byte less than needed. The call must report 5, so that the caller can retry, and must
    // not write a partial list.
    size = 4;
    std::memset(list, 'x', sizeof list);
    EXPECT_EQ(SKF_EnumApplication(device_, list, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(list[0], 'x');
    size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(device_, list, &size), SAR_OK);
    // The expected string is built with an explicit length because the literal holds NULs, at
    // which a plain constructor would stop after "A".
    EXPECT_EQ(std::string(list, size), std::string("A\0B\0\0", 5));

    EXPECT_EQ(SKF_EnumApplication(device_, list, nullptr), SAR_INVALIDPARAMERR);
    // The tag equals kApplicationTag, so this is a handle of the wrong kind and not merely
    // garbage. The call has to refuse it by that tag.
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
    // Opening walks the slots in order until the name matches, then selects the slot it stopped
    // at. A name in slot 1 therefore costs three exchanges, one in slot 0 two.
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0},
                                                    {kOpReadApplicationSlot, 1},
                                                    {kOpSelectApplication, 1}}));
    ExpectFrame(SentFrames()[2], {kOpSelectApplication, 1});
    // The frame shows what was asked; this shows that the key acted on it.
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
    // Two slots with one name can be set up only by writing the key's state, since the key refuses
    // to create a duplicate. It is the one way to see which slot wins.
    PutApplication(0, "Same");
    PutApplication(1, "Same");
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF_OpenApplication(device_, const_cast<char*>("Same"), &application), SAR_OK);
    // The last frame of a successful open is the selection, and its second byte is the slot.
    EXPECT_EQ(SentFrames().back()[1], 0);  // selected slot 0
    SKF_CloseApplication(application);

    // From here "Same" is in slot 0 alone, so a loose comparison would match there. The names
    // tried differ in case, length, or a blank at either end, and one is empty.
    Key().applications[1].name = "Other";
    for (const char* name : {"same", "SAME", "Sam", "Same ", " Same", "Other2", ""}) {
        // A non-null value that is not dereferenced here. It shows that a failed open sets the out
        // pointer to null instead of leaving it alone.
        application = reinterpret_cast<HAPPLICATION>(0x1);
        vbus::ClearLog();
        EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>(name), &application), SAR_APPLICATION_NOT_EXISTS)
            << '"' << name << '"';
        EXPECT_EQ(application, nullptr);
        // A miss is known only after both slots were read, and nothing is selected, so the key's
        // current selection stays as it was.
        EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}, {kOpReadApplicationSlot, 1}}));
    }
    EXPECT_EQ(SKF_OpenApplication(device_, nullptr, &application), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("Same"), nullptr), SAR_INVALIDPARAMERR);
    ExpectBalanced();
}

TEST_F(AccessTest, SlotNameWithoutTerminatorIsAFailure) {
    // The wanted name really is in slot 1, while the malformed answer below stands for slot 0. A
    // search that skipped the bad slot would find "B" and succeed.
    PutApplication(1, "B");
    // All 32 bytes of the name field are filled, so reading it as a C string would run past the
    // field.
    Bytes unterminated(32, 'N');
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("B"), &application), SAR_FAIL);
    EXPECT_EQ(application, nullptr);
    // One exchange: the malformed name ends the search, and slot 1 is not asked.
    EXPECT_EQ(Exchanges(), 1);

    // An override serves a single answer, so it is set again before each call. Opening, deleting
    // and listing are all held to the same rule for the name field.
    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_FAIL);

    // 77 is no size this call could produce here, so its survival shows that a failed listing does
    // not write the size.
    ULONG size = 77;
    vbus::OverrideNextResponse(SlotAnswer(unterminated));
    EXPECT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(size, 77u);

    // 31 bytes and the NUL in the last place is a whole name.
    Bytes longest(31, 'L');
    longest.push_back(0);
    // Slot 0 is empty on the key and occupied only in this answer. Slot 1 then answers for itself
    // with "B".
    vbus::OverrideNextResponse(SlotAnswer(longest));
    size = 0;
    EXPECT_EQ(SKF_EnumApplication(device_, nullptr, &size), SAR_OK);
    // The long name takes 31 + 1 bytes, "B" takes 2 and the closing NUL 1, which makes 35.
    EXPECT_EQ(size, 1u + 32u + 2u);  // "LLL...L", "B", the final NUL
    EXPECT_EQ(Key().applications[1].used, true);  // nothing deleted
}

TEST_F(AccessTest, SelectionFailureWhileOpeningFreesTheHandle) {
    PutApplication(0, "A");
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    // The last argument lets one answer through before the fault: the read of slot 0 succeeds and
    // the selection fails. By then the slot has been found, so this reaches the last step of
    // opening.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the selection's answer
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("A"), &application), SAR_FAIL);
    EXPECT_EQ(application, nullptr);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>{{kOpReadApplicationSlot}, {kOpSelectApplication}}));

    // A removed device has a status of its own, apart from the general failure of a transfer error
    // above. The out pointer is null in both cases.
    vbus::Unplug(id_);
    EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>("A"), &application), SAR_DEVICE_REMOVED);
    EXPECT_EQ(application, nullptr);
}

TEST_F(AccessTest, CreateApplicationArgumentsAreCheckedBeforeAnyTraffic) {
    // The limits are 31 characters for a name and 15 for a PIN, leaving room for a NUL in fields
    // of 32 and 16. The 31-character name is legal, so the rows that use it fail by their PIN
    // alone.
    std::string name31(31, 'n'), name32(32, 'n'), pin15(15, 'p'), pin16(16, 'p');
    // Each row breaks one rule and keeps the other arguments valid, so a missing check shows under
    // its own label. Rights must be exactly the administrator's or the user's: 17, which is 16 and
    // 1 combined, is refused too.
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
    // With the key ready to accept a create, a bad argument that slipped through would fill slot 0
    // and be caught by the checks at the end.
    Key().deviceAuthenticated = true;
    for (const Row& row : rows) {
        HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
        EXPECT_EQ(SKF_CreateApplication(device_, const_cast<char*>(row.name), const_cast<char*>(row.admin),
                                        row.adminRetry, const_cast<char*>(row.user), row.userRetry, row.rights,
                                        &application),
                  SAR_INVALIDPARAMERR)
            << row.what;
        // Unlike a failed open, a refused create leaves the caller's pointer as it was. Code that
        // shares the two paths must keep this difference.
        EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1)) << row.what;
    }
    EXPECT_EQ(SKF_CreateApplication(device_, const_cast<char*>("app"), const_cast<char*>("admin"), 6,
                                    const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, nullptr),
              SAR_INVALIDPARAMERR);
    FakeHandle notADevice{0x53414644, {}};
    // The out pointer is null here as well, yet the handle's status comes back: the handle is
    // tested before the out pointer.
    EXPECT_EQ(SKF_CreateApplication(&notADevice, const_cast<char*>("app"), const_cast<char*>("admin"), 6,
                                    const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, nullptr),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_FALSE(Key().applications[0].used);
}

TEST_F(AccessTest, CreateApplicationFrameThenOpensTheNewApplication) {
    // All three strings have their greatest length, which makes the longest create frame. The
    // distinct letters show where one field ends and the next begins.
    std::string name(31, 'N'), admin(15, 'a'), user(15, 'u');
    name[0] = 'F';  // the frame must carry the name's own bytes in order
    Key().deviceAuthenticated = true;
    // With slot 0 taken the key has to use slot 1, so the slot number in the later selection must
    // come from a search and cannot be a fixed 0.
    PutApplication(0, "First");
    HAPPLICATION application = nullptr;
    ASSERT_EQ(SKF_CreateApplication(device_, name.data(), admin.data(), 5, user.data(), 3, SECURE_ADM_ACCOUNT,
                                    &application),
              SAR_OK);
    ASSERT_NE(application, nullptr);

    auto frames = SentFrames();
    // The create command is followed by an ordinary open by name, which finds the slot the key
    // chose. That is where the two reads and the selection come from.
    ASSERT_EQ(frames.size(), 4u);  // create, read slot 0, read slot 1, select 1
    // Six leading bytes and 31 + 15 + 15 bytes of text give 67. The retry limits 5 and 3 differ,
    // so exchanging administrator and user would be noticed.
    ExpectFrame(frames[0], Concat({{kOpCreateApplication, 31, 15, 15, 5, 3}, Text(name), Text(admin), Text(user)}));
    EXPECT_EQ(frames[0][66], 'u');  // request length 67: its last byte is the user PIN's
    EXPECT_EQ(FramePrefixes(2)[3], (Bytes{kOpSelectApplication, 1}));

    // The rest is checked in the key's own state, since a frame could be well formed and still be
    // stored under the wrong PIN.
    const vkey::Application& created = Key().applications[1];
    EXPECT_EQ(created.name, name);
    EXPECT_TRUE(created.adminPin.Matches(admin));
    EXPECT_TRUE(created.userPin.Matches(user));
    EXPECT_EQ(created.adminPin.maxRetries, 5);
    EXPECT_EQ(created.userPin.maxRetries, 3);
    // A PIN given at creation counts as the default until it is changed or set by an unblock.
    EXPECT_TRUE(created.userPin.isDefault);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    ExpectBalanced();
}

TEST_F(AccessTest, KeyRefusalsOfCreateLeaveTheOutPointer) {
    HAPPLICATION application = reinterpret_cast<HAPPLICATION>(0x1);
    // The lambda writes through the one shared out pointer, so each check below also covers the
    // calls before it.
    auto create = [&](const char* name) {
        return SKF_CreateApplication(device_, const_cast<char*>(name), const_cast<char*>("admin"), 6,
                                     const_cast<char*>("user"), 6, SECURE_USER_ACCOUNT, &application);
    };
    // Creating applications needs the device authenticated.
    EXPECT_EQ(create("app"), kKeyNotAuthenticated);
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
    EXPECT_EQ(Exchanges(), 1);  // the refused create, nothing after it

    // The refusals are set up one at a time: first no authentication, then a taken name while slot
    // 1 is still free, then a new name with both slots full. Each status thus has a single cause.
    Key().deviceAuthenticated = true;
    PutApplication(0, "app");
    EXPECT_EQ(create("app"), kKeyAlreadyExists);
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
    PutApplication(1, "other");
    EXPECT_EQ(create("third"), kKeyNoRoom);  // no free slot
    EXPECT_EQ(application, reinterpret_cast<HAPPLICATION>(0x1));
}

TEST_F(AccessTest, DeleteApplication) {
    PutApplication(0, "A");
    PutApplication(1, "B");
    // The key would accept a delete now, so the refusal of slot 0 below has to come from the
    // library.
    Key().deviceAuthenticated = true;

    // Slot 0 is never deleted: refused after finding it, nothing sent but the read.
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("A")), SAR_INVALIDPARAMERR);
    // The rule is about the slot, not the name, so slot 0 must be read before the call can be
    // refused. No delete command follows.
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpReadApplicationSlot, 0}}));
    EXPECT_TRUE(Key().applications[0].used);

    vbus::ClearLog();
    ASSERT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_OK);
    auto frames = SentFrames();
    // Reading slot 0, reading slot 1, then the delete. No selection is needed, as the command
    // carries the slot itself.
    ASSERT_EQ(frames.size(), 3u);
    ExpectFrame(frames[2], {kOpDeleteApplication, 1});
    EXPECT_FALSE(Key().applications[1].used);

    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_DeleteApplication(device_, nullptr), SAR_INVALIDPARAMERR);

    // The key wants the device authenticated for a delete too.
    PutApplication(1, "B");
    // The library does not check the authentication beforehand: it sends the delete and passes on
    // the key's refusal.
    Key().deviceAuthenticated = false;
    EXPECT_EQ(SKF_DeleteApplication(device_, const_cast<char*>("B")), kKeyNotAuthenticated);
    EXPECT_TRUE(Key().applications[1].used);
    ExpectBalanced();
}

TEST_F(AccessTest, CloseApplicationTestsTheHandleOnly) {
    PutApplication(0, "A");
    // Open clears the log when it is done, so the count of 0 further down covers the closing calls
    // alone: closing sends nothing to the key.
    HAPPLICATION application = Open("A");
    // The device handle has to survive this, because TearDown still disconnects through it.
    EXPECT_EQ(SKF_CloseApplication(device_), SAR_INVALIDHANDLEERR);  // a device handle is not freed
    EXPECT_EQ(SKF_CloseApplication(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseApplication(application), SAR_OK);
    EXPECT_EQ(Exchanges(), 0);
    // This object lives on the stack, so a close that freed before testing the tag would corrupt
    // memory. The tag is read again afterwards to show that a refused handle is not altered.
    FakeHandle stillADevice{kDeviceTag, {}};
    EXPECT_EQ(SKF_CloseApplication(&stillADevice), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(stillADevice.tag, kDeviceTag);
}

// ---- device authentication ----

TEST_F(AccessTest, OpenSslSm4MatchesThePublishedVector) {
    // Key and block are the same 16 bytes. Every authentication value in these tests comes from
    // this helper, so if this test fails, look here before suspecting the library.
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    EXPECT_EQ(Sm4EcbBlock(key, key), FromHex("681edf34d206965e86b3e94f536e4246"));
}

TEST_F(AccessTest, DevAuthSendsTheValueAndTheKeyChecksIt) {
    // Drawing the challenge sends a frame of its own. The log is cleared after it so that the one
    // frame counted below is the authentication.
    Bytes value = AuthValue(kFactoryAuthKey);
    vbus::ClearLog();
    ASSERT_EQ(SKF_DevAuth(device_, value.data(), 16), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], Concat({{kOpDevAuth}, value}));
    EXPECT_TRUE(Key().deviceAuthenticated);

    // The challenge served one attempt: the same value again is refused, and a
    // refusal drops the authentication.
    EXPECT_EQ(SKF_DevAuth(device_, value.data(), 16), kKeyNotAuthenticated);
    EXPECT_FALSE(Key().deviceAuthenticated);

    // One bit off, or another key, is refused.
    value = AuthValue(kFactoryAuthKey);
    // Flips the lowest bit of the last byte. The challenge is fresh, so the refusal is due to the
    // value and not to a used-up challenge.
    value[15] ^= 1;
    EXPECT_EQ(SKF_DevAuth(device_, value.data(), 16), kKeyNotAuthenticated);
    EXPECT_EQ(Authenticate(Text("8765432187654321")), kKeyNotAuthenticated);
    // Each attempt draws its own challenge, and after three refusals the right key still works:
    // failed attempts here do not lock the device.
    EXPECT_EQ(Authenticate(), SAR_OK);
}

TEST_F(AccessTest, DevAuthArgumentsAreCheckedBeforeAnyTraffic) {
    // One byte longer than a valid value, so the length of 17 stays inside the array.
    BYTE value[17] = {};
    // The value must be exactly 16 bytes. 15 and 17 lie on either side of it, and longer input is
    // refused, not cut.
    for (ULONG length : {0u, 15u, 17u}) {
        EXPECT_EQ(SKF_DevAuth(device_, value, length), SAR_INVALIDPARAMERR) << length;
        EXPECT_EQ(SKF_ChangeDevAuthKey(device_, value, length), SAR_INVALIDPARAMERR) << length;
    }
    EXPECT_EQ(SKF_DevAuth(device_, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ChangeDevAuthKey(device_, nullptr, 16), SAR_INVALIDPARAMERR);
    FakeHandle notADevice{0x53414644, {}};
    EXPECT_EQ(SKF_DevAuth(&notADevice, value, 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ChangeDevAuthKey(nullptr, value, 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(AccessTest, ChangeDevAuthKeyNeedsAuthenticationThenReplacesTheKey) {
    // Exactly 16 characters, the length of an SM4 key.
    Bytes newKey = Text("new-auth-key-16b");
    // The request goes out and the key turns it down. The stored key is compared as well, since a
    // refusal must not leave a half-made change.
    EXPECT_EQ(SKF_ChangeDevAuthKey(device_, newKey.data(), 16), kKeyNotAuthenticated);
    EXPECT_EQ(Key().deviceAuthKey, kFactoryAuthKey);

    ASSERT_EQ(Authenticate(), SAR_OK);
    vbus::ClearLog();
    ASSERT_EQ(SKF_ChangeDevAuthKey(device_, newKey.data(), 16), SAR_OK);
    ExpectFrame(SentFrames().at(0), Concat({{kOpChangeDevAuthKey}, newKey}));
    // Authentication is tried with both keys because a returned success alone would not prove the
    // replacement. The old one must fail and the new one must work.
    EXPECT_EQ(Authenticate(kFactoryAuthKey), kKeyNotAuthenticated);
    EXPECT_EQ(Authenticate(newKey), SAR_OK);
}

// ---- PINs ----

TEST_F(AccessTest, VerifyPinChecksFollowTheSelection) {
    // The stored user PIN is 15 characters, the greatest length, so the first verification tests
    // the upper limit with a PIN that is accepted.
    PutApplication(1, "B", "admin-pin", std::string(15, '7'));
    HAPPLICATION application = Open("B");
    std::string pin15(15, '7'), pin16(16, '7');
    ULONG retry = 99;
    ASSERT_EQ(SKF_VerifyPIN(application, USER_TYPE, pin15.data(), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    auto frames = SentFrames();
    // Verification selects its application again although Open has just done so. The key has one
    // current selection, and another handle may have moved it in between.
    ASSERT_EQ(frames.size(), 2u);
    ExpectFrame(frames[0], {kOpSelectApplication, 1});
    ExpectFrame(frames[1], Concat({{kOpVerifyPin, USER_TYPE, 15}, Text(pin15)}));  // request length 18

    // Arguments are tested after the selection, so each of these refusals costs exactly one frame.
    // An unknown PIN type has its own status, apart from the other bad arguments.
    struct Row {
        const char* what;
        ULONG type;
        const char* pin;
        bool retryPointer;
        ULONG expected;
    } rows[] = {
        {"16-character PIN", USER_TYPE, pin16.c_str(), true, SAR_INVALIDPARAMERR},
        {"empty PIN", USER_TYPE, "", true, SAR_INVALIDPARAMERR},
        {"null PIN", USER_TYPE, nullptr, true, SAR_INVALIDPARAMERR},
        {"null retry count", USER_TYPE, "1234", false, SAR_INVALIDPARAMERR},
        {"PIN type 2", 2, "1234", true, SAR_USER_TYPE_INVALID},
    };
    for (const Row& row : rows) {
        vbus::ClearLog();
        // 99 cannot be a real count here. It must survive, because a refused argument never
        // reaches the verification that would supply one.
        retry = 99;
        EXPECT_EQ(SKF_VerifyPIN(application, row.type, const_cast<char*>(row.pin), row.retryPointer ? &retry : nullptr),
                  row.expected)
            << row.what;
        EXPECT_EQ(retry, 99u) << row.what;
        EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpSelectApplication, 1}})) << row.what;
    }

    // A selection that fails ends the call before anything else.
    vbus::ClearLog();
    // Empties the slot while the handle still names it. The key then refuses the selection, and
    // the PIN is not sent.
    Key().applications[1].used = false;
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, pin15.data(), &retry), kKeyNotFound);
    EXPECT_EQ(retry, 99u);
    EXPECT_EQ(Exchanges(), 1);
    EXPECT_EQ(SKF_VerifyPIN(device_, USER_TYPE, pin15.data(), &retry), SAR_INVALIDHANDLEERR);
    SKF_CloseApplication(application);
}

TEST_F(AccessTest, VerifyPinStoresTheRetryCountOfAFailedExchange) {
    PutApplication(0, "A");
    HAPPLICATION application = Open("A");
    ULONG retry = 99;
    // The selection's answer passes and the next one fails, so the PIN has gone out but its result
    // is unknown.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the verification's answer
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_FAIL);
    // Once the verification was sent, the count is written even on failure, as 0. A caller has to
    // look at the status before taking 0 for a locked PIN.
    EXPECT_EQ(retry, 0u);
    SKF_CloseApplication(application);
}

TEST_F(AccessTest, GetPinInfo) {
    PutApplication(0, "A");
    // 10 is above the 6 that a create allows, so the library must report the key's numbers without
    // applying its own limit. Two different values show an exchange of maximum and remaining.
    Key().applications[0].userPin.maxRetries = 10;
    Key().applications[0].userPin.remainingRetries = 7;
    HAPPLICATION application = Open("A");
    ULONG maximum = 0, remaining = 0;
    // 5 is neither TRUE nor FALSE, so either answer has to be written to pass.
    BOOL isDefault = 5;
    ASSERT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maximum, 10u);
    EXPECT_EQ(remaining, 7u);
    EXPECT_EQ(isDefault, TRUE);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    ExpectFrame(frames[0], {kOpSelectApplication, 0});
    ExpectFrame(frames[1], {kOpGetPinInfo, USER_TYPE});

    Key().applications[0].adminPin.isDefault = false;
    ASSERT_EQ(SKF_GetPINInfo(application, ADMIN_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    // The administrator PIN still has the 6 from PutApplication, while the user PIN was set to 10.
    // Getting 6 shows that the type picks the right PIN.
    EXPECT_EQ(maximum, 6u);
    EXPECT_EQ(isDefault, FALSE);

    // Argument errors come after the selection; failures leave the outputs alone.
    vbus::ClearLog();
    // An unknown type is an ordinary bad argument here, whereas verification answers it with
    // SAR_USER_TYPE_INVALID. Callers may depend on either status.
    EXPECT_EQ(SKF_GetPINInfo(application, 2, &maximum, &remaining, &isDefault), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetPINInfo(application, USER_TYPE, nullptr, &remaining, &isDefault), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, nullptr, &isDefault), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, &remaining, nullptr), SAR_INVALIDPARAMERR);
    // Four refused calls leave four selections and no query.
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>(4, Bytes{kOpSelectApplication})));

    // The outputs are filled only after a complete answer. This differs from verification, which
    // stores a count of 0 on a failed exchange.
    maximum = remaining = 42;
    isDefault = 42;
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the answer after the selection's
    EXPECT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, &remaining, &isDefault), SAR_FAIL);
    EXPECT_EQ(maximum, 42u);
    EXPECT_EQ(remaining, 42u);
    EXPECT_EQ(isDefault, 42);
    SKF_CloseApplication(application);
}

TEST_F(AccessTest, ChangePinVerifiesTheOldPinFirst) {
    PutApplication(0, "A", "admin-pin", "old-user");
    HAPPLICATION application = Open("A");
    ULONG retry = 99;

    // Pointers are tested before the handle.
    EXPECT_EQ(SKF_ChangePIN(device_, USER_TYPE, const_cast<char*>("old-user"), nullptr, &retry), SAR_INVALIDPARAMERR);
    // The device handle is wrong for this call on purpose. With two mistakes at once, the status
    // tells which is tested first: a null pointer wins, and the handle is reported only when all
    // pointers are good.
    EXPECT_EQ(SKF_ChangePIN(device_, USER_TYPE, nullptr, const_cast<char*>("new"), &retry), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ChangePIN(device_, USER_TYPE, const_cast<char*>("old-user"), const_cast<char*>("new"), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ChangePIN(device_, USER_TYPE, const_cast<char*>("old-user"), const_cast<char*>("new"), &retry),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    // A wrong old PIN: the verification's result and retry count, no change command.
    EXPECT_EQ(SKF_ChangePIN(application, USER_TYPE, const_cast<char*>("wrong"), const_cast<char*>("new-user"), &retry),
              SAR_PIN_INCORRECT);
    // One of the 6 tries is spent. A failed change costs a try just as a failed verification does.
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>{{kOpSelectApplication}, {kOpVerifyPin}}));

    // A new PIN out of range is found only after the old one was verified.
    vbus::ClearLog();
    std::string pin16(16, 'n');
    // The old PIN is right, so the key has already accepted the login when the 16-character new
    // PIN is refused. The call fails, yet its verification has taken effect.
    EXPECT_EQ(SKF_ChangePIN(application, USER_TYPE, const_cast<char*>("old-user"), pin16.data(), &retry),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>{{kOpSelectApplication}, {kOpVerifyPin}}));
    // The type is judged by the verification step, so the status is the one VerifyPIN gives.
    EXPECT_EQ(SKF_ChangePIN(application, 2, const_cast<char*>("old-user"), const_cast<char*>("x"), &retry),
              SAR_USER_TYPE_INVALID);

    vbus::ClearLog();
    retry = 99;
    ASSERT_EQ(
        SKF_ChangePIN(application, USER_TYPE, const_cast<char*>("old-user"), const_cast<char*>("new-user"), &retry),
        SAR_OK);
    // The right PIN brings the count back to its maximum: the wrong one had lowered it from 6 to
    // 5.
    EXPECT_EQ(retry, 6u);
    auto frames = SentFrames();
    // Selection, verification, change. The order matters: the change frame carries the new PIN
    // without the old one, which has been sent just before.
    ASSERT_EQ(frames.size(), 3u);
    ExpectFrame(frames[1], Concat({{kOpVerifyPin, USER_TYPE, 8}, Text("old-user")}));
    ExpectFrame(frames[2], Concat({{kOpChangePin, USER_TYPE, 8}, Text("new-user")}));
    EXPECT_TRUE(Key().applications[0].userPin.Matches(std::string("new-user")));
    // Changing the PIN ends its default state.
    EXPECT_FALSE(Key().applications[0].userPin.isDefault);
    SKF_CloseApplication(application);
}

TEST_F(AccessTest, UnblockPinFrameCarriesBothLengthsAndNoSelection) {
    PutApplication(0, "A", "admin-12", "user-1");
    HAPPLICATION application = Open("A");
    ULONG retry = 99;
    // Nothing is selected here, unlike in verification and change: the command acts on the
    // selection Open left behind. With two applications open, the one selected last is the one
    // affected.
    ASSERT_EQ(SKF_UnblockPIN(application, const_cast<char*>("admin-12"), const_cast<char*>("user-2"), &retry), SAR_OK);
    EXPECT_EQ(retry, 6u);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    // Both lengths come first, then both PINs without separators: 3 + 8 + 6 = 17.
    ExpectFrame(frames[0], Concat({{kOpUnblockPin, 8, 6}, Text("admin-12"), Text("user-2")}));  // request length 17

    std::string pin16(16, 'p');
    vbus::ClearLog();
    // The first pair spells out its type so that the braced pairs after it can take it. Each PIN
    // is tried too long, empty and null while the other stays valid.
    for (auto [admin, user] : {std::pair<const char*, const char*>{pin16.c_str(), "user"}, {"admin", pin16.c_str()},
                               {"", "user"}, {"admin", ""}, {nullptr, "user"}, {"admin", nullptr}}) {
        EXPECT_EQ(SKF_UnblockPIN(application, const_cast<char*>(admin), const_cast<char*>(user), &retry),
                  SAR_INVALIDPARAMERR);
    }
    EXPECT_EQ(SKF_UnblockPIN(application, const_cast<char*>("admin-12"), const_cast<char*>("user"), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_UnblockPIN(device_, const_cast<char*>("admin-12"), const_cast<char*>("user"), &retry),
              SAR_INVALIDHANDLEERR);
    // The checks precede all traffic, so not even a selection is sent, in contrast to
    // verification.
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(retry, 6u);

    // The retry count is stored whatever the result; an unreachable key leaves 0.
    vbus::Unplug(id_);
    EXPECT_EQ(SKF_UnblockPIN(application, const_cast<char*>("admin-12"), const_cast<char*>("user"), &retry),
              SAR_DEVICE_REMOVED);
    EXPECT_EQ(retry, 0u);
    SKF_CloseApplication(application);
}

// The road of a forgotten user PIN, through the library on a fresh key.
TEST_F(AccessTest, WrongPinsLockTheUserPinAndTheAdministratorUnblocksIt) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    // Both PINs get 3 tries, few enough to use up one by one below. Creating needs the
    // authentication made just before, and the handle returned is already open.
    HAPPLICATION application = Create("Wallet", "admin-pin", "user-pin", 3);
    ASSERT_NE(application, nullptr);
    ULONG retry = 99, maximum = 0, remaining = 0;
    BOOL isDefault = FALSE;

    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("guess-1"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 2u);
    // Asking for the counts costs no try, and the remaining 2 agrees with what the verification
    // reported. A wrong guess does not change the default state either.
    ASSERT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(maximum, 3u);
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(isDefault, TRUE);
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("guess-2"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("guess-3"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 0u);
    // Locked: even the right PIN is refused now.
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);

    // A wrong administrator PIN does not unblock, and costs an administrator try.
    EXPECT_EQ(SKF_UnblockPIN(application, const_cast<char*>("admin-bad"), const_cast<char*>("fresh-pin"), &retry),
              SAR_PIN_INCORRECT);
    // This is the administrator's count, 3 - 1 = 2. The user PIN is still locked at 0, so the
    // value returned must not be read as the user's.
    EXPECT_EQ(retry, 2u);
    ASSERT_EQ(SKF_UnblockPIN(application, const_cast<char*>("admin-pin"), const_cast<char*>("fresh-pin"), &retry),
              SAR_OK);
    EXPECT_EQ(retry, 3u);
    // The forgotten PIN is replaced, not revived, so it now counts as a wrong guess. The correct
    // PIN on the next line restores the count to 3.
    EXPECT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_PIN_INCORRECT);
    ASSERT_EQ(SKF_VerifyPIN(application, USER_TYPE, const_cast<char*>("fresh-pin"), &retry), SAR_OK);
    EXPECT_EQ(retry, 3u);
    ASSERT_EQ(SKF_GetPINInfo(application, USER_TYPE, &maximum, &remaining, &isDefault), SAR_OK);
    EXPECT_EQ(remaining, 3u);
    // The PIN now in force was set by the unblock, so it no longer counts as the default.
    EXPECT_EQ(isDefault, FALSE);
    SKF_CloseApplication(application);
    ExpectBalanced();
}

TEST_F(AccessTest, ClearingSendsTheOpcodeAloneAndTheKeyForgetsLogins) {
    PutApplication(0, "A");
    PutApplication(1, "B");
    // Opening the second application leaves slot 1 selected. The verification for the first works
    // all the same because it selects slot 0 again.
    HAPPLICATION a = Open("A");
    HAPPLICATION b = Open("B");
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(b, ADMIN_TYPE, const_cast<char*>("admin-pin"), &retry), SAR_OK);
    ASSERT_EQ(Authenticate(), SAR_OK);
    // Each application keeps its own login across selections.
    EXPECT_EQ(Key().applications[0].verifiedPin, vkey::PinType::User);
    EXPECT_EQ(Key().applications[1].verifiedPin, vkey::PinType::Admin);

    vbus::ClearLog();
    // The handle belongs to one application, but the command names none, and the key drops the
    // logins of both. Device authentication is a separate state and survives.
    ASSERT_EQ(TolvexSKF_ClearPINAuth(a), SAR_OK);
    ExpectFrame(SentFrames().at(0), {kOpClearPinAuth});
    EXPECT_EQ(Exchanges(), 1);  // no selection
    EXPECT_FALSE(Key().applications[0].verifiedPin.has_value());
    EXPECT_FALSE(Key().applications[1].verifiedPin.has_value());
    EXPECT_TRUE(Key().deviceAuthenticated);

    // Logs in again so that the second command has a PIN login to clear as well as the device
    // authentication.
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_OK);
    vbus::ClearLog();
    // Called through the other application's handle: the login of the first is dropped too, and so
    // is the device authentication, which marks the difference from clearing PINs.
    ASSERT_EQ(SKF_ClearSecureState(b), SAR_OK);
    ExpectFrame(SentFrames().at(0), {kOpClearSecureState});
    EXPECT_EQ(Exchanges(), 1);
    EXPECT_FALSE(Key().applications[0].verifiedPin.has_value());
    EXPECT_FALSE(Key().deviceAuthenticated);

    EXPECT_EQ(SKF_ClearSecureState(device_), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(TolvexSKF_ClearPINAuth(nullptr), SAR_INVALIDHANDLEERR);
    SKF_CloseApplication(a);
    SKF_CloseApplication(b);
}

// ---- personalization ----

class PersonalizationTest : public AccessTest {
protected:
    // Takes the six texts in frame order. The default word has four different bytes, so its byte
    // order can be read off the frame, and the block can be passed as null to test that check.
    ULONG Personalize(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5, const char* t6,
                      ULONG word = 0x11223344, BYTE byte = 0x5A, const BYTE* block = kBlock) {
        return TolvexSKF_PersonalizeDevice(device_, block, const_cast<char*>(t1), const_cast<char*>(t2),
                                           const_cast<char*>(t3), const_cast<char*>(t4), const_cast<char*>(t5),
                                           const_cast<char*>(t6), word, byte);
    }
    // Sixteen different bytes, so a shifted or reversed copy shows in a frame, and the run can be
    // searched for in a status record.
    static constexpr BYTE kBlock[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                        0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
};

TEST_F(PersonalizationTest, FrameLayout) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    vbus::ClearLog();
    ASSERT_EQ(Personalize("a", "bc", "d", "ef", "g", "h"), SAR_OK);
    auto frames = SentFrames();
    // One opcode, six lengths and the single byte make 8; the block brings it to 24 and the word
    // to 28. The word travels lowest byte first, so 0x11223344 becomes 44 33 22 11.
    ASSERT_EQ(frames.size(), 1u);
    // Request length 36: 28 bytes of fields, then the eight text bytes back to back.
    ExpectFrame(frames[0], Concat({{kOpPersonalize, 1, 2, 1, 2, 1, 1, 0x5A},
                                   Bytes(kBlock, kBlock + 16),
                                   {0x44, 0x33, 0x22, 0x11},
                                   Text("abcdefgh")}));
    const vkey::Personalization& record = vbus::KeyOf(id_).GetPersonalization();
    EXPECT_TRUE(record.personalized);
    // Index 3 is the fourth text. The texts have no separators, so the key can cut out "ef" only
    // if the lengths 1, 2 and 1 before it are right.
    EXPECT_EQ(record.texts[3], "ef");
    EXPECT_EQ(record.word, 0x11223344u);
}

TEST_F(PersonalizationTest, LongestTextsMakeA166ByteRequest) {
    // Texts 1, 2 and 4 may have 31 characters, texts 3, 5 and 6 only 15. That is 93 + 45 = 138
    // bytes of text, and 166 with the 28 before them.
    std::string t31(31, 'x'), t15(15, 'y');
    ASSERT_EQ(Personalize(t31.c_str(), t31.c_str(), t15.c_str(), t31.c_str(), t15.c_str(), t15.c_str()),
              kKeyNotAuthenticated);  // the key wants device authentication; the frame went out whole
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], Concat({{kOpPersonalize, 31, 31, 15, 31, 15, 15, 0x5A},
                                   Bytes(kBlock, kBlock + 16),
                                   {0x44, 0x33, 0x22, 0x11},
                                   Text(t31 + t31 + t15 + t31 + t15 + t15)}));
}

TEST_F(PersonalizationTest, ArgumentsAreCheckedBeforeAnyTraffic) {
    std::string t32(32, 'x'), t16(16, 'y');
    // One text per row is wrong. The six length rows are each one character over that text's own
    // limit, so a limit applied to the wrong text is caught.
    struct Row {
        const char* what;
        const char* texts[6];
    } rows[] = {
        {"text 1 of 32", {t32.c_str(), "b", "c", "d", "e", "f"}},
        {"text 2 of 32", {"a", t32.c_str(), "c", "d", "e", "f"}},
        {"text 3 of 16", {"a", "b", t16.c_str(), "d", "e", "f"}},
        {"text 4 of 32", {"a", "b", "c", t32.c_str(), "e", "f"}},
        {"text 5 of 16", {"a", "b", "c", "d", t16.c_str(), "f"}},
        {"text 6 of 16", {"a", "b", "c", "d", "e", t16.c_str()}},
        {"empty text 1", {"", "b", "c", "d", "e", "f"}},
        {"empty text 6", {"a", "b", "c", "d", "e", ""}},
        {"null text 4", {"a", "b", "c", nullptr, "e", "f"}},
    };
    for (const Row& row : rows) {
        const char* const* t = row.texts;
        EXPECT_EQ(Personalize(t[0], t[1], t[2], t[3], t[4], t[5]), SAR_INVALIDPARAMERR) << row.what;
    }
    // The word and the byte may be 0, so the null block is the only reason for this refusal.
    EXPECT_EQ(Personalize("a", "b", "c", "d", "e", "f", 0, 0, nullptr), SAR_INVALIDPARAMERR);
    FakeHandle notADevice{0x53414644, {}};
    EXPECT_EQ(TolvexSKF_PersonalizeDevice(&notADevice, kBlock, const_cast<char*>("a"), const_cast<char*>("b"),
                                          const_cast<char*>("c"), const_cast<char*>("d"), const_cast<char*>("e"),
                                          const_cast<char*>("f"), 0, 0),
              SAR_INVALIDHANDLEERR);
    PERSONALIZATIONSTATUS status;
    EXPECT_EQ(TolvexSKF_GetPersonalizationStatus(&notADevice, &status), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(TolvexSKF_GetPersonalizationStatus(device_, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(PersonalizationTest, StatusRecordMapping) {
    // Two zero status bytes, then the flag. It is 5 rather than 1 to show that any nonzero value
    // reaches the caller as 1.
    Bytes answer = {0, 0, 5};
    // Eighty different bytes, 0x80 to 0xCF, so that data shifted by even one place fails the
    // comparison.
    for (int i = 0; i < 80; ++i) answer.push_back(static_cast<uint8_t>(0x80 + i));
    // The word, lowest byte first, and the single byte end the answer at 3 + 80 + 4 + 1 = 88
    // bytes.
    answer.insert(answer.end(), {0x04, 0x03, 0x02, 0x01, 0x77});
    vbus::OverrideNextResponse(answer);
    PERSONALIZATIONSTATUS status;
    // The record is filled beforehand so that a byte the library does not write keeps 0xEE and can
    // be recognised.
    std::memset(&status, 0xEE, sizeof status);
    ASSERT_EQ(TolvexSKF_GetPersonalizationStatus(device_, &status), SAR_OK);
    ExpectFrame(SentFrames().at(0), {kOpPersonalizationStatus});
    EXPECT_EQ(vbus::Log().back().length, kBuild.reportLength);

    EXPECT_EQ(status.Personalized, 1u);
    EXPECT_EQ(Bytes(status.Data, status.Data + 80), Bytes(answer.begin() + 3, answer.begin() + 83));
    EXPECT_EQ(status.Word, 0x01020304u);
    EXPECT_EQ(status.Byte, 0x77);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&status);
    // The fields end at 4 + 80 + 4 + 1 = 89, and the record is 92 bytes long. The three bytes of
    // padding must be written as zeros, not left with old memory contents.
    EXPECT_EQ(Bytes(raw + 89, raw + 92), (Bytes{0, 0, 0}));

    // A failed read leaves the record as it was.
    std::memset(&status, 0xEE, sizeof status);
    Bytes refused = {0xE7, 0xFF};  // -25, in an answer of full length (macOS refuses short ones)
    refused.resize(answer.size());
    vbus::OverrideNextResponse(refused);
    EXPECT_EQ(TolvexSKF_GetPersonalizationStatus(device_, &status), SAR_NOTSUPPORTYETERR);
    // The status is judged before anything is copied, so a refused request must not clear or
    // partly fill the caller's record.
    EXPECT_EQ(status.Personalized, 0xEEEEEEEEu);
    EXPECT_EQ(status.Byte, 0xEE);
}

// Through the library on a fresh key: not personalized, then once and for all.
TEST_F(PersonalizationTest, KeyTakesThePersonalizationOnce) {
    PERSONALIZATIONSTATUS status;
    ASSERT_EQ(TolvexSKF_GetPersonalizationStatus(device_, &status), SAR_OK);
    EXPECT_EQ(status.Personalized, 0u);

    // This refused attempt must not use up the one personalization: the same texts are accepted
    // after the authentication.
    EXPECT_EQ(Personalize("Issuer", "Holder", "Dept", "Site", "Batch", "Serial"), kKeyNotAuthenticated);
    ASSERT_EQ(Authenticate(), SAR_OK);
    ASSERT_EQ(Personalize("Issuer", "Holder", "Dept", "Site", "Batch", "Serial", 2024, 7), SAR_OK);
    ASSERT_EQ(TolvexSKF_GetPersonalizationStatus(device_, &status), SAR_OK);
    EXPECT_EQ(status.Personalized, 1u);
    // The data begins with the first text, which is followed by a NUL and can therefore be read as
    // a C string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(status.Data)), "Issuer");
    EXPECT_EQ(status.Word, 2024u);
    EXPECT_EQ(status.Byte, 7);
    // The block is not handed back anywhere in the record.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&status);
    // std::search returns the end of the range when the sequence is absent, so equality means that
    // the block was not found at any offset, padding included.
    EXPECT_EQ(std::search(raw, raw + sizeof status, kBlock, kBlock + 16), raw + sizeof status);

    // The device is still authenticated, so this refusal comes from the record already being
    // written. A different first text makes no difference.
    EXPECT_EQ(Personalize("Other", "Holder", "Dept", "Site", "Batch", "Serial"), kKeyAlreadyExists);
    ExpectBalanced();
}

}  // namespace
