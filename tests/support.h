// Shared fixture: a fresh virtual bus for every test, and small helpers to read
// what went over the wire.
#ifndef TOLVEX_TESTS_SUPPORT_H
#define TOLVEX_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "vbus/vbus.h"
#ifdef TOLVEX_TEST_MACOS
#include "vbus/iokit.h"
#endif

namespace testsupport {

// Each test source is built against the Linux build of the library on the
// virtual bus and, with TOLVEX_TEST_MACOS, against the macOS build on the IOKit
// stand-in. What differs between the two builds, as a test sees it; tests use it
// only where the builds are meant to differ.
struct Build {
    size_t leadingBytes;       // bytes before the opcode in a request report
    uint16_t reportLength;     // every SkfTransfer report
    uint16_t idReportLength;   // the ID-word and ID-version reads
    int maxRequestLength;      // Tolvex::SkfTransfer's bounds
    int maxResponseLength;
    uint8_t idVersionOpcode;
    bool readsChipId;          // false: Tolvex::GetChipID is "not supported", without an exchange
};
#ifdef TOLVEX_TEST_MACOS
constexpr Build kBuild = {0, 256, 256, 255, 256, 140, false};
#else
constexpr Build kBuild = {1, 257, 21, 256, 257, 1, true};
#endif

constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kGetReportType = 0xA1;

// The device name the library gives the key (the product only shows on Linux).
inline std::string KeyName(int id, uint16_t product = 0x8762) {
    char name[64];
#ifdef TOLVEX_TEST_MACOS
    (void)product;
    std::snprintf(name, sizeof name, "iohid:%llx", static_cast<unsigned long long>(vbus::iokit::EntryId(id)));
#else
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u 3689-%04x", vbus::BusNumber(id), vbus::Address(id),
                  product);
#endif
    return name;
}

// The command frames (from the opcode on) of every SET_REPORT so far.
inline std::vector<std::vector<uint8_t>> SentFrames() {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& record : vbus::Log())
        if (record.requestType == kSetReportType && record.result > 0 && !record.data.empty())
            frames.emplace_back(record.data.begin() + kBuild.leadingBytes, record.data.end());
    return frames;
}

// A status-only answer as a key sends it: the status, then zeros to the end of the
// report. Linux reads a bare two-byte answer the same way, but macOS refuses an
// answer shorter than the response asked for.
inline std::vector<uint8_t> StatusAnswer(int16_t status) {
    std::vector<uint8_t> answer(kBuild.reportLength, 0);
    answer[0] = static_cast<uint8_t>(static_cast<uint16_t>(status));
    answer[1] = static_cast<uint8_t>(static_cast<uint16_t>(status) >> 8);
    return answer;
}

inline std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, size_t n) {
    return {bytes.begin(), bytes.begin() + std::min(n, bytes.size())};
}

inline int Exchanges() { return static_cast<int>(SentFrames().size()); }

// Calls that failed and so have no partner call (an init without exit, a
// claim without release, ...); the bus counts failed calls too.
struct FailedCalls {
    int init = 0, list = 0, open = 0, detach = 0, claim = 0;
};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { vbus::Reset(); }

    // Plugs a key and connects to it; the log starts empty afterwards.
    DEVHANDLE ConnectNewKey(int* id = nullptr) {
        int key = vbus::PlugKey();
        if (id) *id = key;
        DEVHANDLE device = nullptr;
        std::string name = KeyName(key);
        EXPECT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
        vbus::ClearLog();
        return device;
    }

    // Every libusb resource taken was given back.
    static void ExpectBalanced(FailedCalls failed = FailedCalls()) {
        vbus::Counters c = vbus::GetCounters();
        EXPECT_EQ(c.init - failed.init, c.exit);
        EXPECT_EQ(c.getDeviceList - failed.list, c.freeDeviceList);
        EXPECT_EQ(c.open - failed.open, c.close);
        EXPECT_EQ(c.detach - failed.detach, c.attach);
        EXPECT_EQ(c.claim - failed.claim, c.release);
        EXPECT_EQ(c.liveDevices, 0);
        EXPECT_EQ(vbus::OpenHandles(), 0);
#ifdef TOLVEX_TEST_MACOS
        // And every CoreFoundation object the library was handed or retained is released.
        vbus::iokit::Objects objects = vbus::iokit::GetObjects();
        EXPECT_EQ(objects.managers + objects.sets + objects.devices + objects.properties + objects.collections +
                      objects.services,
                  0);
        EXPECT_EQ(objects.handedOut + objects.retains, objects.releases);
        EXPECT_EQ(objects.misuses, 0);
#endif
    }

    // Lets the key accept commands that need a verified user PIN.
    static void LogInUser(int id) {
        vkey::Application& application = vbus::KeyOf(id).State().applications[0];
        application.used = true;
        application.name = "APP";
        vbus::KeyOf(id).State().selectedApplication = 0;
        application.verifiedPin = vkey::PinType::User;
    }
};

}  // namespace testsupport

#endif
