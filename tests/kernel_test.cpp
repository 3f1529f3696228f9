// The real-kernel tier, run as root inside the test guest (scripts/kernel_guest.sh):
// the unchanged library on Debian's libusb-1.0 against the kernel's own usbfs and
// usbhid, virtual keys plugged through vhci_hcd. First what the real kernel does
// that no emulation of it showed, then the shared end-to-end scenarios, then the
// cost of one exchange on this tier (the KernelMeasure tests, also `make bench`).
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "TolvexSKF.h"
#include "kernel_tier.h"

namespace {

using scenarios::KernelBus;
using usbip::ControlRecord;

// The GET_STATE frame of SkfTransfer: opcode 174, key slot 1; a three-byte answer.
int OneExchange(const std::string& name) {
    unsigned char request[4] = {0, 174, 1, 0};
    unsigned char response[3] = {};
    return Tolvex().SkfTransfer(request, 3, response, 3, const_cast<char*>(name.c_str()));
}

std::string Describe(const usbip::Setup& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x %u", s.requestType, s.request, s.value, s.index, s.length);
    return text;
}

std::vector<std::string> RequestsSince(KernelBus& bus, int id, size_t from) {
    std::vector<ControlRecord> log = bus.AllRequests(id);
    std::vector<std::string> requests;
    for (size_t i = from; i < log.size(); ++i) requests.push_back(Describe(log[i].setup));
    return requests;
}

// The library's libusb-1.0.so.0 is Debian's, from the system's library directory.
TEST(KernelTier, LibraryRunsOnTheSystemLibusb) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "libusb_init"), &info), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, resolved), nullptr);
    EXPECT_EQ(std::string(resolved).rfind("/usr/lib/", 0), 0u) << resolved;
}

// The kernel enumerates the key as a key's firmware is enumerated: descriptors,
// configuration, then usbhid's probe (SET_IDLE, report descriptor); it never asks
// for a report on its own.
TEST(KernelTier, KernelEnumeratesTheKeyAndBindsUsbhid) {
    KernelBus bus;
    int id = bus.PlugKey();
    EXPECT_EQ(bus.DeviceOf(id).InterfaceDriver(), "usbhid");
    std::vector<std::string> requests = RequestsSince(bus, id, 0);
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.front().substr(0, 10), "80 06 0100");  // the device descriptor first
    EXPECT_NE(std::find(requests.begin(), requests.end(), "00 09 0001 0000 0"), requests.end());  // configuration 1
    std::vector<std::string> probe(requests.end() - 2, requests.end());
    EXPECT_EQ(probe, (std::vector<std::string>{"21 0a 0000 0000 0", "81 06 2200 0000 30"}));
    EXPECT_TRUE(bus.Transfers().empty());
}

// The kernel re-probes the key after every exchange: the library's release and
// re-attach make usbhid bind again, which costs the key a SET_IDLE and a read of its
// report descriptor after every command, and gives the key a new HID device each time.
TEST(KernelTier, EveryExchangeMakesUsbhidProbeTheKeyAgain) {
    KernelBus bus;
    int id = bus.PlugKey();
    std::string name = bus.Name(id);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        size_t before = bus.AllRequests(id).size();
        size_t bindings = bus.Log().HidBindings(scenarios::kKeyProduct).size();
        ASSERT_EQ(OneExchange(name), 0);
        EXPECT_EQ(RequestsSince(bus, id, before),
                  (std::vector<std::string>{"21 09 0302 0000 257", "a1 01 0301 0000 257", "21 0a 0000 0000 0",
                                            "81 06 2200 0000 30"}));
        auto after = bus.Log().HidBindings(scenarios::kKeyProduct);
        ASSERT_EQ(after.size(), bindings + 1);
        EXPECT_NE(after.back().text, after[after.size() - 2].text);  // 0003:3689:8762.000N counts up
        EXPECT_EQ(bus.DeviceOf(id).InterfaceDriver(), "usbhid");
    }
}

// The key pulled out while the library holds it, with its SET_REPORT pending: the
// exchange fails as a SET_REPORT failure, nothing stays open, the name is gone, and
// the key is back under a new name once plugged again.
TEST(KernelTier, KeyPulledOutWhileClaimed) {
    KernelBus bus;
    int id = bus.PlugKey();
    std::string before = bus.Name(id);
    bus.DeviceOf(id).InjectFault(usbip::Fault::VanishOnSetReport);
    EXPECT_EQ(OneExchange(before), -93);
    EXPECT_EQ(bus.OpenHandles(), 0);
    for (int i = 0; i < 500 && bus.DeviceOf(id).Plugged(); ++i) usleep(10000);
    EXPECT_FALSE(bus.DeviceOf(id).Plugged());
    ULONG state = 7;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>(before.c_str()), &state), SAR_OK);
    EXPECT_EQ(state, 0u);

    bus.Replug(id);
    std::string after = bus.Name(id);
    EXPECT_NE(after, before);
    EXPECT_EQ(OneExchange(after), 0);
    EXPECT_EQ(bus.DeviceOf(id).InterfaceDriver(), "usbhid");
}

class KernelScenario : public ::testing::TestWithParam<scenarios::Scenario> {};

