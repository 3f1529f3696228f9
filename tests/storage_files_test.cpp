// The file functions on the virtual bus: the selection before every argument
// test, the counted name in every frame, the 128-byte read and 192-byte write
// chunks, the name list in slot order, and the key enforcing the rights.
#include <libusb-1.0/libusb.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "access_support.h"
#include "bytes.h"

using namespace testsupport;

namespace {

using testbytes::Pattern;

// Each value is the first byte of a frame as SentFrames() returns it, since that helper strips the
// report bytes ahead of the opcode.
constexpr uint8_t kOpCreateFile = 201;
constexpr uint8_t kOpDeleteFile = 202;
constexpr uint8_t kOpReadFileSlot = 203;
constexpr uint8_t kOpGetFileInfo = 204;
constexpr uint8_t kOpReadFileChunk = 205;
constexpr uint8_t kOpWriteFileChunk = 206;

// Lowest byte first, as sizes, offsets and rights travel in the frames: 1024 is 0x400 and gives 00
// 04 00 00. The casts cut each shifted value to one byte, and the braced list would not compile
// without them.
Bytes Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The last argument is an end position, not a length: Slice(data, 100, 400) gives 300 bytes.
// Nothing is range-checked, so the caller keeps from <= to <= bytes.size().
Bytes Slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// An application "APP" in slot 0, opened; the log starts empty.
class FilesTest : public ApplicationTest {
protected:
    // The application has to sit in its slot before it can be opened by name. Its slot number is
    // the 0 that the tests expect after the opcode in each selection frame.
    void SetUp() override {
        ApplicationTest::SetUp();
        PutApplication(0, "APP");
        application_ = Open("APP");
    }
    // Closes only the fixture's own handle, before the base class takes down the rest. A test that
    // opens another application closes that one itself.
    void TearDown() override {
        SKF_CloseApplication(application_);
        ApplicationTest::TearDown();
    }

    // Returns a reference into the virtual key's state, so a test can plant or inspect files
    // without a frame in the log.
    vkey::Application& App() { return Key().applications[0]; }

    // A file as the key holds it, put straight into a slot.
    void PutFile(int slot, const std::string& name, const Bytes& data, uint32_t readRights = SECURE_ANYONE_ACCOUNT,
                 uint32_t writeRights = SECURE_ANYONE_ACCOUNT) {
        // Replaces the whole slot and bypasses the library, so no login, name check or size check
        // applies; that is how a 32-character name can get in. The size of data becomes the file
        // size, and the default rights let tests read and write without a PIN.
        App().files[slot] = vkey::FileSlot{true, name, readRights, writeRights, data};
    }

    // Drops the retry counter, for tests that only need the login. The login goes through the
    // library, so tests that look at frames clear the log afterwards.
    ULONG Verify(ULONG type, const char* pin) {
        ULONG retry = 0;
        return SKF_VerifyPIN(application_, type, const_cast<char*>(pin), &retry);
    }

