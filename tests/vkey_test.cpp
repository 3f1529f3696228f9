// The virtual key and the virtual bus, driven through raw libusb calls the way a
// client channel drives a real key.
#include <fcntl.h>
#include <spawn.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vbus/vbus.h"
#include "vkey/key.h"

// Drives a simulated USB key and its bus through the plain libusb calls, checks the key model by
// itself, and then runs this same binary again as child processes that share one JSON state file.
// Bus tests mostly go through RunExchange, which sends one command frame, reads the answer back
// and reports the first step that failed; the tests then compare that Outcome with the bus's log,
// its counters and the key's state. The bus is shared by the whole process, so the VirtualBus
// fixture resets it before a test starts. Parent and child tests talk through environment
// variables, exit codes, stderr and files in a temporary directory.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// One leading byte plus room for 256 bytes of frame or answer.
constexpr uint16_t kFullReport = 257;
constexpr uint16_t kIdReport = 21;   // report length of the ID reads
constexpr unsigned kTimeout = 10000;

// Encodes a status as the key sends it, low byte first. The cast to unsigned comes before the
// split so that a negative status gives its two's complement bytes: -913 is 0xFC6F, hence {0x6F,
// 0xFC}. Seen() does the reverse.
Bytes StatusBytes(int16_t status) {
    uint16_t word = static_cast<uint16_t>(status);
    return {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
}

// Builds the set-label command: opcode 192, a one-byte length, then the label bytes, so "first"
// becomes {192, 5, 'f', 'i', 'r', 's', 't'}. The length byte holds at most 255; the labels used
// here stop at 32 bytes, one more than the key accepts.
Bytes LabelFrame(const std::string& label) {
    Bytes frame = {192, static_cast<uint8_t>(label.size())};
    frame.insert(frame.end(), label.begin(), label.end());
    return frame;
}

// What one exchange of a client channel came to: the first step that failed (empty
// when none did) with its libusb result, and the answer bytes received.
struct Outcome {
    // "find" is the one step reported without a libusb error: no device had the address, so code
    // stays 0.
    std::string failedStep;
    int code = 0;
    // Stays -1 unless the GET moved at least one byte, which tells "no answer" apart from a short
    // one.
    int received = -1;
    // Has the full report length after a successful GET, with zeros behind the bytes received, and
    // is empty otherwise. Check failedStep before indexing into it.
    Bytes answer;
};

// Callers fill this by position, as in {kIdReport} or {kFullReport, false}, so the order of the
// fields matters.
struct ExchangeOptions {
    uint16_t reportLength = kFullReport;
    bool detachDriver = true;
};

// The steps on an open key: driver, claim, the report pair, release, re-attach.
void ExchangeOnHandle(libusb_device_handle* handle, const Bytes& frame, const ExchangeOptions& options, Outcome& out) {
    // Keeps the first failure and drops later ones. When a key vanishes before the GET, the
    // release and the re-attach fail too, but the outcome must still say "get".
    auto fail = [&](const char* step, int code) {
        if (out.failedStep.empty()) {
            out.failedStep = step;
            out.code = code;
        }
    };
    // Gives 1 with a kernel driver bound, 0 without one and a negative error code otherwise, so
    // the error has to be sorted out before the value is used as a flag.
    int active = libusb_kernel_driver_active(handle, 0);
    if (active < 0) return fail("query", active);
    // Remembers whether this exchange took the driver off, so that it puts back just what it
    // removed. A key found without a driver is left without one.
    bool detached = false;
    if (active == 1 && options.detachDriver) {
        int r = libusb_detach_kernel_driver(handle, 0);
        if (r < 0) return fail("detach", r);
        detached = true;
    }
    int r = libusb_claim_interface(handle, 0);
    if (r < 0) {
        // The driver was already taken off, so it goes back before leaving. The result is ignored
        // because the refused claim is the failure to report.
        if (detached) libusb_attach_kernel_driver(handle, 0);
        return fail("claim", r);
    }
    // The frame goes into the report after its leading byte; what does not fit is cut.
    Bytes report(options.reportLength, 0);
    // One byte is held back for the leading zero: a 257-byte report carries up to 256 frame bytes,
    // a 21-byte one up to 20. The subtraction needs a reportLength of at least 1.
    size_t fits = std::min(frame.size(), report.size() - 1);
    std::copy(frame.begin(), frame.begin() + fits, report.begin() + 1);
    // SET_REPORT in HID terms: 0x21 is host to device, class request, to an interface; 9 is the
    // request; 0x0302 is feature report (3) number 2; the index is interface 0. The key runs the
    // command at this point, before the answer is asked for.
    r = libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report.data(), options.reportLength, kTimeout);
    // Zero counts as a failure as well: a transfer that moved no bytes delivered no command. It is
    // recorded as "set" with code 0.
    if (r <= 0) {
        fail("set", r);
    } else {
        // Cleared beforehand so that after a short transfer the rest of the buffer reads as zero.
        // The tests for cut and replaced answers depend on this.
        Bytes answer(options.reportLength, 0);
        // GET_REPORT, the other half of the pair: 0xA1 is the same kind of request from device to
        // host, and 0x0301 is feature report number 1. It is sent only after a SET that moved
        // bytes.
        r = libusb_control_transfer(handle, 0xA1, 1, 0x0301, 0, answer.data(), options.reportLength, kTimeout);
        if (r <= 0) {
            fail("get", r);
        } else {
            out.received = r;
            out.answer = answer;
        }
    }
    // Reached after a failed SET or GET too, since the claim succeeded. The release has to precede
    // the re-attach: the bus answers BUSY to an attach while the interface is claimed.
    r = libusb_release_interface(handle, 0);
    if (r < 0) fail("release", r);
    if (detached && (r = libusb_attach_kernel_driver(handle, 0)) < 0) fail("attach", r);
}

// One whole exchange with the key at `address`: init, enumeration, open, the steps
// above, close, free, exit; every resource is given back on every path.
Outcome RunExchange(uint8_t address, const Bytes& frame, const ExchangeOptions& options = {}) {
    // Looks the key up by address in a fresh device list, so an address that is no longer on the
    // bus ends as "find". It makes its own init and exit, which nest inside an init the caller may
    // already hold.
    Outcome out;
    int r = libusb_init(nullptr);
    // Without a context there is nothing to free or exit, so this is the one early return.
    if (r < 0) {
        out.failedStep = "init";
        out.code = r;
        return out;
    }
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    libusb_device* target = nullptr;
    // A failed listing gives a negative count: the loop then does not run and the list pointer
    // stays null, which the check before the free below relies on.
    for (ssize_t i = 0; i < count; ++i)
        if (libusb_get_device_address(list[i]) == address) target = list[i];
    if (count < 0) {
        out.failedStep = "list";
        out.code = static_cast<int>(count);
    } else if (target == nullptr) {
        out.failedStep = "find";
    } else {
        libusb_device_handle* handle = nullptr;
        r = libusb_open(target, &handle);
        if (r < 0) {
            out.failedStep = "open";
            out.code = r;
        } else {
            ExchangeOnHandle(handle, frame, options, out);
            libusb_close(handle);
        }
    }
    // The 1 also drops the list's reference on each device. Together with the close above, this is
    // what brings the bus's count of live devices back to 0.
    if (list != nullptr) libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    return out;
}

// Asks the bus for the address at the time of the call, so it follows a key through a replug.
// Tests that need the address of a key that is gone save it first and call RunExchange themselves.
Outcome RunExchangeWith(int id, const Bytes& frame, const ExchangeOptions& options = {}) {
    return RunExchange(vbus::Address(id), frame, options);
}

// Checks that calls came in pairs and nothing stayed open. The counters include failed calls, so
// this fits tests in which no open, claim or detach was refused; the others compare single
// counters, as after a refused claim, which has no release to match.
void ExpectBalanced() {
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.init, c.exit);
    EXPECT_EQ(c.getDeviceList, c.freeDeviceList);
    EXPECT_EQ(c.open, c.close);
    EXPECT_EQ(c.detach, c.attach);
    EXPECT_EQ(c.claim, c.release);
    EXPECT_EQ(c.liveDevices, 0);
    EXPECT_EQ(vbus::OpenHandles(), 0);
}

// The bus keeps its devices, log, counters and faults outside any test object, so they are cleared
// before each test. Tests can then count log records and calls from zero.
class VirtualBus : public ::testing::Test {
protected:
    void SetUp() override { vbus::Reset(); }
};

// A key whose user is logged in to application 0, as after OpenApplication and VerifyPIN.
void LogInUser(vkey::Key& key) {
    // Writes the login into the state directly, with no select or PIN command, so a test can start
    // from a logged-in user without knowing a PIN.
    vkey::Application& application = key.State().applications[0];
    application.used = true;
    application.name = "APP";
    key.State().selectedApplication = 0;
    application.verifiedPin = vkey::PinType::User;
}