TEST_P(KernelScenario, Runs) {
    KernelBus bus;
    GetParam().run(bus);
}

INSTANTIATE_TEST_SUITE_P(Roads, KernelScenario, ::testing::ValuesIn(scenarios::All()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the cost of an exchange on this tier (figures for the README) ----------------

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void PrintSpread(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("kernel tier: %s: median %.2f ms, 10%% %.2f ms, 90%% %.2f ms over %zu\n", what,
                values[values.size() / 2], values[values.size() / 10], values[values.size() * 9 / 10],
                values.size());
}

TEST(KernelMeasure, WholeExchangeAndWhatTheKeyReceives) {
    KernelBus bus;
    int id = bus.PlugKey();
    std::string name = bus.Name(id);
    constexpr int kExchanges = 100;
    size_t before = bus.AllRequests(id).size();
    std::vector<double> times;
    for (int i = 0; i < kExchanges; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(OneExchange(name), 0);
        times.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
    }
    std::vector<ControlRecord> log = bus.AllRequests(id);
    size_t requests = log.size() - before;
    std::printf("kernel tier: %zu requests reached the key for %d commands (%.1f per command)\n", requests,
                kExchanges, static_cast<double>(requests) / kExchanges);
    EXPECT_EQ(requests, 4u * kExchanges);
    // Where the time goes, from the key's side: the reports, then usbhid's probe.
    std::vector<double> reports, probe;
    for (size_t i = before; i + 3 < log.size(); i += 4) {
        reports.push_back((log[i + 1].microseconds - log[i].microseconds) / 1000.0);
        probe.push_back((log[i + 3].microseconds - log[i + 1].microseconds) / 1000.0);
    }
    PrintSpread("whole exchange (SkfTransfer)", times);
    PrintSpread("SET_REPORT to GET_REPORT at the key", reports);
    PrintSpread("GET_REPORT to usbhid's report descriptor read at the key", probe);
}

// The two transfers alone, on a handle that keeps the interface claimed.
TEST(KernelMeasure, ReportPairOnAClaimedHandle) {
    KernelBus bus;
    int id = bus.PlugKey();
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, scenarios::kKeyVendor,
                                                                   scenarios::kKeyProduct);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    std::vector<double> times;
    unsigned char report[257] = {0, 174, 1, 0};
    for (int i = 0; i < 200; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report, sizeof report, 1000), 257);
        ASSERT_EQ(libusb_control_transfer(handle, 0xA1, 1, 0x0301, 0, report, sizeof report, 1000), 257);
        times.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
        report[0] = 0;
        report[1] = 174;
        report[2] = 1;
    }
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
    libusb_close(handle);
    libusb_exit(context);
    EXPECT_EQ(bus.DeviceOf(id).InterfaceDriver(), "usbhid");
    PrintSpread("SET_REPORT + GET_REPORT on a claimed handle", times);
}

// The steps of one exchange as the library makes them, each timed: where the
// whole exchange's time goes on this tier.
TEST(KernelMeasure, StepsOfOneExchange) {
    KernelBus bus;
    bus.PlugKey();
    const char* steps[] = {"init",  "device list", "open",    "driver query", "detach", "claim",
                           "SET_REPORT + GET_REPORT", "release", "attach", "close", "exit"};
    constexpr size_t kSteps = sizeof steps / sizeof steps[0];
    std::vector<std::vector<double>> times(kSteps);
    for (int round = 0; round < 20; ++round) {
        size_t step = 0;
        auto mark = std::chrono::steady_clock::now();
        auto lap = [&] {
            auto now = std::chrono::steady_clock::now();
            times[step++].push_back(Milliseconds(now - mark));
            mark = now;
        };
        libusb_context* context = nullptr;
        ASSERT_EQ(libusb_init(&context), 0);
        lap();
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context, &list);
        lap();
        libusb_device_handle* handle = nullptr;
        for (ssize_t i = 0; i < count && !handle; ++i) {
            libusb_device_descriptor descriptor;
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == scenarios::kKeyVendor) {
                ASSERT_EQ(libusb_open(list[i], &handle), 0);
            }
        }
        libusb_free_device_list(list, 1);
        ASSERT_NE(handle, nullptr);
        lap();
        EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
        lap();
        EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
        lap();
        EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
        lap();
        unsigned char report[257] = {0, 174, 1, 0};
        EXPECT_EQ(libusb_control_transfer(handle, 0x21, 9, 0x0302, 0, report, sizeof report, 1000), 257);
        EXPECT_EQ(libusb_control_transfer(handle, 0xA1, 1, 0x0301, 0, report, sizeof report, 1000), 257);
        lap();
        EXPECT_EQ(libusb_release_interface(handle, 0), 0);
        lap();
        EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
        lap();
        libusb_close(handle);
        lap();
        libusb_exit(context);
        lap();
    }
    for (size_t i = 0; i < kSteps; ++i) PrintSpread(steps[i], times[i]);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || !usbip::VhciPresent()) {
        std::fprintf(stderr, "kernel_test runs as root with vhci_hcd loaded: start it with scripts/kernel_guest.sh\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