    HAPPLICATION application_ = nullptr;
};

// Each function with one argument set that is valid but for the name.
struct NamedCall {
    const char* function;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    ULONG (*call)(HAPPLICATION, char* name);
};

// Scratch arguments shared by all table entries. A read that succeeds may lower gLength from 64 to
// the 8 bytes it asked for, which still leaves room for the next 8-byte read.
BYTE gBuffer[64];
ULONG gLength = sizeof gBuffer;
FILEATTRIBUTE gInfo;

const NamedCall kNamedCalls[] = {
    {"SKF_CreateFile", [](HAPPLICATION a, char* n) { return SKF_CreateFile(a, n, 16, 0xFF, 0xFF); }},
    {"SKF_DeleteFile", [](HAPPLICATION a, char* n) { return SKF_DeleteFile(a, n); }},
    {"SKF_GetFileInfo", [](HAPPLICATION a, char* n) { return SKF_GetFileInfo(a, n, &gInfo); }},
    {"SKF_ReadFile", [](HAPPLICATION a, char* n) { return SKF_ReadFile(a, n, 0, 8, gBuffer, &gLength); }},
    {"SKF_WriteFile", [](HAPPLICATION a, char* n) { return SKF_WriteFile(a, n, 0, gBuffer, 8); }},
};

TEST_F(FilesTest, NameBoundsAreTestedAfterTheSelection) {
    std::string name31(31, 'f'), name32(32, 'f');
    // 31 characters is the longest name that leaves room for a NUL in the 32-byte field. The
    // delete entry in the table can remove this file, so later entries may name a missing one;
    // that does no harm, as the results of the calls with the good name are not checked, only
    // their frames.
    PutFile(0, name31, Bytes(16, 0));
    ASSERT_EQ(Verify(USER_TYPE, "user-pin"), SAR_OK);
    for (const NamedCall& named : kNamedCalls) {
        // The cast gives the null the same type as the other two elements; a bare nullptr would
        // leave the loop's list without a common type.
        for (const char* bad : {name32.c_str(), "", static_cast<const char*>(nullptr)}) {
            vbus::ClearLog();
            EXPECT_EQ(named.call(application_, const_cast<char*>(bad)), SAR_INVALIDPARAMERR) << named.function;
            // A single entry shows that the selection of slot 0 went out and that the bad name
            // stopped the call before its own command.
            EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpSelectApplication, 0}})) << named.function;
        }
        vbus::ClearLog();
        // A device handle is no application handle, and that is found before the selection, hence
        // no exchange at all.
        EXPECT_EQ(named.call(device_, name31.data()), SAR_INVALIDHANDLEERR) << named.function;
        EXPECT_EQ(Exchanges(), 0) << named.function;
        // 31 bytes go out counted, right after the opcode.
        named.call(application_, name31.data());
        auto frames = SentFrames();
        ASSERT_GE(frames.size(), 2u) << named.function;
        // 33 bytes are the opcode, the count and 31 name characters. The opcode is taken from the
        // frame itself, so this line checks the count and the name only.
        EXPECT_EQ(Prefix(frames[1], 33), Concat({{frames[1][0], 31}, Text(name31)})) << named.function;
    }
}