// Follows two ID reads from the client down to the logged transfers. An exchange leaves two
// records, SET then GET, so log[0] and log[1] belong to the chip ID and log[2] and log[3] to the
// ID words.
TEST_F(VirtualBus, ChipIdAndIdWordsMakeTheWholeTripThroughTheBus) {
    int id = vbus::PlugKey();
    vkey::Key& key = vbus::KeyOf(id);
    key.SetChipId({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    key.SetIdWords(0x12345678, 0x9ABCDEF0);

    Outcome chip = RunExchangeWith(id, {83});
    // Fatal on purpose: after a failed step the answer is empty and the comparisons below would
    // say nothing useful.
    ASSERT_EQ(chip.failedStep, "");
    EXPECT_EQ(chip.received, kFullReport);
    // This answer has no status word: byte 0 is 32, the sixteen ID bytes follow at offsets 1 to
    // 16, and the rest of the report is zero. The child tests cut the chip ID out at the same
    // offsets.
    Bytes expectedChip = {32, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    expectedChip.resize(kFullReport, 0);
    EXPECT_EQ(chip.answer, expectedChip);

    Outcome words = RunExchangeWith(id, {2}, {kIdReport});
    ASSERT_EQ(words.failedStep, "");
    EXPECT_EQ(words.received, kIdReport);
    // The ID words start at byte 0, high byte first, with neither a status nor a leading byte:
    // 0x12345678 is sent as 12 34 56 78.
    Bytes expectedWords = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    expectedWords.resize(kIdReport, 0);
    EXPECT_EQ(words.answer, expectedWords);

    std::vector<vbus::ControlRecord> log = vbus::Log();
    ASSERT_EQ(log.size(), 4u);
    const vbus::ControlRecord& set = log[0];
    EXPECT_EQ(set.device, id);
    EXPECT_EQ(set.requestType, 0x21);
    EXPECT_EQ(set.request, 9);
    EXPECT_EQ(set.value, 0x0302);
    EXPECT_EQ(set.index, 0);
    EXPECT_EQ(set.length, kFullReport);
    EXPECT_EQ(set.timeout, kTimeout);
    EXPECT_EQ(set.result, kFullReport);
    EXPECT_TRUE(set.claimed);
    ASSERT_EQ(set.data.size(), kFullReport);
    // The frame starts one byte into the report, so the opcode is found at data[1] behind the
    // zero.
    EXPECT_EQ(set.data[0], 0);
    EXPECT_EQ(set.data[1], 83);
    const vbus::ControlRecord& get = log[1];
    EXPECT_EQ(get.requestType, 0xA1);
    EXPECT_EQ(get.request, 1);
    EXPECT_EQ(get.value, 0x0301);
    EXPECT_EQ(get.data, expectedChip);
    EXPECT_EQ(log[2].length, kIdReport);
    EXPECT_EQ(log[3].result, kIdReport);

    EXPECT_TRUE(vbus::DriverBound(id));
    EXPECT_FALSE(vbus::Claimed(id));
    vbus::Counters c = vbus::GetCounters();
    // Two exchanges, each with its own init, open and detach, and two transfers apiece: 2, 2, 2
    // and 4.
    EXPECT_EQ(c.init, 2);
    EXPECT_EQ(c.open, 2);
    EXPECT_EQ(c.detach, 2);
    EXPECT_EQ(c.controlTransfer, 4);
    ExpectBalanced();
}

// Runs a table of commands, each on a newly plugged key so that no row sees the state left by
// another. Earlier keys stay on the bus, and RunExchangeWith picks the right one by its address.
TEST_F(VirtualBus, KeyAnswersEachCommandAsItsTableSays) {
    struct Case {
        const char* what;
        Bytes frame;
        // Sets up the key directly, after plugging and before the command. It is called for each
        // row, so a row with nothing to prepare passes `none`; an empty std::function would throw.
        std::function<void(vkey::Key&)> prepare;
        Bytes expected;   // the start of the answer; the rest of the report must be zero
        uint16_t reportLength;
    };
    auto none = [](vkey::Key&) {};
    // Several rows sit on either side of a limit. Slots run from 0 to 2, so 3 gives -913; labels
    // end at 31 bytes, so 32 gives -912. The 25-byte label makes a 27-byte frame, of which a
    // 21-byte report carries 20: the length byte promises 25 label bytes but 18 arrive, and the
    // key answers -912.
    const std::vector<Case> cases = {
        {"ID version (Linux)", {1}, [](vkey::Key& k) { k.SetIdVersion(3); }, {3}, kIdReport},
        {"ID version (macOS) carries its status byte", {140},
         [](vkey::Key& k) { k.SetIdVersion(3); k.SetMacStatusByte(5); }, {5, 3}, kFullReport},
        {"free slot", {174, 0, 0}, none, {0, 0, 0}, kFullReport},
        {"occupied slot", {174, 2, 0}, [](vkey::Key& k) { k.State().keySlots[2].occupied = true; }, {0, 0, 1},
         kFullReport},
        {"probe of slot 3", {174, 3, 0}, none, StatusBytes(-913), kFullReport},
        {"delete of slot 3", {172, 3, 0}, LogInUser, StatusBytes(-913), kFullReport},
        {"delete without the user PIN", {172, 0, 0}, none, StatusBytes(-99), kFullReport},
        {"delete with the user PIN", {172, 0, 0}, LogInUser, StatusBytes(0), kFullReport},
        {"label of 31 bytes", LabelFrame(std::string(31, 'L')), none, StatusBytes(0), kFullReport},
        {"label of 32 bytes", LabelFrame(std::string(32, 'L')), none, StatusBytes(-912), kFullReport},
        {"label running past a short report", LabelFrame(std::string(25, 'L')), none, StatusBytes(-912), kIdReport},
        {"unknown opcode", {250}, none, StatusBytes(-25), kFullReport},
        {"opcode 0", {0}, none, StatusBytes(-25), kFullReport},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int id = vbus::PlugKey();
        c.prepare(vbus::KeyOf(id));
        Outcome out = RunExchangeWith(id, c.frame, {c.reportLength});
        ASSERT_EQ(out.failedStep, "");
        Bytes expected = c.expected;
        // Padding with zeros up to the report length makes the comparison cover the whole answer,
        // so stray bytes after the expected start fail the row.
        expected.resize(c.reportLength, 0);
        EXPECT_EQ(out.answer, expected);
    }
}

// A refused label must leave the old one in place, while a label of length 0 is valid and clears
// it. The status of the 32-byte attempt is covered by the command table, so here its answer is
// dropped and just the stored label is looked at.
TEST_F(VirtualBus, LabelIsStoredOnlyWhenAccepted) {
    int id = vbus::PlugKey();
    ASSERT_EQ(RunExchangeWith(id, LabelFrame("first")).answer[0], 0);
    EXPECT_EQ(vbus::KeyOf(id).Label(), "first");
    RunExchangeWith(id, LabelFrame(std::string(32, 'x')));
    EXPECT_EQ(vbus::KeyOf(id).Label(), "first");
    ASSERT_EQ(RunExchangeWith(id, LabelFrame("")).answer[0], 0);
    EXPECT_EQ(vbus::KeyOf(id).Label(), "");
}

// Fills all slots alike and deletes slot 1, so that both a field left behind in slot 1 and damage
// to its neighbours would show.
TEST_F(VirtualBus, DeleteKeyEmptiesTheWholeSlotAndNothingElse) {
    int id = vbus::PlugKey();
    vkey::Key& key = vbus::KeyOf(id);
    LogInUser(key);
    for (vkey::KeySlot& slot : key.State().keySlots) {
        slot.occupied = true;
        slot.signKey = {Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
        slot.encryptKey = {Bytes(32, 4), Bytes(32, 5), Bytes(32, 6)};
        slot.rsaKey.n = Bytes(256, 7);
        slot.signCertificate = Bytes(100, 8);
        slot.encryptCertificate = Bytes(100, 9);
        slot.lastOutput = Bytes(64, 10);
    }
    // The running agreement refers to slot 1, the one being deleted, so the delete has to end it
    // as well.
    key.State().agreement.active = true;
    key.State().agreement.slot = 1;
    // A snapshot of slot 0 taken from a key rebuilt from JSON. The comparison after the delete
    // therefore also needs the round trip to keep the slot unchanged.
    nlohmann::json untouched = vkey::Key::FromJson(key.ToJson()).ToJson()["keySlots"][0];

    Outcome out = RunExchangeWith(id, {172, 1, 0});
    ASSERT_EQ(out.failedStep, "");
    EXPECT_EQ(vkey::Bytes(out.answer.begin(), out.answer.begin() + 2), StatusBytes(0));

    const vkey::KeySlot& deleted = key.State().keySlots[1];
    EXPECT_FALSE(deleted.occupied);
    EXPECT_FALSE(deleted.signKey.Present());
    EXPECT_FALSE(deleted.encryptKey.Present());
    EXPECT_FALSE(deleted.rsaKey.Present());
    EXPECT_TRUE(deleted.signCertificate.empty());
    EXPECT_TRUE(deleted.encryptCertificate.empty());
    EXPECT_TRUE(deleted.lastOutput.empty());
    EXPECT_FALSE(key.State().agreement.active);
    EXPECT_EQ(key.ToJson()["keySlots"][0], untouched);
    EXPECT_TRUE(key.State().keySlots[2].occupied);
    // Asks the key itself as a last check: byte 2 of a probe answer, after the two status bytes,
    // is 1 for an occupied slot and 0 for a free one.
    EXPECT_EQ(RunExchangeWith(id, {174, 1, 0}).answer[2], 0);
}

// With the driver left in place the claim must fail with BUSY before any transfer is made, hence
// the empty log. The refused claim is still counted, so claim is 1 while release is 0, and
// ExpectBalanced would not fit here.
TEST_F(VirtualBus, ClaimIsRefusedWhileTheKernelDriverIsBound) {
    int id = vbus::PlugKey();
    Outcome out = RunExchangeWith(id, {83}, {kFullReport, /*detachDriver=*/false});
    EXPECT_EQ(out.failedStep, "claim");
    EXPECT_EQ(out.code, LIBUSB_ERROR_BUSY);
    EXPECT_TRUE(vbus::DriverBound(id));
    EXPECT_TRUE(vbus::Log().empty());
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.claim, 1);
    EXPECT_EQ(c.release, 0);
    EXPECT_EQ(c.detach, 0);
    EXPECT_EQ(c.open, c.close);
    EXPECT_EQ(c.liveDevices, 0);
}

// Walks one handle through the driver and claim states in order; each expectation depends on the
// state the call before it left. The rules checked here are the ones ExchangeOnHandle's order of
// steps relies on.
TEST_F(VirtualBus, KernelDriverAndInterfaceFollowUsbfsRules) {
    int id = vbus::PlugKey();
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &handle), 0);

    // The key has interface 0 alone, so another number is NOT_FOUND for a query as well as for a
    // claim.
    EXPECT_EQ(libusb_kernel_driver_active(handle, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_NOT_FOUND);
    // BUSY because the driver is still bound from plugging. The same code comes back further down
    // for a different reason: the driver is off by then, but the interface is claimed.
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
    // A second detach finds no driver to take off. Likewise the release that follows fails because
    // nothing has been claimed yet.
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_TRUE(vbus::Claimed(id));
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
    EXPECT_TRUE(vbus::DriverBound(id));

    // Automatic detach: the claim takes the driver off, the release puts it back.
    EXPECT_EQ(libusb_set_auto_detach_kernel_driver(handle, 1), 0);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_FALSE(vbus::DriverBound(id));
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_TRUE(vbus::DriverBound(id));

    // A transfer without a claim goes through, as on usbfs, and the log says so.
    uint8_t report[kFullReport] = {0, 83};
    EXPECT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report, kFullReport, 0), kFullReport);
    EXPECT_FALSE(vbus::Log().back().claimed);

    libusb_close(handle);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(vbus::OpenHandles(), 0);
    EXPECT_EQ(vbus::GetCounters().liveDevices, 0);
}

