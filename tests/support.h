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

namespace testsupport {

constexpr uint8_t kSetReportType = 0x21;
constexpr uint8_t kGetReportType = 0xA1;

inline std::string KeyName(int id, uint16_t product = 0x8762) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u 3689-%04x", vbus::BusNumber(id), vbus::Address(id),
                  product);
    return name;
}

// The command frames (bytes after the leading report byte) of every SET_REPORT so far.
inline std::vector<std::vector<uint8_t>> SentFrames() {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& record : vbus::Log())
        if (record.requestType == kSetReportType && record.result > 0 && !record.data.empty())
            frames.emplace_back(record.data.begin() + 1, record.data.end());
    return frames;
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
