// The testbed: bus 1 with its root hub, devices plugged and unplugged with their
// sysfs entries, device nodes and uevents, and the control API tests use.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testbed_internal.h"

namespace usbfs {

namespace {

constexpr uint16_t kHubVendor = 0x1d6b;  // the Linux Foundation's root hubs
constexpr uint16_t kHubProduct = 0x0002;
constexpr uint8_t kHidClass = 3;
constexpr uint8_t kHubClass = 9;
constexpr uint8_t kVendorClass = 0xff;
constexpr uint16_t kHidReportDescriptorLength = 34;

using Bytes = vkey::Bytes;

void PutLe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// What the kernel exposes as the "descriptors" attribute: the device descriptor,
// then the whole active configuration (configuration, interface 0, class-specific
// descriptor, one interrupt IN endpoint).
Bytes Descriptors(uint16_t vendor, uint16_t product, uint8_t interfaceClass) {
    bool hid = interfaceClass == kHidClass;
    Bytes out = {18, 1};
    PutLe16(out, 0x0200);                                        // bcdUSB
    out.insert(out.end(), {interfaceClass == kHubClass ? kHubClass : uint8_t{0}, 0, 0, 64});
    PutLe16(out, vendor);
    PutLe16(out, product);
    PutLe16(out, 0x0100);                                        // bcdDevice
    out.insert(out.end(), {1, 2, 0, 1});                         // strings, one configuration

    uint16_t total = 9 + 9 + (hid ? 9 : 0) + 7;
    out.insert(out.end(), {9, 2});
    PutLe16(out, total);
    out.insert(out.end(), {1, 1, 0, 0x80, 50});                  // bus powered, 100 mA
    out.insert(out.end(), {9, 4, 0, 0, 1, interfaceClass, 0, 0, 0});
    if (hid) {
        out.insert(out.end(), {9, 0x21});
        PutLe16(out, 0x0111);                                    // HID 1.11
        out.insert(out.end(), {0, 1, 0x22});
        PutLe16(out, kHidReportDescriptorLength);
    }
    out.insert(out.end(), {7, 5, 0x81, 3});
    PutLe16(out, 64);
    out.push_back(10);
    return out;
}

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
std::string DeviceRecord(const Device& device, uint8_t interfaceClass) {
    char address[4], line[128];
    std::snprintf(address, sizeof address, "%03u", device.address);
    std::string record = "P: " + device.sysPath.substr(std::strlen("/sys")) + "\n";
    record += "N: bus/usb/001/" + std::string(address) + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\n";
    record += "E: DEVNUM=" + std::string(address) + "\n";
    record += "E: DEVNAME=" + device.node + "\n";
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

std::string NodePath(uint8_t address) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03u", address);
    return path;
}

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

bool Testbed::State::TakeFault(Fault fault, int* value) {
    FaultSlot& slot = faults[fault];
    if (!slot.armed) return false;
    slot.armed = false;
    *value = slot.value;
    return true;
}

namespace {

// Addresses are not handed out twice while free ones remain: a re-plugged key must
// get a new device name. Past 127 the search wraps and skips addresses in use.
uint8_t NextAddress(Testbed::State& state) {
    for (int tries = 0; tries < 126; ++tries) {
        int candidate = state.nextAddress;
        state.nextAddress = candidate >= 127 ? 2 : candidate + 1;
        if (!state.byNode.count(NodePath(static_cast<uint8_t>(candidate)))) return static_cast<uint8_t>(candidate);
    }
    throw std::runtime_error("usbfs: no free USB address");
}

[[noreturn]] void ThrowFailure(const std::string& what, GError* error) {
    std::string message = "usbfs: " + what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

// Plugs a device: its node gets the ioctl handler before the device appears, so a
// client woken by the "add" uevent can open it at once.
std::shared_ptr<Device> PlugOne(Testbed::State& state, uint16_t vendor, uint16_t product,
                                std::shared_ptr<vkey::Key> key, int id, bool rootHub = false) {
    auto device = std::make_shared<Device>();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        device->id = id != 0 ? id : state.nextId++;
        device->vendor = vendor;
        device->product = product;
        device->address = rootHub ? 1 : NextAddress(state);
        device->sysPath = rootHub ? "/sys/devices/usb1" : "/sys/devices/usb1/1-" + std::to_string(state.nextPort++);
        device->node = NodePath(device->address);
        device->key = std::move(key);
        device->driverBound = device->key != nullptr;  // the kernel's HID driver takes every key
        state.byNode[device->node] = device;
        if (!rootHub) state.devices[device->id] = device;
    }
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(state.testbed, device->node.c_str(), state.handler, &error))
        ThrowFailure("cannot emulate " + device->node, error);
    uint8_t interfaceClass = rootHub ? kHubClass : device->key ? kHidClass : kVendorClass;
    if (!umockdev_testbed_add_from_string(state.testbed, DeviceRecord(*device, interfaceClass).c_str(), &error))
        ThrowFailure("cannot add " + device->sysPath, error);
    return device;
}

void UnplugOne(Testbed::State& state, const std::shared_ptr<Device>& device) {
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!device->plugged) return;
        device->plugged = false;
        device->claimedBy = nullptr;
        device->answer.clear();
        state.byNode.erase(device->node);
    }
    // The uevent is built from the sysfs entry, so it goes out before the entry goes;
    // umockdev's removal itself announces nothing.
    umockdev_testbed_uevent(state.testbed, device->sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(state.testbed, device->sysPath.c_str());
    umockdev_testbed_detach_ioctl(state.testbed, device->node.c_str(), nullptr);
}

std::shared_ptr<Device> Find(Testbed::State& state, int id) {
    auto it = state.devices.find(id);
    if (it == state.devices.end()) throw std::out_of_range("usbfs: no device with this id");
    return it->second;
}

}  // namespace