// Sends requests that each differ from a valid SET or GET of the key in some respect, or go to a
// device that is no key, and expects a stall, which libusb reports as LIBUSB_ERROR_PIPE.
TEST_F(VirtualBus, RequestsOtherThanTheTwoFeatureReportsStall) {
    int key = vbus::PlugKey();
    int mouse = vbus::PlugDevice(0x046d, 0xc52b);
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    // The list follows the order of plugging, which is why list[0] is taken for the key and
    // list[1] for the mouse.
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 2);
    libusb_device_handle* keyHandle = nullptr;
    libusb_device_handle* mouseHandle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &keyHandle), 0);
    ASSERT_EQ(libusb_open(list[1], &mouseHandle), 0);

    struct Case {
        const char* what;
        libusb_device_handle* handle;
        uint8_t requestType, request;
        uint16_t value, index;
        // Byte 0 of the buffer sent. A valid report has 0 there; one row sends 1 to show that the
        // key's side checks it.
        uint8_t leadingByte;
    };
    // The valid SET to compare the rows with is 0x21, 9, 0x0302, index 0 with leading byte 0. The
    // last row sends exactly that, but to the mouse.
    const std::vector<Case> cases = {
        {"SET_REPORT of report 3", keyHandle, 0x21, 9, 0x0303, 0, 0},
        {"SET_REPORT of an output report", keyHandle, 0x21, 9, 0x0202, 0, 0},
        {"SET_REPORT to interface 1", keyHandle, 0x21, 9, 0x0302, 1, 0},
        {"SET_REPORT whose leading byte is not 0", keyHandle, 0x21, 9, 0x0302, 0, 1},
        {"GET_REPORT of report 2", keyHandle, 0xA1, 1, 0x0302, 0, 0},
        {"GET_DESCRIPTOR", keyHandle, 0x80, 6, 0x0100, 0, 0},
        {"a key's SET_REPORT to a mouse", mouseHandle, 0x21, 9, 0x0302, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buffer[kFullReport] = {c.leadingByte, 83};
        EXPECT_EQ(libusb_control_transfer(c.handle, c.requestType, c.request, c.value, c.index, buffer, kFullReport,
                                          kTimeout),
                  LIBUSB_ERROR_PIPE);
        EXPECT_EQ(vbus::Log().back().result, LIBUSB_ERROR_PIPE);
    }
    // Stalled requests are logged too, one record per row.
    EXPECT_EQ(vbus::Log().size(), cases.size());
    (void)key;
    (void)mouse;

    libusb_close(keyHandle);
    libusb_close(mouseHandle);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    ExpectBalanced();
}

// Makes each step of an exchange fail in turn and checks three things: the client names that step
// with the injected result, the key did or did not get the command, and the next exchange works
// again.
TEST_F(VirtualBus, EachInjectedFaultFailsItsStepOnce) {
    struct Case {
        vbus::Step step;
        int result;
        const char* failedStep;
        // Whether the label reached the key. It is true from the GET onwards, because the key acts
        // on the SET: a client that fails to read its answer has still changed the key.
        bool keySawCommand;
    };
    const std::vector<Case> cases = {
        {vbus::Step::Init, LIBUSB_ERROR_IO, "init", false},
        {vbus::Step::DeviceList, LIBUSB_ERROR_NO_MEM, "list", false},
        {vbus::Step::DeviceList, 0, "find", false},   // an empty list
        {vbus::Step::Open, LIBUSB_ERROR_ACCESS, "open", false},
        {vbus::Step::DriverQuery, LIBUSB_ERROR_IO, "query", false},
        {vbus::Step::Detach, LIBUSB_ERROR_IO, "detach", false},
        {vbus::Step::Claim, LIBUSB_ERROR_BUSY, "claim", false},
        {vbus::Step::SetReport, LIBUSB_ERROR_TIMEOUT, "set", false},
        {vbus::Step::SetReport, 0, "set", false},   // moved no bytes
        {vbus::Step::GetReport, LIBUSB_ERROR_TIMEOUT, "get", true},
        {vbus::Step::GetReport, 0, "get", true},
        {vbus::Step::Release, LIBUSB_ERROR_IO, "release", true},
        {vbus::Step::Attach, LIBUSB_ERROR_IO, "attach", true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedStep + std::string(" / ") + std::to_string(c.result));
        // A fresh bus and key per row, so a driver left off by one fault cannot affect the next
        // row.
        vbus::Reset();
        int id = vbus::PlugKey();
        // A different label per round, so finding it on the key proves that this round's command
        // arrived.
        std::string label = "label" + std::to_string(++round);
        vbus::InjectFault(c.step, c.result);

        Outcome failed = RunExchangeWith(id, LabelFrame(label));
        EXPECT_EQ(failed.failedStep, c.failedStep);
        // Holds for the rows with result 0 as well: a transfer that moves nothing is recorded with
        // code 0, and an empty list ends as "find", which leaves the code at 0.
        EXPECT_EQ(failed.code, c.result);
        EXPECT_EQ(vbus::KeyOf(id).Label() == label, c.keySawCommand);

        // One-shot: the next exchange goes through, and the key ends as a real one would.
        if (c.step == vbus::Step::Attach) {
            EXPECT_FALSE(vbus::DriverBound(id));
        }
        // After the failed attach this exchange finds no driver bound, skips the detach and so
        // skips the re-attach, and still goes through.
        Outcome next = RunExchangeWith(id, LabelFrame("again"));
        EXPECT_EQ(next.failedStep, "");
        EXPECT_EQ(vbus::KeyOf(id).Label(), "again");
        EXPECT_FALSE(vbus::Claimed(id));
        EXPECT_EQ(vbus::OpenHandles(), 0);
        EXPECT_EQ(vbus::GetCounters().liveDevices, 0);
    }
}

TEST_F(VirtualBus, FaultCanSkipCallsOfItsStep) {
    int id = vbus::PlugKey();
    // The last argument is the number of calls to let pass first: with 1, the first open works,
    // the second fails and the third works again.
    vbus::InjectFault(vbus::Step::Open, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(RunExchangeWith(id, {83}).failedStep, "");
    EXPECT_EQ(RunExchangeWith(id, {83}).failedStep, "open");
    EXPECT_EQ(RunExchangeWith(id, {83}).failedStep, "");
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.open, 3);   // failed calls count too
    EXPECT_EQ(c.close, 2);
    // Two transfers for each of the two exchanges that got past the open.
    EXPECT_EQ(c.controlTransfer, 4);
}