TEST_F(FilesTest, CreateFileFrameAndSizeBounds) {
    ASSERT_EQ(Verify(USER_TYPE, "user-pin"), SAR_OK);
    vbus::ClearLog();
    // With n = 4 the command is 18 bytes: opcode, count, four name bytes, then size, read rights
    // and write rights at four bytes each. Different rights for reading and writing make a swap of
    // the two visible.
    ASSERT_EQ(SKF_CreateFile(application_, const_cast<char*>("cert"), 1024, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
              SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    ExpectFrame(frames[0], {kOpSelectApplication, 0});
    // Request length n + 14.
    ExpectFrame(frames[1], Concat({{kOpCreateFile, 4}, Text("cert"), Le32(1024), Le32(0x10), Le32(0x01)}));
    // The application has no files yet, so the new one lands in slot 0, at its full size from the
    // start.
    const vkey::FileSlot& file = App().files[0];
    EXPECT_EQ(file.name, "cert");
    EXPECT_EQ(file.data.size(), 1024u);
    EXPECT_EQ(file.readRights, 0x10u);
    EXPECT_EQ(file.writeRights, 0x01u);

    // Zero and 1025 lie just outside the range 1 to 1024. The largest value would slip under an
    // upper bound if it were compared as a signed number, where it is -1.
    for (ULONG size : {0u, 1025u, 0xFFFFFFFFu}) {
        vbus::ClearLog();
        EXPECT_EQ(SKF_CreateFile(application_, const_cast<char*>("other"), size, 0xFF, 0xFF), SAR_INVALIDPARAMERR)
            << size;
        EXPECT_EQ(Exchanges(), 1) << size;  // the selection only
    }
    EXPECT_EQ(SKF_CreateFile(application_, const_cast<char*>("one"), 1, 0xFF, 0xFF), SAR_OK);
    // The size differs from the first "cert", so the name alone makes it a duplicate. The key's
    // own status comes back to the caller unmapped.
    EXPECT_EQ(SKF_CreateFile(application_, const_cast<char*>("cert"), 8, 0xFF, 0xFF), kKeyAlreadyExists);
}

TEST_F(FilesTest, ReadOf300BytesIsThreeChunks) {
    Bytes data = Pattern(512);
    PutFile(2, "data", data);
    Bytes buffer(300, 0xEE);
    ULONG length = 300;
    ASSERT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 100, 300, buffer.data(), &length), SAR_OK);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(buffer, Slice(data, 100, 400));
    auto frames = SentFrames();
    // One selection and three reads: 300 = 128 + 128 + 44, at offsets 100, 100 + 128 = 228 and 228
    // + 128 = 356.
    ASSERT_EQ(frames.size(), 4u);
    ExpectFrame(frames[0], {kOpSelectApplication, 0});
    // Request length n + 7 each: name, offset, chunk length.
    ExpectFrame(frames[1], Concat({{kOpReadFileChunk, 4}, Text("data"), Le32(100), {128}}));
    ExpectFrame(frames[2], Concat({{kOpReadFileChunk, 4}, Text("data"), Le32(228), {128}}));
    ExpectFrame(frames[3], Concat({{kOpReadFileChunk, 4}, Text("data"), Le32(356), {44}}));
    // The application is still open here, so this holds only if the calls gave back their libusb
    // handles before they returned.
    ExpectBalanced();
}

TEST_F(FilesTest, WriteOf400BytesIsThreeChunks) {
    PutFile(0, "data", Bytes(1024, 0));
    Bytes data = Pattern(400);
    ASSERT_EQ(SKF_WriteFile(application_, const_cast<char*>("data"), 10, data.data(), 400), SAR_OK);
    auto frames = SentFrames();
    // One selection and three writes: 400 = 192 + 192 + 16, at offsets 10, 202 and 394. A full
    // chunk for the four-letter name is 1 + 1 + 4 + 4 + 1 + 192 = 203 bytes.
    ASSERT_EQ(frames.size(), 4u);
    // The first chunk's request length is n + 199: name, offset, length, 192 data bytes.
    ExpectFrame(frames[1], Concat({{kOpWriteFileChunk, 4}, Text("data"), Le32(10), {192}, Slice(data, 0, 192)}));
    ExpectFrame(frames[2], Concat({{kOpWriteFileChunk, 4}, Text("data"), Le32(202), {192}, Slice(data, 192, 384)}));
    ExpectFrame(frames[3], Concat({{kOpWriteFileChunk, 4}, Text("data"), Le32(394), {16}, Slice(data, 384, 400)}));
    EXPECT_EQ(Slice(App().files[0].data, 10, 410), data);
    // Positions 9 and 410 are the neighbours of the written range 10 to 409 and must keep their
    // zeros.
    EXPECT_EQ(App().files[0].data[9], 0);
    EXPECT_EQ(App().files[0].data[410], 0);
}

TEST_F(FilesTest, ReadFileBufferRules) {
    PutFile(0, "data", Pattern(200));
    // An arbitrary start value, so that the 0 expected below can only come from the call.
    ULONG length = 77;
    // Nothing to read: no buffer needed, nothing sent after the selection.
    ASSERT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 0, 0, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Exchanges(), 1);

    // A null buffer is no size query here.
    vbus::ClearLog();
    length = 10;
    EXPECT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 0, 10, nullptr, &length), SAR_INVALIDPARAMERR);
    BYTE buffer[100];
    EXPECT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 0, 10, buffer, nullptr), SAR_INVALIDPARAMERR);

    // Too small: the size it needs, and no read command.
    std::memset(buffer, 0xEE, sizeof buffer);
    length = 99;
    EXPECT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 0, 100, buffer, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(buffer[0], 0xEE);
    // Three refused calls since the log was cleared, each with its selection and nothing more: the
    // buffer checks come after the selection but before the first read command.
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>(3, Bytes{kOpSelectApplication})));
}

