// Handles, status mapping, name lists and the device-level SKF functions on
// the virtual bus.
#include <libusb-1.0/libusb.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Checks the device-level SKF calls from both ends: what the caller gets back and what was sent to
// the key. A test plugs in or connects a key, prepares an answer, a fault or an unplugging through
// vbus, makes the call, then compares the return code, the output arguments and the logged frames.
// Opcodes, length bounds and the presence of a chip-ID read come from kBuild, so one set of
// assertions serves differing builds. The bus and its log are shared state, so an override or
// fault is set just before the exchange meant to meet it.
class CoreTest : public BusTest {};

// A stand-in for a handle of another kind: only its tag is ever read.
struct FakeHandle {
    uint32_t tag;
    uint8_t rest[64];
};
constexpr uint32_t kApplicationTag = 0x53414644;
constexpr uint32_t kContainerTag = 0x53434644;

// Every row of the status table, driven through SKF_Transmit, which returns
// the mapped code of whatever the key answered.
TEST_F(CoreTest, DeviceStatusesMapToSkfCodes) {
    DEVHANDLE device = ConnectNewKey();
    struct Row {
        // The status as a signed number; the key sends it as 16 bits.
        int status;
        ULONG code;
    } rows[] = {
        {0, SAR_OK},
        {1, SAR_FAIL},
        {32767, SAR_FAIL},
        {-24, SAR_PIN_INCORRECT},
        {-25, SAR_NOTSUPPORTYETERR},
        {-51, SAR_DEVICE_REMOVED},
        {-67, SAR_INDATALENERR},
        {-92, SAR_DEVICE_REMOVED},
        {-93, SAR_FAIL},
        {-94, SAR_FAIL},
        {-50, SAR_FAIL},
        {-97, SAR_PIN_LOCKED},
        {-98, SAR_PIN_INCORRECT},
        {-99, SAR_USER_NOT_LOGGED_IN},
        {-109, SAR_FAIL},
        {-110, 0x0A00D110},
        {-111, 0x0A00D111},
        {-112, 0x0A00D112},
        {-113, 0x0A00D113},
        {-114, 0x0A00D114},
        {-115, 0x0A00D115},
        {-116, 0x0A00D116},
        {-117, SAR_FAIL},
        {-911, SAR_INVALIDPARAMERR},
        {-912, SAR_INDATALENERR},
        {-913, SAR_INVALIDPARAMERR},
        {-914, SAR_MEMORYERR},
        {-915, SAR_FAIL},
        {-1, SAR_FAIL},
        {-32768, SAR_FAIL},
    };
    for (const Row& row : rows) {
        // The status travels as two's complement, low byte first: -24 becomes 0xFFE8 and is sent
        // as E8 FF, -32768 becomes 0x8000 and is sent as 00 80.
        uint16_t raw = static_cast<uint16_t>(static_cast<int16_t>(row.status));
        vbus::OverrideNextResponse({static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)});
        // The override replaces whatever the key would answer to this command, so the row's status
        // alone decides the code.
        BYTE command[1] = {0xF0};
        BYTE response[2];
        // Two bytes are the shortest answer accepted, just enough for the status.
        ULONG length = 2;
        EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), row.code) << row.status;
    }
    SKF_DisConnectDev(device);
}