// The client must get just the bytes the bus delivered, whether the answer was cut short or
// swapped, and the exchange after that must be normal again.
TEST_F(VirtualBus, ShortAndReplacedAnswersReachTheClientAsGiven) {
    int id = vbus::PlugKey();
    vbus::KeyOf(id).SetChipId({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

    // For this step the value is a byte count and not an error code: the 257-byte answer is cut to
    // its first 5 bytes and the transfer still succeeds with result 5.
    vbus::InjectFault(vbus::Step::ShortGetReport, 5);
    Outcome shortAnswer = RunExchangeWith(id, {83});
    ASSERT_EQ(shortAnswer.failedStep, "");
    EXPECT_EQ(shortAnswer.received, 5);
    Bytes expected = {32, 1, 2, 3, 4};
    expected.resize(kFullReport, 0);   // what the client cleared stays clear
    EXPECT_EQ(shortAnswer.answer, expected);
    // The log holds the bytes that moved, not the whole report.
    EXPECT_EQ(vbus::Log().back().data, Bytes({32, 1, 2, 3, 4}));

    vbus::OverrideNextResponse({0x10, 0x20, 0x30});
    Outcome replaced = RunExchangeWith(id, {83});
    EXPECT_EQ(replaced.received, 3);
    // The fourth byte is the zero the client wrote into its buffer before the GET; the replacement
    // had three bytes.
    EXPECT_EQ(Bytes(replaced.answer.begin(), replaced.answer.begin() + 4), Bytes({0x10, 0x20, 0x30, 0}));

    Outcome normal = RunExchangeWith(id, {83});
    EXPECT_EQ(normal.received, kFullReport);
    EXPECT_EQ(normal.answer[0], 32);
    ExpectBalanced();
}

// Unplugs the key between the SET and the GET of its second exchange. The key has then carried out
// a command whose answer the host never sees.
TEST_F(VirtualBus, KeyVanishesInTheMiddleOfAnOperation) {
    int id = vbus::PlugKey();
    vbus::UnplugAfterExchanges(id, 2);
    EXPECT_EQ(RunExchangeWith(id, LabelFrame("one")).failedStep, "");

    // Saved while the key is still plugged, so that the third exchange can look for the same
    // address and end as "find".
    uint8_t address = vbus::Address(id);
    Outcome torn = RunExchange(address, LabelFrame("two"));
    EXPECT_EQ(torn.failedStep, "get");
    EXPECT_EQ(torn.code, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(vbus::KeyOf(id).Label(), "two");   // the key had taken the command

    EXPECT_EQ(RunExchange(address, {83}).failedStep, "find");
    // The release and re-attach were made and failed with NO_DEVICE, as on hardware.
    ExpectBalanced();
    // The newest record is the failed GET of the torn exchange: the attempt after it found no
    // device and made no transfer.
    EXPECT_FALSE(vbus::Log().back().result >= 0);
}

// Follows a key through unplugging and replugging: the id, the key object and its chip ID stay,
// while the address, the place in the device list and the login change. Other devices are plugged
// around it so that the order of the list can be checked.
TEST_F(VirtualBus, ReplugGivesANewAddressAndKeepsTheKey) {
    int keyA = vbus::PlugKey();
    int other = vbus::PlugDevice(0x3689, 0x2021);
    int mouse = vbus::PlugDevice(0x046d, 0xc52b);
    int keyB = vbus::PlugKey(0x2020);
    vkey::Key& a = vbus::KeyOf(keyA);
    LogInUser(a);
    auto chipA = a.ChipId();
    // The mouse has an id on the bus but no key behind it.
    EXPECT_THROW(vbus::KeyOf(mouse), std::out_of_range);

    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 4);
    // libusb ends the list with a null pointer after the last device, so index 4 may be read when
    // the count is 4.
    EXPECT_EQ(list[4], nullptr);
    const std::vector<std::pair<uint16_t, uint16_t>> plugOrder = {
        {0x3689, 0x8762}, {0x3689, 0x2021}, {0x046d, 0xc52b}, {0x3689, 0x2020}};
    std::set<uint8_t> addresses;
    for (size_t i = 0; i < plugOrder.size(); ++i) {
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &descriptor), 0);
        EXPECT_EQ(descriptor.bLength, 18);
        EXPECT_EQ(descriptor.bDescriptorType, 1);
        EXPECT_EQ(descriptor.bcdUSB, 0x0200);
        EXPECT_EQ(descriptor.bDeviceClass, 0);  // the class is the interface's
        EXPECT_EQ(descriptor.bMaxPacketSize0, 64);
        EXPECT_EQ(descriptor.bcdDevice, 0x0100);
        EXPECT_EQ(descriptor.iManufacturer, 1);
        EXPECT_EQ(descriptor.iProduct, 2);
        EXPECT_EQ(descriptor.iSerialNumber, 0);
        EXPECT_EQ(descriptor.bNumConfigurations, 1);
        EXPECT_EQ(std::make_pair(descriptor.idVendor, descriptor.idProduct), plugOrder[i]);
        EXPECT_EQ(libusb_get_bus_number(list[i]), libusb_get_bus_number(list[0]));  // one bus
        addresses.insert(libusb_get_device_address(list[i]));
    }
    EXPECT_EQ(addresses.size(), 4u);

    // The device object of the old plugging outlives the unplug, but opens nothing.
    libusb_device* stale = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    uint8_t oldAddress = vbus::Address(keyA);
    EXPECT_EQ(vbus::Replug(keyA), keyA);
    // `addresses` holds what all four devices had before, so the new address may repeat neither
    // the key's old one nor a neighbour's.
    EXPECT_EQ(addresses.count(vbus::Address(keyA)), 0u);
    EXPECT_EQ(libusb_get_device_address(stale), oldAddress);
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ(libusb_open(stale, &handle), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(vbus::GetCounters().liveDevices, 1);
    libusb_unref_device(stale);
    EXPECT_EQ(vbus::GetCounters().liveDevices, 0);

    // Same key, power-cycled; listed last, as the newest plugging.
    EXPECT_EQ(a.ChipId(), chipA);
    // The application's login was set by LogInUser before the replug; losing power must end it.
    EXPECT_FALSE(a.State().applications[0].verifiedPin.has_value());
    EXPECT_TRUE(vbus::DriverBound(keyA));
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 4);
    EXPECT_EQ(libusb_get_device_address(list[3]), vbus::Address(keyA));
    libusb_free_device_list(list, 1);

    // An open handle on an unplugged key: everything but close fails with NO_DEVICE.
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 4);
    ASSERT_EQ(libusb_open(list[3], &handle), 0);
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    // Unplugged with the driver off and the interface claimed, the state in which a client has the
    // most to undo. The release and the attach fail, yet the close must still free the handle, or
    // the last counts would not reach 0.
    vbus::Unplug(keyA);
    uint8_t report[kFullReport] = {0, 83};
    EXPECT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report, kFullReport, kTimeout),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);
    libusb_free_device_list(list, 1);

    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 3);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(vbus::OpenHandles(), 0);
    EXPECT_EQ(vbus::GetCounters().liveDevices, 0);
    (void)other;
    (void)keyB;
}

// Alternates replugs of one key with short-lived second keys. That makes 1 + 20 * 2 = 41
// pluggings, and insert() reports a repeated address by returning false in `second`.
TEST_F(VirtualBus, AddressesAreNotReusedAcrossPluggings) {
    std::set<uint8_t> seen;
    int id = vbus::PlugKey();
    seen.insert(vbus::Address(id));
    for (int i = 0; i < 20; ++i) {
        vbus::Replug(id);
        EXPECT_TRUE(seen.insert(vbus::Address(id)).second);
        int other = vbus::PlugKey();
        EXPECT_TRUE(seen.insert(vbus::Address(other)).second);
        vbus::Unplug(other);
    }
}

// The default context (nullptr) is counted: two inits need two exits before it is gone. A context
// a caller made for itself is separate, neither standing in for the default one nor being ended by
// its exits.
TEST_F(VirtualBus, ContextsAreCountedLikeLibusbDoes) {
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), LIBUSB_ERROR_INVALID_PARAM);   // no init yet
    libusb_context* own = nullptr;
    ASSERT_EQ(libusb_init(&own), 0);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(libusb_init(nullptr), 0);
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_exit(nullptr);
    // One of the two default inits is still open, so listing works and gives 0 devices, since
    // nothing is plugged.
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 0);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(libusb_get_device_list(own, &list), 0);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    // The second exit ended the default context, although `own` is still alive.
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), LIBUSB_ERROR_INVALID_PARAM);
    libusb_exit(nullptr);   // one exit too many is ignored
    libusb_exit(own);
    vbus::Counters c = vbus::GetCounters();
    EXPECT_EQ(c.init, 3);
    EXPECT_EQ(c.exit, 4);   // the ignored one counts as a call
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_NO_DEVICE), "LIBUSB_ERROR_NO_DEVICE");
    EXPECT_STREQ(libusb_strerror(LIBUSB_ERROR_BUSY), "Resource busy");
}