TEST_F(FilesTest, FailureInALaterChunk) {
    Bytes data = Pattern(300);
    PutFile(0, "data", data);
    Bytes buffer(300, 0xEE);
    ULONG length = 300;
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 2);  // selection, first chunk, then this
    EXPECT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 0, 300, buffer.data(), &length), SAR_FAIL);
    EXPECT_EQ(length, 300u);  // unchanged
    // Each chunk reaches the caller's buffer as it arrives, while the length is stored only once
    // the whole read has succeeded. After an error the buffer may therefore be partly filled and
    // the length says nothing about how far it got.
    EXPECT_EQ(Slice(buffer, 0, 128), Slice(data, 0, 128));
    EXPECT_EQ(buffer[128], 0xEE);
    EXPECT_EQ(Exchanges(), 3);  // no third chunk

    // Beyond the end: the key refuses the chunk that crosses it; earlier ones are read.
    vbus::ClearLog();
    length = 300;
    // The file has 300 bytes. The first chunk covers 100 to 227; the second asks for 122 bytes
    // from 228, would end at 350 and is refused. The range check is the key's, so the failing
    // chunk still counts as an exchange.
    EXPECT_EQ(SKF_ReadFile(application_, const_cast<char*>("data"), 100, 250, buffer.data(), &length), kKeyOutOfRange);
    EXPECT_EQ(Exchanges(), 3);

    // A write stops at the first refused chunk; what went before stays written.
    Bytes update(400, 0x5A);
    vbus::ClearLog();
    // The chunk at 0 fits, the one at 192 would end at 384 and is refused, and the last 16 bytes
    // are not sent.
    EXPECT_EQ(SKF_WriteFile(application_, const_cast<char*>("data"), 0, update.data(), 400), kKeyOutOfRange);
    EXPECT_EQ(Exchanges(), 3);
    EXPECT_EQ(App().files[0].data[191], 0x5A);
    // The refused chunk changes nothing, not even bytes 192 to 299 that would have fitted.
    EXPECT_EQ(App().files[0].data[192], data[192]);
}

TEST_F(FilesTest, WriteFileOfNothingSendsOnlyTheSelection) {
    PutFile(0, "data", Bytes(8, 0));
    EXPECT_EQ(SKF_WriteFile(application_, const_cast<char*>("data"), 0, nullptr, 0), SAR_OK);
    // A null pointer is accepted only with length 0. The log is not cleared between the two calls,
    // hence two selections below.
    EXPECT_EQ(SKF_WriteFile(application_, const_cast<char*>("data"), 0, nullptr, 1), SAR_INVALIDPARAMERR);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>(2, Bytes{kOpSelectApplication})));
}

