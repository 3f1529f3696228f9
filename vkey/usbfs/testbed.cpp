// The testbed: the bus core's bus with its root hub, and the core's devices shown in it
// as they are plugged and unplugged, with their sysfs entries, device nodes and uevents.
// The bus keeps the number the core gave it, one per test process, so that keys of
// test processes running side by side have different names (and locks).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "nodes.h"

namespace usbfs {

namespace {

constexpr uint16_t kHubVendor = 0x1d6b;  // the Linux Foundation's root hubs
constexpr uint16_t kHubProduct = 0x0002;

using Bytes = vkey::Bytes;
using vbus::detail::Descriptors;
using vbus::detail::InterfaceClassOf;
using vbus::detail::kHubClass;

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// The device in umockdev's text format: the sysfs path, the node, the uevent
// properties udev would have stored, the attributes libusb reads.
std::string DeviceRecord(const BusDevice& device, const Entry& entry, uint8_t interfaceClass) {
    char bus[4], address[4], line[128];
    std::snprintf(bus, sizeof bus, "%03u", device.busNumber);
    std::snprintf(address, sizeof address, "%03u", device.address);
    std::string record = "P: " + entry.sysPath.substr(std::strlen("/sys")) + "\n";
    record += "N: " + entry.node.substr(std::strlen("/dev/")) + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + std::string(bus) + "\n";
    record += "E: DEVNUM=" + std::string(address) + "\n";
    record += "E: DEVNAME=" + entry.node + "\n";
    std::snprintf(line, sizeof line, "E: PRODUCT=%x/%x/100\n", device.vendor, device.product);
    record += line;
    std::snprintf(line, sizeof line, "A: busnum=%u\\n\nA: devnum=%u\\n\n", device.busNumber, device.address);
    record += line;
    std::snprintf(line, sizeof line, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", device.vendor, device.product);
    record += line;
    record += "A: speed=12\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n";
    record += "H: descriptors=" + Hex(Descriptors(device.vendor, device.product, interfaceClass)) + "\n";
    return record;
}

std::string NodePath(const BusDevice& device) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", device.busNumber, device.address);
    return path;
}

// The root hub's sysfs entry ("usbB"), under which its ports' devices are "B-N".
std::string HubPath(uint8_t busNumber) { return "/sys/devices/usb" + std::to_string(busNumber); }

}  // namespace

bool PreloadActive() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libumockdev-preload.so") != std::string::npos) return true;
    return false;
}

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kReexecMarker = "TOLVEX_USBFS_REEXECUTED";

// The path of the AddressSanitizer runtime this process loaded, if any.
std::string SanitizerRuntime() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t path = line.find('/');
        if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos) return line.substr(path);
    }
    return "";
}

}  // namespace

void EnsurePreload(char** argv) {
    if (PreloadActive() || std::getenv(kReexecMarker)) return;
    std::string preload = SanitizerRuntime();
    if (!preload.empty()) preload += ':';
    preload += kPreload;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(kReexecMarker, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("usbfs: cannot re-execute under the umockdev preload");
}

namespace {

[[noreturn]] void ThrowFailure(const std::string& what, GError* error) {
    std::string message = "usbfs: " + what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

std::unique_lock<std::mutex> BusLock() { return std::unique_lock<std::mutex>(vbus::detail::TheBus().mutex); }

// Shows a device: its node gets the ioctl handler before the device appears, so a
// client woken by the "add" uevent can open it at once.
void Show(Testbed::State& state, const Entry& entry, const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(state.testbed, entry.node.c_str(), state.handler, &error))
        ThrowFailure("cannot emulate " + entry.node, error);
    if (!umockdev_testbed_add_from_string(state.testbed, record.c_str(), &error))
        ThrowFailure("cannot add " + entry.sysPath, error);
}

}  // namespace

void Testbed::State::Plugged(const std::shared_ptr<BusDevice>& device) {
    Entry entry;
    std::string record;
    {
        auto lock = BusLock();
        std::string port = std::to_string(device->busNumber) + "-" + std::to_string(nextPort++);
        entry = Entry{device, HubPath(device->busNumber) + "/" + port, NodePath(*device)};
        record = DeviceRecord(*device, entry, InterfaceClassOf(*device));
        byNode[entry.node] = entry;
    }
    Show(*this, entry, record);
}

void Testbed::State::Unplugged(const std::shared_ptr<BusDevice>& device) {
    Entry entry;
    {
        auto lock = BusLock();
        auto it = byNode.find(NodePath(*device));
        if (it == byNode.end() || it->second.device != device) return;   // plugged before this testbed
        entry = std::move(it->second);
        byNode.erase(it);
    }
    // The uevent is built from the sysfs entry, so it goes out before the entry goes;
    // umockdev's removal itself announces nothing.
    umockdev_testbed_uevent(testbed, entry.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, entry.sysPath.c_str());
    umockdev_testbed_detach_ioctl(testbed, entry.node.c_str(), nullptr);
}

// A client's close reaches umockdev's worker thread a little after close() returned.
// Claims, open handles and counters are read only after every node is closed (or five
// seconds passed), so that right after an exchange they describe the bus as the client
// left it.
void Testbed::State::Settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<UMockdevIoctlClient*> closed;
        std::vector<UMockdevIoctlData*> drop;
        bool settled;
        {
            auto lock = BusLock();
            SweepClosedNodes(*this, closed, drop);
            settled = nodes.empty();
        }
        for (UMockdevIoctlData* d : drop) g_object_unref(d);
        for (UMockdevIoctlClient* client : closed) g_object_unref(client);
        if (settled || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Testbed::Testbed() : state_(std::make_unique<State>()) {
    if (!PreloadActive())
        throw std::runtime_error("usbfs: the umockdev preload library is not loaded (run under umockdev-wrapper)");
    vbus::Reset();
    state_->testbed = umockdev_testbed_new();
    state_->handler = umockdev_ioctl_base_new();
    ConnectHandler(*state_);
    auto hub = std::make_shared<BusDevice>();
    hub->vendor = kHubVendor;
    hub->product = kHubProduct;
    hub->address = 1;
    {
        auto lock = BusLock();
        hub->busNumber = vbus::detail::TheBus().busNumber;
    }
    Entry entry{hub, HubPath(hub->busNumber), NodePath(*hub)};
    std::string record = DeviceRecord(*hub, entry, kHubClass);
    {
        auto lock = BusLock();
        vbus::detail::Bus& bus = vbus::detail::TheBus();
        state_->rootHub = hub;
        state_->byNode[entry.node] = entry;
        bus.observer = state_.get();
    }
    Show(*state_, entry, record);
}

// Freeing the testbed takes every device, node and ioctl socket with it.
Testbed::~Testbed() {
    {
        auto lock = BusLock();
        vbus::detail::TheBus().observer = nullptr;
        vbus::detail::TheBus().events.clear();
    }
    g_object_unref(state_->testbed);
    ForgetNodes(*state_);
    g_object_unref(state_->handler);
}

}  // namespace usbfs