// The latencies are in microseconds and the measured times in milliseconds, so 30000 must show as
// at least 30. The second setting slows opcode 83 alone, which the quicker exchange with opcode 2
// confirms.
TEST_F(VirtualBus, LatencyDelaysTheExchangeAndTheChosenOpcode) {
    using Clock = std::chrono::steady_clock;
    // Times the whole exchange from init to exit, so the result is the latency plus some overhead;
    // a delay can therefore be checked with a lower bound only.
    auto timeOf = [](int id, const Bytes& frame) {
        auto start = Clock::now();
        EXPECT_EQ(RunExchangeWith(id, frame).failedStep, "");
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    int id = vbus::PlugKey();
    vbus::SetLatency(30000);
    EXPECT_GE(timeOf(id, {83}), 30);
    vbus::SetLatency(0, 83, 60000);
    EXPECT_GE(timeOf(id, {83}), 60);
    EXPECT_LT(timeOf(id, {2}), 60);
}

// Two threads each use their own key while the main thread plugs and unplugs a mouse, so device
// lists change under running exchanges. The expected total is 2 clients * 150 exchanges * 2
// transfers = 600.
TEST_F(VirtualBus, ConcurrentClientsAndPluggingKeepTheBusConsistent) {
    int keyA = vbus::PlugKey();
    int keyB = vbus::PlugKey();
    // The threads count their failures here and the main thread checks the sum after the joins.
    std::atomic<int> failures{0};
    auto client = [&](int id, const char* label) {
        for (int i = 0; i < 150; ++i) {
            if (!RunExchangeWith(id, LabelFrame(label)).failedStep.empty()) ++failures;
        }
    };
    std::thread a(client, keyA, "A");
    std::thread b(client, keyB, "B");
    for (int i = 0; i < 100; ++i) vbus::Unplug(vbus::PlugDevice(0x046d, 0xc52b));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(vbus::KeyOf(keyA).Label(), "A");
    EXPECT_EQ(vbus::KeyOf(keyB).Label(), "B");
    EXPECT_EQ(vbus::GetCounters().controlTransfer, 600);
    ExpectBalanced();
}

// ---- The key model on its own ----

// A key holding something in every part of its state.
vkey::Key FullKey() {
    vkey::Key key;
    vkey::KeyState& s = key.State();
    key.SetIdWords(0x12345678, 0x9ABCDEF0);
    key.SetIdVersion(7);
    key.SetMacStatusByte(2);
    // The explicit length takes 'l', 'a', 'b', 0xFF and 0x01. 0xFF cannot occur in UTF-8 text, so
    // a label like this cannot be stored as an ordinary JSON string.
    key.SetLabel(std::string("lab\xff\x01", 5));   // bytes that are not text survive too
    key.SetPersonalization({true, Bytes(16, 0xAB), {"a", "bc", "d", "ef", "g", "h"}, 0xCAFEBABE, 9});
    s.deviceAuthKey = Bytes(16, 0x42);
    s.deviceAuthenticated = true;
    s.lastRandom = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < vkey::kApplicationSlots; ++i) {
        vkey::Application& app = s.applications[i];
        app.used = true;
        app.name = "APP" + std::to_string(i);
        app.adminPin.Set("admin" + std::to_string(i));
        app.adminPin.maxRetries = 6;
        // One below the maximum, so that saving or restoring the two numbers the wrong way round
        // would show.
        app.adminPin.remainingRetries = 5;
        app.userPin.Set("user" + std::to_string(i));
        app.userPin.maxRetries = 3;
        app.userPin.remainingRetries = 3;
        app.userPin.isDefault = false;
        app.fileCreateRights = 0x10;
        app.files[3] = {true, "file", 0x10, 0x01, Bytes{9, 8, 7}};
    }
    s.applications[1].verifiedPin = vkey::PinType::Admin;
    s.selectedApplication = 1;
    vkey::KeySlot& slot = s.keySlots[2];
    slot.occupied = true;
    slot.signKey = {Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
    slot.encryptKey = {Bytes(32, 4), Bytes(32, 5), Bytes(32, 6)};
    slot.rsaKey = {Bytes(256, 7), Bytes{1, 0, 1}, Bytes(256, 8), Bytes(128, 9), Bytes(128, 10),
                   Bytes(128, 11), Bytes(128, 12), Bytes(128, 13)};
    // The largest certificate that loads: the broken-field test expects one of 2049 bytes to be
    // refused.
    slot.signCertificate = Bytes(2048, 0x30);
    slot.encryptCertificate = Bytes(10, 0x31);
    slot.lastOutput = Bytes(64, 0x55);
    slot.rsaBlockInput = Bytes(128, 0x66);
    slot.rsaImportInput = Bytes(256, 0x77);
    // A hash stopped in the middle of a block, with 5 of 64 bytes taken in, so the saved state has
    // to include the partial input as well as the chaining value.
    vkey::Sm3 hash;
    hash.Update(reinterpret_cast<const uint8_t*>("hello"), 5);
    s.hashSessions.emplace(4, hash);
    s.nextHashSession = 5;
    s.agreement = {true, 2, Bytes{'I', 'D'}, {Bytes(32, 0x11), Bytes(32, 0x12), Bytes(32, 0x13)}};
    return key;
}

// Saves, restores and saves again, and wants the same JSON. A field that ToJson leaves out would
// be missing on both sides of that comparison, so a few values are also read from the restored key
// directly.
TEST(VirtualKey, JsonRoundTripKeepsTheWholeState) {
    vkey::Key original = FullKey();
    vkey::json saved = original.ToJson();
    vkey::Key restored = vkey::Key::FromJson(saved);
    EXPECT_EQ(restored.ToJson(), saved);

    EXPECT_EQ(restored.Label(), std::string("lab\xff\x01", 5));
    EXPECT_EQ(restored.IdWord2(), 0x9ABCDEF0u);
    EXPECT_TRUE(restored.State().applications[1].userPin.Matches("user1"));
    // "user0" belongs to application 0. A restore that mixed up the applications, or a match that
    // accepted too much, would fail here.
    EXPECT_FALSE(restored.State().applications[1].userPin.Matches("user0"));
    EXPECT_EQ(restored.State().applications[1].verifiedPin, vkey::PinType::Admin);
    EXPECT_EQ(restored.State().hashSessions.at(4).Final(), original.State().hashSessions.at(4).Final());
    EXPECT_EQ(restored.State().keySlots[2].signCertificate.size(), 2048u);

    // PINs are kept only as salted digests.
    std::string text = saved.dump();
    for (const char* pin : {"admin0", "admin1", "user0", "user1"}) EXPECT_EQ(text.find(pin), std::string::npos) << pin;
}

// Breaks one thing at a time on a copy of a valid key: a chip ID of 2 bytes, text that is not hex,
// a missing application, a certificate of 2049 bytes, a hash length of 7 where 5 bytes were taken
// in, and a missing label. Loading must throw for each instead of filling in a default.
TEST(VirtualKey, JsonWithBrokenFieldsIsRefused) {
    vkey::json saved = FullKey().ToJson();
    std::vector<std::function<void(vkey::json&)>> breakages = {
        [](vkey::json& j) { j["identity"]["chipId"] = "0011"; },
        [](vkey::json& j) { j["deviceAuthKey"] = "zz"; },
        [](vkey::json& j) { j["applications"].erase(1); },
        [](vkey::json& j) { j["keySlots"][0]["signCertificate"] = std::string(2 * 2049, 'a'); },
        [](vkey::json& j) { j["hashSessions"][0]["sm3"]["length"] = 7; },
        [](vkey::json& j) { j.erase("label"); },
    };
    for (size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        vkey::json broken = saved;
        breakages[i](broken);
        EXPECT_ANY_THROW(vkey::Key::FromJson(broken));
    }
}

// The bus does not look at the stored state after these opcodes, so none of them may
// change it, whatever the frame: random ones (small byte values get past the length
// checks) on a key with something in every part.
TEST(VirtualKey, RamOnlyOpcodesLeaveTheStoredStateAlone) {
    // A fixed seed, so a failing opcode fails again with the same frames.
    std::mt19937 random(7);
    vkey::Key full = FullKey();
    for (int opcode = 0; opcode < 256; ++opcode) {
        if (!vkey::ChangesOnlyRam(static_cast<uint8_t>(opcode))) continue;
        SCOPED_TRACE(opcode);
        // Every opcode starts from an untouched copy, so a change is blamed on the opcode that
        // made it.
        vkey::Key key = full;
        vkey::json stored = key.StoredJson();
        for (int i = 0; i < 300; ++i) {
            Bytes frame(1 + random() % 256);
            // Odd rounds use the full byte range, even rounds values from 0 to 3, which often form
            // valid slot numbers and small lengths and so get further into a command.
            for (uint8_t& b : frame) b = static_cast<uint8_t>(random() % (i % 2 ? 256 : 4));
            frame[0] = static_cast<uint8_t>(opcode);
            key.Execute(frame.data(), frame.size());
        }
        EXPECT_EQ(key.StoredJson(), stored);
    }
}

// FullKey sets each of the values checked in the first half, so a PowerCycle that forgot one of
// them would fail on it.
TEST(VirtualKey, PowerCycleDropsWhatAKeyHoldsInRam) {
    vkey::Key key = FullKey();
    key.PowerCycle();
    const vkey::KeyState& s = key.State();
    EXPECT_FALSE(s.deviceAuthenticated);
    EXPECT_TRUE(s.lastRandom.empty());
    EXPECT_EQ(s.selectedApplication, -1);
    EXPECT_FALSE(s.applications[1].verifiedPin.has_value());
    EXPECT_TRUE(s.hashSessions.empty());
    EXPECT_FALSE(s.agreement.active);
    EXPECT_TRUE(s.keySlots[2].lastOutput.empty());
    // What the key stores survives.
    EXPECT_TRUE(s.keySlots[2].occupied);
    EXPECT_EQ(s.keySlots[2].signCertificate.size(), 2048u);
    EXPECT_TRUE(s.applications[0].userPin.Matches("user0"));
    EXPECT_EQ(key.Label(), std::string("lab\xff\x01", 5));
}

// Two default keys must not share a chip ID, while their device authentication key is a fixed
// default that the settings can replace. A replacement of 15 bytes, one short, is refused when the
// key is constructed.
TEST(VirtualKey, FreshKeysDifferAndUseTheFactoryAuthKeySetting) {
    vkey::Key a;
    vkey::Key b;
    EXPECT_NE(a.ChipId(), b.ChipId());
    EXPECT_EQ(a.State().deviceAuthKey, Bytes({'1', '2', '3', '4', '5', '6', '7', '8',
                                              '1', '2', '3', '4', '5', '6', '7', '8'}));
    vkey::KeySettings settings;
    settings.factoryAuthKey = Bytes(16, 0xA5);
    EXPECT_EQ(vkey::Key(settings).State().deviceAuthKey, Bytes(16, 0xA5));
    settings.factoryAuthKey = Bytes(15, 0xA5);
    EXPECT_THROW(vkey::Key{settings}, std::invalid_argument);
}

// With length 0 the null pointer must not be read. The answer still has the full size and carries
// -912, the status a label of the wrong length gets.
TEST(VirtualKey, EmptyCommandIsMalformed) {
    vkey::Key key;
    Bytes answer = key.Execute(nullptr, 0);
    ASSERT_EQ(answer.size(), vkey::kAnswerSize);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), StatusBytes(-912));
}