Testbed::Testbed() : state_(std::make_unique<State>()) {
    if (!PreloadActive())
        throw std::runtime_error("usbfs: the umockdev preload library is not loaded (run under umockdev-wrapper)");
    state_->testbed = umockdev_testbed_new();
    state_->handler = umockdev_ioctl_base_new();
    ConnectHandler(*state_);
    PlugOne(*state_, kHubVendor, kHubProduct, nullptr, 0, true);
}

// Freeing the testbed takes every device, node and ioctl socket with it.
Testbed::~Testbed() {
    g_object_unref(state_->testbed);
    ForgetNodes(*state_);
    g_object_unref(state_->handler);
}

int Testbed::PlugKey(uint16_t product) {
    return PlugOne(*state_, kKeyVendor, product, std::make_shared<vkey::Key>(), 0)->id;
}

int Testbed::PlugDevice(uint16_t vendor, uint16_t product) { return PlugOne(*state_, vendor, product, nullptr, 0)->id; }

void Testbed::Unplug(int id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        device = Find(*state_, id);
    }
    UnplugOne(*state_, device);
}

void Testbed::Replug(int id) {
    std::shared_ptr<Device> old;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        old = Find(*state_, id);
    }
    UnplugOne(*state_, old);
    if (old->key) old->key->PowerCycle();
    PlugOne(*state_, old->vendor, old->product, old->key, id);
}

uint8_t Testbed::BusNumber(int id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Find(*state_, id)->busNumber;
}

uint8_t Testbed::Address(int id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Find(*state_, id)->address;
}

vkey::Key& Testbed::KeyOf(int id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::shared_ptr<Device> device = Find(*state_, id);
    if (!device->key) throw std::out_of_range("usbfs: this device is not a key");
    return *device->key;
}

namespace {

// A client's close reaches umockdev's worker thread a little after close() returned.
// The counts below first wait (up to five seconds) for every node to be closed, so that
// right after an exchange they describe the bus as the client left it.
std::unique_lock<std::mutex> Settled(Testbed::State& state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        std::vector<UMockdevIoctlClient*> closed;
        std::vector<UMockdevIoctlData*> drop;
        SweepClosedNodes(state, closed, drop);
        for (UMockdevIoctlData* d : drop) g_object_unref(d);
        for (UMockdevIoctlClient* client : closed) g_object_unref(client);
        if (state.nodes.empty() || std::chrono::steady_clock::now() > deadline) return lock;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        lock.lock();
    }
}

}  // namespace

bool Testbed::DriverBound(int id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Find(*state_, id)->driverBound;
}

bool Testbed::Claimed(int id) {
    auto lock = Settled(*state_);
    return Find(*state_, id)->claimedBy != nullptr;
}

int Testbed::OpenNodes() {
    auto lock = Settled(*state_);
    return static_cast<int>(state_->nodes.size());
}

void Testbed::InjectFault(Fault fault, int value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults[fault] = FaultSlot{true, value};
}

std::vector<ControlRecord> Testbed::Log() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
}

void Testbed::ClearLog() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
}

Counters Testbed::GetCounters() {
    auto lock = Settled(*state_);
    return state_->counters;
}

void Testbed::ResetCounters() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->counters = Counters{};
}

}  // namespace usbfs