// Failures of the transfer itself get negative statuses too, given at the line ends, and go
// through the same mapping as the key's own.
TEST_F(CoreTest, TransportErrorsMapToSkfCodes) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    BYTE command[1] = {174};
    BYTE response[3];
    ULONG length = 3;
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO);
    EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), SAR_FAIL);  // -93
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO);
    EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), SAR_FAIL);  // -94
    // One byte cannot hold the two-byte status, so the call is refused for its length.
    length = 1;
    EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), SAR_INDATALENERR);  // -67
    vbus::Unplug(id);
    // Back to a valid length, so that the missing key is what gets reported and not the length.
    length = 3;
    EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), SAR_DEVICE_REMOVED);  // -92
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, EnumDevNameListAndSizeProtocol) {
    // With no key the list is a lone NUL, so a one-byte buffer is enough; the 'x' fill shows that
    // nothing is written behind it.
    ULONG size = 1;
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(SKF_EnumDev(TRUE, buffer, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    int a = vbus::PlugKey();
    // A device with another product ID, plugged between the two keys: it must neither appear in
    // the list nor end it early.
    vbus::PlugDevice(0x3689, 0x2021);
    int b = vbus::PlugKey(0x2020);
    // Each name carries its own NUL and one more closes the list, so the size is both name lengths
    // plus 3.
    std::string expected = KeyName(a) + '\0' + KeyName(b, 0x2020) + '\0' + '\0';

    size = 0;
    ASSERT_EQ(SKF_EnumDev(FALSE, nullptr, &size), SAR_OK);  // the present flag is not read
    EXPECT_EQ(size, expected.size());

    std::memset(buffer, 'x', sizeof buffer);
    // One byte short: the caller learns the needed size and the buffer stays untouched, with no
    // partial list in it.
    size = static_cast<ULONG>(expected.size()) - 1;
    EXPECT_EQ(SKF_EnumDev(TRUE, buffer, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(buffer[0], 'x');

    size = sizeof buffer;
    ASSERT_EQ(SKF_EnumDev(TRUE, buffer, &size), SAR_OK);
    EXPECT_EQ(size, expected.size());
    // Built with an explicit size, so the comparison runs past the NULs inside the list.
    EXPECT_EQ(std::string(buffer, size), expected);

    EXPECT_EQ(SKF_EnumDev(TRUE, buffer, nullptr), SAR_INVALIDPARAMERR);
    ExpectBalanced();
}

// Pins the cost of listing. The library tries index 0, 1 and so on until one finds no key, and
// fetches the bus's device list anew for each try: with two keys, indexes 0, 1 and the failing 2
// make three fetches.
TEST_F(CoreTest, EnumDevEnumeratesOncePerIndexTried) {
    vbus::PlugKey();
    vbus::PlugKey();
    vbus::ResetCounters();
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(vbus::GetCounters().getDeviceList, 3);  // k + 1 for k keys
}

TEST_F(CoreTest, ConnectProbesWithGetIdAndKeepsTheName) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    DEVHANDLE device = reinterpret_cast<DEVHANDLE>(0x1);
    ASSERT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
    ASSERT_NE(device, nullptr);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 2);  // the identity probe, nothing else
    EXPECT_EQ(vbus::Log()[0].length, kBuild.idReportLength);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);

    char empty[1] = {0};
    EXPECT_EQ(SKF_ConnectDev(empty, &device), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ConnectDev(nullptr, &device), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ConnectDev(name.data(), nullptr), SAR_INVALIDPARAMERR);

    vbus::Unplug(id);
    // A non-null value beforehand shows that a failed connect sets the handle to null itself, so a
    // caller is not left with a stale one.
    device = reinterpret_cast<DEVHANDLE>(0x1);
    EXPECT_EQ(SKF_ConnectDev(name.data(), &device), SAR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr);

    // An overlong name is treated as a key that is not there, not as a bad parameter.
    std::string tooLong(400, 'n');
    EXPECT_EQ(SKF_ConnectDev(tooLong.data(), &device), SAR_DEVICE_REMOVED);
    ExpectBalanced();
}

TEST_F(CoreTest, HandleTestsRejectOtherKinds) {
    // These objects live on the stack, so a call that took one for a device handle and freed it
    // would corrupt memory; the tag is checked again afterwards for that reason.
    FakeHandle application{kApplicationTag, {}};
    FakeHandle container{kContainerTag, {}};
    DEVINFO info;
    EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DisConnectDev(&application), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(application.tag, kApplicationTag);  // not freed, not touched
    EXPECT_EQ(SKF_GetDevInfo(&container, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_LockDev(&application, 0), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_SetLabel(&application, const_cast<char*>("x")), SAR_INVALIDHANDLEERR);
    ULONG length = 33;
    char serial[33];
    EXPECT_EQ(TolvexSKF_GetDevSerialNumber(&container, serial, &length), SAR_INVALIDHANDLEERR);
    // The handle is tested before anything is sent, so a wrong one costs no exchange.
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(CoreTest, GetDevStateReportsPresenceOnly) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    // 7 is neither of the two possible results, so the check below proves that the call wrote the
    // state.
    ULONG state = 7;
    ASSERT_EQ(SKF_GetDevState(name.data(), &state), SAR_OK);
    EXPECT_EQ(state, 1u);
    vbus::Unplug(id);
    // A missing key is a valid answer here: the call succeeds and reports 0.
    ASSERT_EQ(SKF_GetDevState(name.data(), &state), SAR_OK);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GetDevState(name.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(CoreTest, DevInfoLayoutAndSerialNumber) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    std::array<uint8_t, 16> chip;
    for (int i = 0; i < 16; ++i) chip[i] = static_cast<uint8_t>(0xA0 + i);
    vbus::KeyOf(id).SetChipId(chip);

    // The record is read by byte offset and not through DEVINFO's members, which pins the layout
    // callers rely on. The 0xEE fill exposes a field the library forgot to set.
    unsigned char raw[sizeof(DEVINFO)];
    std::memset(raw, 0xEE, sizeof raw);
    // Without a chip-ID read the record gets its fixed values and no serial number.
    ASSERT_EQ(SKF_GetDevInfo(device, reinterpret_cast<DEVINFO*>(raw)),
              kBuild.readsChipId ? SAR_OK : SAR_NOTSUPPORTYETERR);
    // Takes the full width of a field, padding included, so leftover bytes after a short text make
    // the comparison fail.
    auto text = [&](size_t offset, size_t width) { return std::string(reinterpret_cast<char*>(raw) + offset, width); };
    auto u32 = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, raw + offset, 4);
        return v;
    };
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(text(2, 64), std::string("Tolvex") + std::string(58, '\0'));
    EXPECT_EQ(text(66, 64), std::string("Tolvex") + std::string(58, '\0'));
    EXPECT_EQ(text(130, 32), std::string("Tolvex SKF Device") + std::string(15, '\0'));
    // Sixteen chip-ID bytes give 32 hex digits, which fill the field completely: there is no room
    // for a closing NUL, so readers must go by the width.
    EXPECT_EQ(text(162, 32), kBuild.readsChipId ? "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF" : std::string(32, '\0'));
    for (size_t offset : {194u, 195u, 196u, 197u, 198u, 199u}) EXPECT_EQ(raw[offset], 0) << offset;
    for (size_t offset : {200u, 204u, 208u, 212u, 216u, 220u}) EXPECT_EQ(u32(offset), 0u) << offset;
    EXPECT_EQ(u32(224), 128u);
    EXPECT_EQ(u32(228), 255u);
    for (size_t offset = 232; offset < 296; ++offset) EXPECT_EQ(raw[offset], 0) << offset;

    // One exchange, the chip-ID read (none without it).
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), kBuild.readsChipId ? 1u : 0u);
    if (kBuild.readsChipId) {
        EXPECT_EQ(frames[0][0], 83);
        // A malformed chip-ID answer leaves the fixed values and a zero serial.
        vbus::OverrideNextResponse({16});
        // raw still holds the serial number from the successful read, so zeros here mean that the
        // failed call cleared it.
        ASSERT_EQ(SKF_GetDevInfo(device, reinterpret_cast<DEVINFO*>(raw)), SAR_FAIL);
        EXPECT_EQ(text(162, 32), std::string(32, '\0'));
        EXPECT_EQ(u32(228), 255u);
    }
    EXPECT_EQ(SKF_GetDevInfo(device, nullptr), SAR_INVALIDPARAMERR);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, SerialNumberBufferSizes) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    vbus::KeyOf(id).SetChipId({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    char serial[40];
    ULONG length = 0;
    // A null buffer asks for the size: 32 hex digits and the NUL make 33.
    ASSERT_EQ(TolvexSKF_GetDevSerialNumber(device, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 33u);
    // Room for the digits but not for the NUL counts as too small.
    length = 32;
    std::memset(serial, 'x', sizeof serial);
    EXPECT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(serial[0], 'x');
    EXPECT_EQ(Exchanges(), 0);  // sizes are answered without the key
    EXPECT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, nullptr), SAR_INVALIDPARAMERR);

    length = 33;
    if (kBuild.readsChipId) {
        ASSERT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &length), SAR_OK);
        EXPECT_EQ(length, 33u);
        EXPECT_EQ(std::string(serial, 33), std::string("000102030405060708090A0B0C0D0E0F") + '\0');
        EXPECT_EQ(serial[33], 'x');
    } else {
        // No chip-ID read: an empty string, the length as it was, nothing sent.
        EXPECT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &length), SAR_NOTSUPPORTYETERR);
        EXPECT_EQ(serial[0], '\0');
        EXPECT_EQ(serial[1], 'x');
        EXPECT_EQ(length, 33u);
        EXPECT_EQ(Exchanges(), 0);
    }

    vbus::Unplug(id);
    // More room than needed, and a value the call would change on success: a failure must empty
    // the string and leave the length at 40.
    length = 40;
    EXPECT_EQ(TolvexSKF_GetDevSerialNumber(device, serial, &length),
              kBuild.readsChipId ? SAR_DEVICE_REMOVED : SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(serial[0], '\0');
    EXPECT_EQ(length, 40u);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, IdVersion) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    vbus::KeyOf(id).SetIdVersion(9);
    ULONG version = 0;
    ASSERT_EQ(TolvexSKF_GetIDVersion(device, &version), SAR_OK);
    EXPECT_EQ(version, 9u);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], kBuild.idVersionOpcode);
    EXPECT_EQ(TolvexSKF_GetIDVersion(device, nullptr), SAR_INVALIDPARAMERR);
    vbus::Unplug(id);
    // A non-zero start shows that a failed call sets the version to 0.
    version = 5;
    EXPECT_EQ(TolvexSKF_GetIDVersion(device, &version), SAR_DEVICE_REMOVED);
    EXPECT_EQ(version, 0u);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, LabelFrameAndBound) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    // 31 characters is the longest label accepted; 32 is refused further down without an exchange.
    std::string label(31, 'L');
    ASSERT_EQ(SKF_SetLabel(device, label.data()), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    // The frame is the opcode, the label's length and its characters without a NUL: 2 + 31 = 33
    // bytes.
    std::vector<uint8_t> expected = {192, 31};
    expected.insert(expected.end(), label.begin(), label.end());
    EXPECT_EQ(Prefix(frames[0], 33), expected);
    EXPECT_EQ(frames[0][33], 0);  // request length 33: nothing after the label
    EXPECT_EQ(vbus::Log()[0].length, kBuild.reportLength);
    EXPECT_EQ(vbus::KeyOf(id).Label(), label);

    char empty[1] = {0};
    EXPECT_EQ(SKF_SetLabel(device, empty), SAR_OK);

    // The earlier labels were really sent; clearing the log lets the count below cover the refused
    // calls only.
    vbus::ClearLog();
    std::string tooLong(32, 'L');
    EXPECT_EQ(SKF_SetLabel(device, tooLong.data()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetLabel(device, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, WaitReturnsAtOnceWhenAKeyIsPresent) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    ULONG length = 0, event = 0;
    // Asking for the size reports no event, even though a key is present. The size is the name,
    // its NUL and the NUL that ends the list.
    ASSERT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), SAR_OK);
    EXPECT_EQ(length, name.size() + 2);
    EXPECT_EQ(event, 0u);

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    length = static_cast<ULONG>(name.size()) + 1;
    EXPECT_EQ(SKF_WaitForDevEvent(buffer, &length, &event), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, name.size() + 2);
    EXPECT_EQ(event, 0u);

    length = sizeof buffer;
    // Presence alone counts as the event: a key that is already there is reported at once, with no
    // new plugging needed.
    auto start = Clock::now();
    ASSERT_EQ(SKF_WaitForDevEvent(buffer, &length, &event), SAR_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(event, 1u);
    EXPECT_EQ(length, name.size() + 2);
    EXPECT_EQ(std::string(buffer, length), name + '\0' + '\0');
    EXPECT_EQ(buffer[length], 'x');

    EXPECT_EQ(SKF_WaitForDevEvent(buffer, nullptr, &event), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_WaitForDevEvent(buffer, &length, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(CoreTest, WaitSeesAKeyPluggedLater) {
    std::thread plugger([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        vbus::PlugKey();
    });
    char buffer[64];
    ULONG length = sizeof buffer, event = 0;
    // EXPECT and not ASSERT while the thread runs: ASSERT would return from the test, and
    // destroying an unjoined std::thread ends the whole program.
    EXPECT_EQ(SKF_WaitForDevEvent(buffer, &length, &event), SAR_OK);
    EXPECT_EQ(event, 1u);
    plugger.join();
}

TEST_F(CoreTest, CancelEndsARunningWaitWithinOnePollInterval) {
    // The waiter writes both variables and this thread reads them only after join(), which orders
    // the accesses without a lock or atomics.
    ULONG result = 0;
    Clock::time_point ended;
    std::thread waiter([&] {
        char buffer[64];
        ULONG length = sizeof buffer, event = 0;
        result = SKF_WaitForDevEvent(buffer, &length, &event);
        ended = Clock::now();
    });
    // Gives the waiter time to get into its wait. A cancel that came first would be forgotten, and
    // with no key ever plugged the wait would not end.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto cancelled = Clock::now();
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    waiter.join();
    EXPECT_EQ(result, SAR_FAIL);
    EXPECT_LT(ended - cancelled, std::chrono::milliseconds(150));
    ExpectBalanced();
}

TEST_F(CoreTest, CancelBeforeAWaitIsForgotten) {
    // Cancelling with no wait running succeeds and leaves nothing behind. Were it remembered, the
    // wait below would end with SAR_FAIL before the key arrives at 250 ms.
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    std::thread plugger([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        vbus::PlugKey();
    });
    char buffer[64];
    ULONG length = sizeof buffer, event = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(buffer, &length, &event), SAR_OK);
    plugger.join();
}

TEST_F(CoreTest, LockAndUnlockOnlyTestTheHandle) {
    DEVHANDLE device = ConnectNewKey();
    // Even the largest timeout returns without any exchange with the key.
    EXPECT_EQ(SKF_LockDev(device, 0xFFFFFFFF), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(device), SAR_OK);
    EXPECT_EQ(Exchanges(), 0);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, TransmitPassesRawBytesBothWays) {
    DEVHANDLE device = ConnectNewKey();
    BYTE command[3] = {174, 1, 0};
    BYTE response[8];
    std::memset(response, 0xEE, sizeof response);
    // Six bytes are on offer but only five are asked for: the sixth, 0x04, must not be stored, so
    // response[5] keeps its 0xEE. The status counts towards the length and stays in front of the
    // data.
    vbus::OverrideNextResponse({0x00, 0x00, 0x01, 0x02, 0x03, 0x04});
    ULONG length = 5;
    ASSERT_EQ(SKF_Transmit(device, command, 3, response, &length), SAR_OK);
    EXPECT_EQ(length, 5u);  // the in/out length is not updated
    EXPECT_EQ(std::vector<uint8_t>(response, response + 6), (std::vector<uint8_t>{0, 0, 1, 2, 3, 0xEE}));
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Prefix(frames[0], 4), (std::vector<uint8_t>{174, 1, 0, 0}));

    // A key error is mapped; its raw status stays readable.
    vbus::OverrideNextResponse({0x9D, 0xFF});
    // Only the status is wanted: 9D FF, low byte first, is 0xFF9D or -99.
    length = 2;
    EXPECT_EQ(SKF_Transmit(device, command, 3, response, &length), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(response[0], 0x9D);
    EXPECT_EQ(response[1], 0xFF);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, TransmitBounds) {
    DEVHANDLE device = ConnectNewKey();
    BYTE command[300] = {0xF0};
    BYTE response[300];
    ULONG length = 2;
    EXPECT_EQ(SKF_Transmit(device, command, 0, response, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Transmit(device, nullptr, 1, response, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Transmit(device, command, 1, nullptr, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Transmit(device, command, 1, response, nullptr), SAR_INVALIDPARAMERR);
    const ULONG maxCommand = static_cast<ULONG>(kBuild.maxRequestLength);
    const ULONG maxResponse = static_cast<ULONG>(kBuild.maxResponseLength);
    EXPECT_EQ(SKF_Transmit(device, command, maxCommand + 1, response, &length), SAR_INDATALENERR);
    // 0 and 1 cannot hold the status, the third is one past the maximum, and 0x80000000 would turn
    // negative in a signed 32-bit length and slip under an upper bound.
    for (ULONG bad : {0u, 1u, maxResponse + 1, 0x80000000u}) {
        length = bad;
        EXPECT_EQ(SKF_Transmit(device, command, 1, response, &length), SAR_INDATALENERR) << bad;
    }
    EXPECT_EQ(Exchanges(), 0);
    length = maxResponse;
    // With both lengths at their maximum the request does go out. The single exchange shows that
    // the refusal is the key's answer to the command, not a bounds check.
    EXPECT_EQ(SKF_Transmit(device, command, maxCommand, response, &length), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(Exchanges(), 1);
    EXPECT_EQ(SKF_Transmit(nullptr, command, 1, response, &length), SAR_INVALIDHANDLEERR);
    SKF_DisConnectDev(device);
}

TEST_F(CoreTest, KeyVanishingBetweenExchangesIsDeviceRemoved) {
    int id = 0;
    DEVHANDLE device = ConnectNewKey(&id);
    vbus::Unplug(id);
    DEVINFO info;
    // Without a chip-ID read the call never goes to the bus, so it cannot notice that the key is
    // gone.
    const ULONG devInfoResult = kBuild.readsChipId ? SAR_DEVICE_REMOVED : SAR_NOTSUPPORTYETERR;  // no exchange
    EXPECT_EQ(SKF_GetDevInfo(device, &info), devInfoResult);
    EXPECT_EQ(SKF_SetLabel(device, const_cast<char*>("x")), SAR_DEVICE_REMOVED);
    // Re-plugged, the key has a new name; the old handle still names the old one.
    vbus::Replug(id);
    EXPECT_EQ(SKF_GetDevInfo(device, &info), devInfoResult);
    EXPECT_EQ(SKF_SetLabel(device, const_cast<char*>("x")), SAR_DEVICE_REMOVED);
    ExpectBalanced();
    SKF_DisConnectDev(device);
}

}  // namespace

namespace {

// The key's random command through the raw pass-through: the answer is fresh
// bytes after a zero status, and the length is bounded by the key.
TEST_F(CoreTest, KeyRandomCommandThroughTransmit) {
    DEVHANDLE device = ConnectNewKey();
    // The opcode and the number of random bytes wanted; the answer is 2 status bytes and 16 random
    // ones, hence 18.
    BYTE command[2] = {182, 16};
    BYTE first[18] = {}, second[18] = {};
    ULONG length = 18;
    ASSERT_EQ(SKF_Transmit(device, command, 2, first, &length), SAR_OK);
    ASSERT_EQ(SKF_Transmit(device, command, 2, second, &length), SAR_OK);
    // The comparison skips the status bytes, which are equal in both answers. Two equal draws of
    // 16 random bytes are too unlikely to matter.
    EXPECT_NE(std::vector<uint8_t>(first + 2, first + 18), std::vector<uint8_t>(second + 2, second + 18));
    // The command and response lengths themselves stay valid, so the error comes from the count
    // inside the command, which the key judges.
    for (BYTE bad : {0, 129}) {
        command[1] = bad;
        EXPECT_EQ(SKF_Transmit(device, command, 2, first, &length), SAR_INDATALENERR) << int(bad);
    }
    SKF_DisConnectDev(device);
}

}  // namespace