// The reference for the key model's own SM3. EVP_Digest returns 1 on success; otherwise the
// expectation fails and the digest handed back is not a usable reference.
std::array<uint8_t, 32> OpensslSm3(const Bytes& data) {
    std::array<uint8_t, 32> digest{};
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr), 1);
    return digest;
}

TEST(Sm3State, MatchesPublishedVectors) {
    auto hex = [](const std::array<uint8_t, 32>& d) {
        // 64 hex digits and a terminator. Each snprintf writes two digits and a NUL, and the next
        // one overwrites that NUL.
        char text[65];
        for (size_t i = 0; i < d.size(); ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
        return std::string(text);
    };
    vkey::Sm3 abc;
    abc.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(hex(abc.Final()), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    vkey::Sm3 block;
    // Sixteen times 4 bytes is exactly one 64-byte block, so the padding has to go into a block of
    // its own.
    for (int i = 0; i < 16; ++i) block.Update(reinterpret_cast<const uint8_t*>("abcd"), 4);
    EXPECT_EQ(hex(block.Final()), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3State, ChunkedAndRestoredHashesMatchOpenssl) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    // The lengths sit around the points where the padding changes. It takes one byte and an 8-byte
    // length, so 55 is the longest message that still fits one block (55 + 1 + 8 = 64), and 56
    // needs a second; 119 and 120 are the same pair one block later.
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 192u, 999u, 1000u}) {
        SCOPED_TRACE(length);
        Bytes message(data.begin(), data.begin() + length);
        // Chunks of odd sizes, with a save and restore after each, as between two commands.
        vkey::Sm3 sm3;
        size_t done = 0;
        // Chunk sizes run 1, 4, 13, 40, 121, 167 and so on. The + 1 keeps them from reaching 0,
        // which would stop the loop from advancing. With length 0 the body does not run, and the
        // empty hash is compared.
        for (size_t chunk = 1; done < length; chunk = chunk * 3 % 197 + 1) {
            size_t take = std::min(chunk, length - done);
            sm3.Update(message.data() + done, take);
            done += take;
            // Goes through dumped and parsed text, not just the JSON object, because a state file
            // keeps the hash as text between two processes.
            sm3 = vkey::Sm3::FromJson(nlohmann::json::parse(sm3.ToJson().dump()));
        }
        EXPECT_EQ(sm3.Final(), OpensslSm3(message));
    }
}

// ---- Standalone mode: separate processes on one state file ----