TEST_F(FilesTest, EnumFilesListsOccupiedSlotsInOrder) {
    char list[64];
    std::memset(list, 'x', sizeof list);
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(application_, list, &size), SAR_OK);
    // An empty list is one byte long, the closing NUL.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list[0], '\0');
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 9u);
    for (uint8_t slot = 0; slot < 8; ++slot) ExpectFrame(frames[1 + slot], {kOpReadFileSlot, slot});

    // Filled in the order 5, 1, so the expected list shows that the slot number decides the order,
    // not the time of creation.
    PutFile(5, "a", Bytes(4, 0));
    PutFile(1, "bc", Bytes(4, 0));
    vbus::ClearLog();
    size = 0;
    ASSERT_EQ(SKF_EnumFiles(application_, nullptr, &size), SAR_OK);
    // "bc" and its NUL are 3 bytes, "a" and its NUL are 2, and the closing NUL makes 6.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(Exchanges(), 9);  // all 8 slots, also for the size alone
    // One byte short: the call reports the needed size and leaves the list untouched.
    size = 5;
    std::memset(list, 'x', sizeof list);
    EXPECT_EQ(SKF_EnumFiles(application_, list, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(list[0], 'x');
    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(application_, list, &size), SAR_OK);
    // The explicit length 6 keeps the embedded NULs; without it the expected string would end
    // after "bc".
    EXPECT_EQ(std::string(list, size), std::string("bc\0a\0\0", 6));

    vbus::ClearLog();
    EXPECT_EQ(SKF_EnumFiles(application_, list, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(FramePrefixes(1), (std::vector<Bytes>{{kOpSelectApplication}}));
}

TEST_F(FilesTest, EnumFilesFailsWholeOnAnUnterminatedName) {
    PutFile(1, "ok", Bytes(4, 0));
    PutFile(6, std::string(32, 'L'), Bytes(4, 0));  // fills the 32-byte field without a NUL
    // The marker must survive although slot 1 holds a good name: one bad slot fails the call, and
    // no partial size is stored.
    ULONG size = 55;
    EXPECT_EQ(SKF_EnumFiles(application_, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(size, 55u);

    App().files[6].used = false;
    // Four answers pass, those for the selection and slots 0 to 2, and the one for slot 3 fails.
    // The name in slot 1 has been read by then, yet the size stays as it was.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 4);
    EXPECT_EQ(SKF_EnumFiles(application_, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(size, 55u);
}

TEST_F(FilesTest, GetFileInfoCopiesTheKeysRecord) {
    PutFile(3, "info", Bytes(300, 0), SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT);
    FILEATTRIBUTE info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(SKF_GetFileInfo(application_, const_cast<char*>("info"), &info), SAR_OK);
    ExpectFrame(SentFrames().at(1), Concat({{kOpGetFileInfo, 4}, Text("info")}));
    // All 32 name bytes as the key sent them, not just up to the NUL.
    EXPECT_EQ(std::string(info.FileName, 32), std::string("info") + std::string(28, '\0'));
    EXPECT_EQ(info.FileSize, 300u);
    EXPECT_EQ(info.ReadRights, 0x10u);
    EXPECT_EQ(info.WriteRights, 0x01u);

    // Refilled so that a failed lookup can be seen to leave the record alone.
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(SKF_GetFileInfo(application_, const_cast<char*>("none"), &info), kKeyNotFound);
    EXPECT_EQ(static_cast<uint8_t>(info.FileName[0]), 0xEE);
    EXPECT_EQ(info.FileSize, 0xEEEEEEEEu);
    EXPECT_EQ(SKF_GetFileInfo(application_, const_cast<char*>("info"), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(FilesTest, DeleteFileFrame) {
    PutFile(4, "gone", Bytes(4, 0));
    ASSERT_EQ(SKF_DeleteFile(application_, const_cast<char*>("gone")), SAR_OK);
    ExpectFrame(SentFrames().at(1), Concat({{kOpDeleteFile, 4}, Text("gone")}));  // request length n + 2
    EXPECT_FALSE(App().files[4].used);
    // The name is gone for the key as soon as the slot is no longer in use.
    EXPECT_EQ(SKF_DeleteFile(application_, const_cast<char*>("gone")), kKeyNotFound);
}

// Through the library on a fresh key: a new application, its PINs, a file with
// rights, 1024 bytes there and back.
TEST_F(FilesTest, WholeFileRoundTripWithRightsEnforced) {
    ASSERT_EQ(Authenticate(), SAR_OK);
    HAPPLICATION wallet = Create("Wallet", "admin-pin", "user-pin");
    ASSERT_NE(wallet, nullptr);
    ULONG retry = 0;
    // Creating a file needs a login.
    EXPECT_EQ(SKF_CreateFile(wallet, const_cast<char*>("blob"), 1024, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
              SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_VerifyPIN(wallet, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(wallet, const_cast<char*>("blob"), 1024, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
              SAR_OK);

    Bytes data(1024);
    ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(data.size())), 1);
    // The user may read but not write it.
    EXPECT_EQ(SKF_WriteFile(wallet, const_cast<char*>("blob"), 0, data.data(), 1024), SAR_USER_NOT_LOGGED_IN);
    // The admin login takes the place of the user's: the write now passes, and the read below is
    // refused until the user PIN is verified again.
    ASSERT_EQ(SKF_VerifyPIN(wallet, ADMIN_TYPE, const_cast<char*>("admin-pin"), &retry), SAR_OK);
    vbus::ClearLog();
    ASSERT_EQ(SKF_WriteFile(wallet, const_cast<char*>("blob"), 0, data.data(), 1024), SAR_OK);
    EXPECT_EQ(Exchanges(), 1 + 6);  // selection, 192 x 5 + 64

    Bytes back(1024, 0);
    ULONG length = 1024;
    EXPECT_EQ(SKF_ReadFile(wallet, const_cast<char*>("blob"), 0, 1024, back.data(), &length), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_VerifyPIN(wallet, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_OK);
    vbus::ClearLog();
    ASSERT_EQ(SKF_ReadFile(wallet, const_cast<char*>("blob"), 0, 1024, back.data(), &length), SAR_OK);
    EXPECT_EQ(Exchanges(), 1 + 8);  // selection, 128 x 8
    EXPECT_EQ(length, 1024u);
    EXPECT_EQ(back, data);

    // After the logins are cleared the key refuses again.
    ASSERT_EQ(SKF_ClearSecureState(wallet), SAR_OK);
    EXPECT_EQ(SKF_ReadFile(wallet, const_cast<char*>("blob"), 0, 16, back.data(), &length), SAR_USER_NOT_LOGGED_IN);
    SKF_CloseApplication(wallet);
    ExpectBalanced();
}

// The key keeps one login per application, and every call selects its own, so
// two handles work in turn.
TEST_F(FilesTest, TwoApplicationHandlesWorkInTurn) {
    PutApplication(1, "SECOND", "admin-2", "user-2");
    HAPPLICATION second = Open("SECOND");
    // Both applications hold a file of the same name and size, so only the selection before each
    // read decides which content comes back.
    Key().applications[1].files[0] = vkey::FileSlot{true, "f", SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT, Text("two")};
    PutFile(0, "f", Text("one"), SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(application_, USER_TYPE, const_cast<char*>("user-pin"), &retry), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(second, USER_TYPE, const_cast<char*>("user-2"), &retry), SAR_OK);

    vbus::ClearLog();
    // Going back to the first handle shows that its login survived the selection of the other
    // application; no PIN is verified inside the loop.
    for (HAPPLICATION handle : {application_, second, application_}) {
        BYTE buffer[3];
        ULONG length = sizeof buffer;
        ASSERT_EQ(SKF_ReadFile(handle, const_cast<char*>("f"), 0, 3, buffer, &length), SAR_OK);
        EXPECT_EQ(Bytes(buffer, buffer + 3), Text(handle == second ? "two" : "one"));
    }
    // The 1 after each read opcode is the length of the name "f", while the byte after each
    // selection is the application's slot.
    EXPECT_EQ(FramePrefixes(2), (std::vector<Bytes>{{kOpSelectApplication, 0},
                                                    {kOpReadFileChunk, 1},
                                                    {kOpSelectApplication, 1},
                                                    {kOpReadFileChunk, 1},
                                                    {kOpSelectApplication, 0},
                                                    {kOpReadFileChunk, 1}}));
    SKF_CloseApplication(second);
}

}  // namespace