// Starts this test binary again, with the given environment, on one of the child tests
// below; its stderr goes to errorFile when one is named.
pid_t SpawnChild(const std::string& test, const std::vector<std::string>& environment, bool quiet = false,
                 const std::string& errorFile = "") {
    // The child tests are named DISABLED_, so an ordinary run passes them over; the first flag
    // lifts that and the filter picks the single test wanted.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=StandaloneChild.DISABLED_" + test};
    std::vector<std::string> env = environment;
    env.push_back("TOLVEX_VKEY_TEST_CHILD=1");
    // Drops inherited TOLVEX_VKEY_ variables (12 is the length of that prefix), so the child sees
    // only the settings given by the caller. Passing no state file really means none, whatever the
    // parent was started with.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TOLVEX_VKEY_", 12) != 0) env.push_back(*e);
    // These arrays point into the strings of args and env. They are filled once both vectors are
    // complete, since a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The file is truncated for every child, so it holds the messages of the latest one.
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int RunChild(const std::string& test, const std::vector<std::string>& environment, bool quiet = false,
             const std::string& errorFile = "") {
    // Waits for the child and returns its exit code, which GoogleTest makes 0 when no test failed.
    // A child that could not be started or was killed by a signal gives -1, so comparing with 0
    // covers those cases too.
    pid_t pid = SpawnChild(test, environment, quiet, errorFile);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StandaloneChild : public ::testing::Test {
protected:
    void SetUp() override {
        // A second guard beside the DISABLED_ names: someone who runs the disabled tests by hand
        // lacks the variable SpawnChild sets, and the test is skipped. WriteForever, for one,
        // would not end by itself.
        if (std::getenv("TOLVEX_VKEY_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of Standalone";
    }
    // Requires the variable to be set, as Standalone::Environment() does; a std::string cannot be
    // built from a null getenv result. OneKeyInMemory is started without it and does not call
    // this.
    static std::string Out() { return std::getenv("TOLVEX_VKEY_TEST_OUT"); }
};

// First process: finds the one key of the new file, labels it, notes its chip ID and address.
TEST_F(StandaloneChild, DISABLED_LabelTheKey) {
    // The address is read within a short init and exit of its own; the exchanges below open the
    // bus again and must find the key at that same address.
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    uint8_t address = libusb_get_device_address(list[0]);
    uint8_t bus = libusb_get_bus_number(list[0]);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);

    ASSERT_EQ(RunExchange(address, LabelFrame("persisted")).failedStep, "");
    Outcome chip = RunExchange(address, {83});
    ASSERT_EQ(chip.failedStep, "");
    // The two numbers are written as text and followed by one space and the 16 raw chip ID bytes.
    // The casts to int matter: a uint8_t would be written as a character.
    std::ofstream(Out()) << int(bus) << " " << int(address) << " "
                         << std::string(chip.answer.begin() + 1, chip.answer.begin() + 17);
}

// Second process: the same key, on the same bus at the same address, with its label.
TEST_F(StandaloneChild, DISABLED_FindTheSameKey) {
    ASSERT_EQ(libusb_init(nullptr), 0);
    std::ifstream in(Out());
    int bus = 0, address = 0;
    in >> bus >> address;
    // Skips the one space and then reads unformatted, because a chip ID byte may itself look like
    // whitespace.
    in.get();
    std::string chip(16, '\0');
    in.read(chip.data(), 16);
    // Device id 1 is the single device of the state file.
    EXPECT_EQ(vbus::BusNumber(1), bus);
    EXPECT_EQ(vbus::Address(1), address);
    EXPECT_EQ(vbus::KeyOf(1).Label(), "persisted");
    Outcome out = RunExchange(static_cast<uint8_t>(address), {83});
    ASSERT_EQ(out.failedStep, "");
    EXPECT_EQ(std::string(out.answer.begin() + 1, out.answer.begin() + 17), chip);
    libusb_exit(nullptr);
}

// Several at once: each round reads the count kept in the label and writes it back one
// higher, all within one init..exit; an update lost between processes shows in the total.
TEST_F(StandaloneChild, DISABLED_CountInTheLabel) {
    for (int i = 0; i < 40; ++i) {
        // The outer init and exit span both the read and the write, and the pair inside
        // RunExchange nests in them. If the bus were let go between the two, another process could
        // write in between and its step would be lost.
        ASSERT_EQ(libusb_init(nullptr), 0);
        // An empty label counts as 0, so the first process can start on a new file.
        int count = std::atoi(vbus::KeyOf(1).Label().c_str());
        EXPECT_EQ(RunExchange(vbus::Address(1), LabelFrame(std::to_string(count + 1))).failedStep, "");
        libusb_exit(nullptr);
    }
}

// Without a state file: one in-memory key for the life of the process.
TEST_F(StandaloneChild, DISABLED_OneKeyInMemory) {
    // The key has to exist before the next exchange: Address(1) is evaluated as an argument, ahead
    // of the init inside RunExchange.
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_exit(nullptr);
    ASSERT_EQ(RunExchange(vbus::Address(1), LabelFrame("kept")).failedStep, "");
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(vbus::KeyOf(1).Label(), "kept");
}

// Opens the bus a few times on a state file it cannot use: every init fails.
TEST_F(StandaloneChild, DISABLED_InitFails) {
    // Repeated in one process because the parent expects a single message on stderr however often
    // init fails.
    for (int i = 0; i < 3; ++i) EXPECT_NE(libusb_init(nullptr), 0);
}

// What a tool asks before it starts: the problem, which the bus then keeps to itself.
TEST_F(StandaloneChild, DISABLED_AskForTheProblem) {
    // Asked before the first init. The parent checks that the failing init after it prints
    // nothing.
    const char* problem = tolvex_vbus_state_problem();
    std::ofstream(Out()) << (problem ? problem : "(none)");
    EXPECT_NE(libusb_init(nullptr), 0);
}

TEST_F(StandaloneChild, DISABLED_LoadsAndAnswers) {
    // Address 2 is where Standalone::Fixture() puts its key.
    Outcome out = RunExchange(2, {83});
    EXPECT_EQ(out.failedStep, "");
}

// Changes the stored state (labels of varying length) and the RAM state (random draws)
// until it is killed.
TEST_F(StandaloneChild, DISABLED_WriteForever) {
    for (int i = 0;; ++i) {
        // Lengths cycle through 1 to 31, which the key accepts, so each label is a real change to
        // the stored state. Results are ignored because the process is killed somewhere in
        // between.
        RunExchange(2, LabelFrame(std::string(static_cast<size_t>(i % 31 + 1), static_cast<char>('a' + i % 26))));
        RunExchange(2, {182, 8});
    }
}

// File permissions must apply to this process, also when the tests run as root.
void BecomeNobody() {
    // The order matters: groups and group id go first, since a process that has given up user id 0
    // may no longer change them. 65534 is also the owner that the parent test gives the files.
    if (geteuid() != 0) return;
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
}

// What the host saw of one exchange: the transport step that failed, or the status.
std::string Seen(const Outcome& out) {
    // Reads the status low byte first, so {0x92, 0xFF} gives "status -110". The answer may be
    // indexed because an exchange without a failed step has a full report.
    if (!out.failedStep.empty()) return out.failedStep;
    return "status " + std::to_string(static_cast<int16_t>(out.answer[0] | out.answer[1] << 8));
}

// Builds the PIN command: 181, the byte 1, the PIN's length and the PIN, so "user0" becomes {181,
// 1, 5, 'u', 's', 'e', 'r', '0'}.
Bytes UserPinFrame(const std::string& pin) {
    Bytes frame = {181, 1, static_cast<uint8_t>(pin.size())};
    frame.insert(frame.end(), pin.begin(), pin.end());
    return frame;
}

// Selects APP0 of the fixture, tries eight wrong user PINs, then the right one.
TEST_F(StandaloneChild, DISABLED_GuessPins) {
    BecomeNobody();
    // Opened after the change of user, so the parent has to make this file writable for others
    // beforehand. It gets ten lines: the select, eight wrong PINs, the right one.
    std::ofstream out(Out());
    out << Seen(RunExchange(2, {216, 0})) << "\n";
    // More attempts than the fixture's 3 tries, so tries that were counted would lock the PIN
    // before the right one comes.
    for (int i = 0; i < 8; ++i) out << Seen(RunExchange(2, UserPinFrame("wrong"))) << "\n";
    out << Seen(RunExchange(2, UserPinFrame("user0"))) << "\n";
}

// A later process: is APP0's user still logged in?
TEST_F(StandaloneChild, DISABLED_StillLoggedIn) {
    BecomeNobody();
    ASSERT_EQ(libusb_init(nullptr), 0);
    auto verified = vbus::KeyOf(1).State().applications[0].verifiedPin;
    // With nobody logged in the optional is empty, compares unequal and gives "not logged in".
    std::ofstream(Out()) << (verified == vkey::PinType::User ? "logged in" : "not logged in");
    libusb_exit(nullptr);
}

// A hash session opened by one process and finished by the next, as on a real key.
TEST_F(StandaloneChild, DISABLED_OpenHash) {
    Outcome open = RunExchange(2, {193});
    ASSERT_EQ(Seen(open), "status 0");
    // The number the key gave the session follows the two status bytes. It is handed to FinishHash
    // through the out file, as decimal text.
    uint8_t session = open.answer[2];
    // The length of the data takes two bytes, low byte first, so 3, 0 announces the three bytes
    // "abc".
    ASSERT_EQ(Seen(RunExchange(2, {194, session, 3, 0, 'a', 'b', 'c'})), "status 0");
    std::ofstream(Out()) << int(session);
}

TEST_F(StandaloneChild, DISABLED_FinishHash) {
    int session = 0;
    // The temporary stream is closed at the end of this statement, before the same file is opened
    // again for the digest, which truncates it.
    std::ifstream(Out()) >> session;
    Outcome final = RunExchange(2, {195, static_cast<uint8_t>(session)});
    ASSERT_EQ(Seen(final), "status 0");
    std::ofstream out(Out());
    // The 32-byte digest sits at offsets 2 to 33, behind the status. It is printed one half-byte
    // at a time, which keeps leading zeros.
    for (int i = 2; i < 34; ++i) out << std::hex << (final.answer[i] >> 4) << (final.answer[i] & 15);
}

// Gives each test its own directory with a state file path and an out file path, and runs children
// on them. The parent does not open the bus; it sees the children's exit codes, their stderr and
// the files they leave.
class Standalone : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vkey_test.XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and holds
        // the real name afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        state_ = dir_ + "/key.json";
        out_ = dir_ + "/out";
    }
    void TearDown() override {
        // A test may have left the directory read-only, and files cannot be unlinked from it then.
        // The bus's lock and temporary files are removed too, because rmdir needs an empty
        // directory.
        chmod(dir_.c_str(), 0700);
        for (const std::string& f : {state_, state_ + ".lock", state_ + ".tmp", out_, err_}) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> Environment() const {
        return {"TOLVEX_VKEY_STATE=" + state_, "TOLVEX_VKEY_TEST_OUT=" + out_};
    }
    int Child(const std::string& test, bool quiet = false) { return RunChild(test, Environment(), quiet, err_); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // A state file with one key at address 2 holding the whole stored state of FullKey():
    // APP0 with user PIN "user0", 3 tries of 3.
    static nlohmann::json Fixture() {
        // The next address is 3 because 2 is taken by the one device here. The key's part is
        // StoredJson, so what FullKey holds only in RAM, such as its login, does not come from
        // this file.
        return {{"format", 1},
                {"nextAddress", 3},
                {"devices", nlohmann::json::array({{{"vendor", 0x3689},
                                                    {"product", 0x8762},
                                                    {"bus", 1},
                                                    {"address", 2},
                                                    {"key", FullKey().StoredJson()}}})}};
    }
    // The lines a child wrote to stderr that come from the bus.
    std::vector<std::string> BusMessages() const {
        std::vector<std::string> lines;
        // Keeps the lines with the bus's "vbus: " prefix, so whatever else a child prints to
        // stderr does not disturb the counts.
        std::istringstream in(Read(err_));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("vbus: ", 0) == 0) lines.push_back(line);
        return lines;
    }
    // The stderr file lies outside dir_, so it can still be created when a test makes that
    // directory read-only. The process id in its name keeps test runs at the same time apart.
    std::string dir_, state_, out_, err_ = "/tmp/vkey_test_child_stderr." + std::to_string(getpid());
};

TEST_F(Standalone, KeyPersistsAcrossProcesses) {
    ASSERT_EQ(Child("LabelTheKey"), 0);
    struct stat info;
    ASSERT_EQ(stat(state_.c_str(), &info), 0);
    // Readable and writable by the owner alone, since the file holds the key's private values.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    nlohmann::json saved = nlohmann::json::parse(std::ifstream(state_));
    ASSERT_EQ(saved["devices"].size(), 1u);
    EXPECT_EQ(saved["devices"][0]["product"], 0x8762);
    EXPECT_EQ(saved["devices"][0]["key"]["label"], "persisted");
    // A fresh file's bus is its own (numbered after the file, never the older files'
    // bus 1), so keys of different files have different names and locks.
    int bus = 0;
    // Takes the first number of the child's note, the bus it saw through libusb, to compare with
    // the one saved in the file.
    std::ifstream(out_) >> bus;
    EXPECT_EQ(saved["devices"][0]["bus"], bus);
    EXPECT_GE(bus, 2);
    EXPECT_LE(bus, 251);

    // Reads both the state file and the note left by the first child, so the out file must not be
    // touched in between.
    EXPECT_EQ(Child("FindTheSameKey"), 0);
}

TEST_F(Standalone, ProcessesAtOnceShareTheKeyUnderTheLock) {
    std::vector<std::thread> children;
    std::atomic<int> failed{0};
    // Child() blocks until its process ends, so a thread per child is what makes the three run at
    // once. They start from no state file, so creating it is part of the contest.
    for (int i = 0; i < 3; ++i)
        children.emplace_back([&] {
            if (Child("CountInTheLabel") != 0) ++failed;
        });
    for (std::thread& t : children) t.join();
    EXPECT_EQ(failed.load(), 0);
    nlohmann::json saved = nlohmann::json::parse(std::ifstream(state_));
    ASSERT_EQ(saved["devices"].size(), 1u);
    // 3 processes * 40 rounds, counted from 0. A lost update would leave a smaller number.
    EXPECT_EQ(saved["devices"][0]["key"]["label"], "120");
}

TEST_F(Standalone, WithoutAStateFileTheKeyLivesInMemory) {
    // The empty environment, together with SpawnChild dropping inherited settings, leaves the
    // child without a state file. The check after it makes sure none appeared at the usual path.
    EXPECT_EQ(RunChild("OneKeyInMemory", {}), 0);
    EXPECT_NE(access(state_.c_str(), F_OK), 0);
}

// Each broken file: init fails every time, one message names the file, the field and
// the problem, and the file is left exactly as it was.
TEST_F(Standalone, BrokenStateFilesAreRefusedWithTheFieldNamed) {
    using Edit = std::function<void(nlohmann::json&)>;
    std::string valid = Fixture().dump(1);
    struct Case {
        const char* what;
        std::string text;   // the file as written, or empty to apply `edit` to the fixture
        Edit edit;
        std::string message;
    };
    // The return type is spelled out so that a reference comes back; a deduced type would be a
    // copy, and the edits would not reach the fixture.
    auto key = [](nlohmann::json& j) -> nlohmann::json& { return j["devices"][0]["key"]; };
    // Values kept as hex take two digits per byte: 10000 digits are 5000 bytes, 62 digits are 31.
    // The range for the remaining tries ends at that PIN's own maximum, 3 for the user PIN, and
    // the maximum itself may be at most 15.
    std::vector<Case> cases = {
        {"empty", " \n", nullptr, "the file is empty"},
        {"truncated", valid.substr(0, valid.size() / 2), nullptr, "not valid JSON (at byte"},
        {"not an object", "[1, 2]", nullptr, "not a JSON object"},
        {"other format", "", [](nlohmann::json& j) { j["format"] = 2; }, "format: unknown version 2"},
        {"address as text", "", [](nlohmann::json& j) { j["devices"][0]["address"] = "2"; },
         "devices[0].address: not an integer"},
        {"duplicate address", "",
         [](nlohmann::json& j) { j["devices"].push_back({{"vendor", 1}, {"product", 2}, {"address", 2}}); },
         "devices[1].address: 2 is used twice"},
        {"retries -1", "", [&](nlohmann::json& j) { key(j)["applications"][0]["userPin"]["remainingRetries"] = -1; },
         "devices[0].key.applications[0].userPin.remainingRetries: -1 is outside 0..3"},
        {"retries 99 of 3", "",
         [&](nlohmann::json& j) { key(j)["applications"][0]["userPin"]["remainingRetries"] = 99; },
         "devices[0].key.applications[0].userPin.remainingRetries: 99 is outside 0..3"},
        {"max retries 16", "", [&](nlohmann::json& j) { key(j)["applications"][1]["adminPin"]["maxRetries"] = 16; },
         "devices[0].key.applications[1].adminPin.maxRetries: 16 is outside 0..15"},
        {"5000-byte file", "",
         [&](nlohmann::json& j) { key(j)["applications"][0]["files"][3]["data"] = std::string(10000, 'a'); },
         "devices[0].key.applications[0].files[3].data: 5000 bytes, more than 1024"},
        {"long name", "", [&](nlohmann::json& j) { key(j)["applications"][0]["name"] = std::string(32, 'n'); },
         "devices[0].key.applications[0].name: 32 bytes, more than 31"},
        {"label a number", "", [&](nlohmann::json& j) { key(j)["label"] = 7; },
         "devices[0].key.label: not a string or {\"hex\": ...}"},
        {"short SM2 value", "", [&](nlohmann::json& j) { key(j)["keySlots"][2]["signKey"]["x"] = std::string(62, '1'); },
         "devices[0].key.keySlots[2].signKey.x: 31 bytes, not 32"},
        {"bad hex", "", [&](nlohmann::json& j) { key(j)["identity"]["chipId"] = std::string(32, 'g'); },
         "devices[0].key.identity.chipId: "},
        {"missing field", "", [&](nlohmann::json& j) { key(j)["keySlots"][1].erase("rsaKey"); },
         "devices[0].key.keySlots[1].rsaKey: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        if (c.edit) {
            nlohmann::json j = Fixture();
            c.edit(j);
            text = j.dump(1);
        }
        Write(state_, text);
        // Exit code 0 means that all three inits in the child failed, as InitFails expects.
        EXPECT_EQ(Child("InitFails", /*quiet=*/true), 0);
        std::vector<std::string> messages = BusMessages();
        ASSERT_EQ(messages.size(), 1u) << Read(err_);
        // Compares the start of the line only, so a row may leave the tail open, as the truncated
        // file and the bad hex do.
        EXPECT_EQ(messages[0].rfind("vbus: " + state_ + ": " + c.message, 0), 0u) << messages[0];
        // The bus must not repair or replace a file it refused: the bytes have to be the ones
        // written above.
        EXPECT_EQ(Read(state_), text);
    }
}

// A tool can ask for the problem and report it itself; the bus then stays quiet.
TEST_F(Standalone, ToolsGetTheProblemInsteadOfAPrintedLine) {
    nlohmann::json j = Fixture();
    j["devices"][0]["key"]["applications"][0]["userPin"]["remainingRetries"] = 9;
    Write(state_, j.dump());
    EXPECT_EQ(Child("AskForTheProblem", /*quiet=*/true), 0);
    // The same text as the printed message, but without the "vbus: " prefix.
    EXPECT_EQ(Read(out_),
              state_ + ": devices[0].key.applications[0].userPin.remainingRetries: 9 is outside 0..3");
    EXPECT_TRUE(BusMessages().empty()) << Read(err_);
}

// Files the process may not change: a wrong PIN is never answered unless its try was
// saved, and "verified" is only answered when the login was kept for the next process.
TEST_F(Standalone, StateThatCannotBeSavedIsNeverAnswered) {
    // A row gives the modes of the directory, the state file and the lock file, and what GuessPins
    // should see with them.
    struct Case {
        const char* what;
        mode_t directory, file, lock;
        std::vector<std::string> expected;   // select, 8 wrong PINs, the right PIN
        const char* message;                 // in the one line the bus prints
        const char* laterLogin;
    };
    // Lays the expected results out in the order GuessPins writes them: one select, eight times
    // the wrong PIN, one right PIN.
    auto road = [](const char* select, const char* wrong, const char* right) {
        std::vector<std::string> lines = {select};
        lines.insert(lines.end(), 8, wrong);
        lines.push_back(right);
        return lines;
    };
    // In the first two rows a wrong PIN ends as a failed "set" rather than a status, so the host
    // learns nothing from it, and the right PIN still works afterwards. Their lock file is
    // writable and the login reaches the next process; in the third row it is read-only and the
    // login does not.
    std::vector<Case> cases = {
        {"directory read-only", 0500, 0600, 0600, road("status 0", "set", "status 0"), "cannot create", "logged in"},
        {"state file read-only", 0700, 0400, 0600, road("status 0", "set", "status 0"), "is read-only", "logged in"},
        // Not even the login can be kept: selecting fails, so no PIN is ever checked.
        {"nothing writable", 0500, 0600, 0400, road("set", "status -110", "status -110"), "is read-only",
         "not logged in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row before may have closed the directory, so it is opened again before its files are
        // removed.
        chmod(dir_.c_str(), 0700);
        for (const std::string& f : {state_, state_ + ".lock", state_ + ".tmp"}) unlink(f.c_str());
        std::string original = Fixture().dump(1);
        Write(state_, original);
        Write(state_ + ".lock", "");
        Write(out_, "");
        for (const std::string& f : {dir_, state_, state_ + ".lock", out_}) {
            // Run as root, the children switch to user 65534, so the files must belong to that
            // user for the owner's mode bits to apply. Run as another user, parent and child are
            // already the same owner.
            if (geteuid() == 0) {
                ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
            }
        }
        chmod(state_.c_str(), c.file);
        chmod((state_ + ".lock").c_str(), c.lock);
        chmod(out_.c_str(), 0666);
        // Set last, after the files have been created in the directory.
        chmod(dir_.c_str(), c.directory);

        ASSERT_EQ(Child("GuessPins", /*quiet=*/true), 0) << Read(err_);
        std::vector<std::string> seen;
        std::istringstream lines(Read(out_));
        for (std::string line; std::getline(lines, line);) seen.push_back(line);
        EXPECT_EQ(seen, c.expected);
        std::vector<std::string> messages = BusMessages();
        // One message for the whole run, although eight or more commands hit the same problem.
        ASSERT_EQ(messages.size(), 1u) << Read(err_);
        EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find(dir_), std::string::npos) << messages[0];
        // The file keeps its tries, its content and its mode.
        EXPECT_EQ(Read(state_), original);
        struct stat info;
        ASSERT_EQ(stat(state_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.file);

        // A separate process, so it can see a login only if the first one left it on disk.
        ASSERT_EQ(Child("StillLoggedIn", /*quiet=*/true), 0) << Read(err_);
        EXPECT_EQ(Read(out_), c.laterLogin);
    }
}

// A writer killed at any moment leaves a state file that loads, whole.
TEST_F(Standalone, WritersKilledAtAnyMomentLeaveALoadableFile) {
    Write(state_, Fixture().dump(1));
    std::mt19937 random(14);
    // The state file is carried from round to round, so each writer starts on what the killed one
    // before it left.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = SpawnChild("WriteForever", Environment(), /*quiet=*/true);
        ASSERT_GT(pid, 0);
        // Between 20 and about 120 milliseconds, so the kill lands at varying points of the
        // writer's work. The seed is fixed, but the point reached still depends on timing.
        usleep(20000 + random() % 100000);
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the child before the file is read, so the writer is certainly gone. The file is
        // then checked in three ways: it parses, the key loads from it, and a new process gets an
        // answer from that key.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        nlohmann::json saved = nlohmann::json::parse(Read(state_));
        ASSERT_EQ(saved["devices"].size(), 1u);
        EXPECT_NO_THROW(vkey::Key::FromJson(saved["devices"][0]["key"]));
        ASSERT_EQ(Child("LoadsAndAnswers", /*quiet=*/true), 0) << Read(err_);
    }
    EXPECT_NE(nlohmann::json::parse(Read(state_))["devices"][0]["key"]["label"], "lab\xff\x01");
}

// What a key keeps in RAM between two commands reaches the next process.
TEST_F(Standalone, HashSessionCarriesToTheNextProcess) {
    Write(state_, Fixture().dump(1));
    ASSERT_EQ(Child("OpenHash", /*quiet=*/true), 0);
    ASSERT_EQ(Child("FinishHash", /*quiet=*/true), 0);
    // The digest of "abc", as in the Sm3State test. Getting it shows that both the session and the
    // bytes hashed by the first child reached the second.
    EXPECT_EQ(Read(out_), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST_F(Standalone, UnreadableStateFileFailsInitAndIsLeftAlone) {
    { std::ofstream(state_) << "{ not json"; }
    // The child fails at its first assertion, the init, and so must not have replaced the file
    // with a new key's state.
    EXPECT_NE(Child("LabelTheKey", /*quiet=*/true), 0);
    std::ifstream in(state_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{ not json");
}

}  // namespace
