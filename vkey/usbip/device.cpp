// The device served to vhci_hcd: its descriptors, the control requests a kernel and
// a program send it, and the USB/IP exchange that carries them over a socket pair.
#include "usbip/device.h"

#include "bus_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace usbip {

namespace {

// ---- the device's descriptors: the bus core's ------------------------------------

using vbus::detail::ConfigurationDescriptor;
using vbus::detail::DeviceDescriptor;
using vbus::detail::HidDescriptor;
using vbus::detail::kHidClass;
using vbus::detail::kInterruptEndpoint;
using vbus::detail::kVendorClass;
using vbus::detail::ReportDescriptor;
using vbus::detail::StringDescriptor;

uint8_t InterfaceClass(bool hid) { return hid ? kHidClass : kVendorClass; }

// ---- the USB/IP exchange (all fields big-endian) --------------------------------

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirectionIn = 1;
constexpr size_t kHeaderSize = 48;
constexpr uint32_t kFullSpeed = 2;  // the kernel's USB_SPEED_FULL
constexpr auto kKernelBound = std::chrono::seconds(30);

uint32_t Be32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return ntohl(value);
}

void PutBe32(uint8_t* at, uint32_t value) {
    value = htonl(value);
    std::memcpy(at, &value, 4);
}

bool ReadFull(int fd, uint8_t* out, size_t length) {
    while (length > 0) {
        ssize_t n = read(fd, out, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteFull(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---- vhci_hcd's sysfs files -----------------------------------------------------

const char kVhciDirectory[] = "/sys/devices/platform/vhci_hcd.0";

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The bus number of vhci_hcd.0's USB 2 root hub (its other hub is USB 3).
unsigned HighSpeedBus() {
    for (int bus = 1; bus < 64; ++bus) {
        std::string hub = std::string(kVhciDirectory) + "/usb" + std::to_string(bus);
        if (ReadLine(hub + "/speed") == "480") return static_cast<unsigned>(bus);
    }
    throw std::runtime_error("vhci_hcd has no USB 2 root hub");
}

// The USB 2 ports vhci_hcd's status file shows as free ("004": VDEV_ST_NULL).
std::set<int> FreePorts() {
    std::ifstream in(std::string(kVhciDirectory) + "/status");
    std::set<int> free;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hub, port, status;
        if (fields >> hub >> port >> status && hub == "hs" && status == "004") free.insert(std::stoi(port));
    }
    return free;
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint64_t MonotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string LinkName(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

}  // namespace

bool VhciPresent() { return access((std::string(kVhciDirectory) + "/attach").c_str(), W_OK) == 0; }

struct Device::State {
    uint16_t vendor, product;
    int busDevice;  // the bus core's device id
    bool hid;       // a key: interface 0 is HID and its reports go to the bus core

    mutable std::mutex mutex;  // everything below, and the key while a request runs
    std::vector<ControlRecord> log;
    std::vector<std::pair<Fault, int>> faults;
    int port = -1;
    unsigned bus = 0;
    std::string directory;       // "/sys/bus/usb/devices/B-P"
    std::string interface;       // its interface 0
    int socket = -1;
    std::thread server;
    std::set<uint32_t> heldInterruptUrbs;  // a key sends no input reports: held until unlinked

    bool TakeFault(Fault fault, int* value) {
        for (auto it = faults.begin(); it != faults.end(); ++it)
            if (it->first == fault) {
                *value = it->second;
                faults.erase(it);
                return true;
            }
        return false;
    }

    std::string InterfaceDriver() const { return interface.empty() ? "" : LinkName(interface + "/driver"); }

    // One control request: its answer in `in` (device to host), the bytes moved or
    // -EPIPE. Every request not listed stalls, as a key's firmware does.
    int Control(const Setup& setup, const Bytes& out, Bytes& in, bool* vanish);
    int ReportToBus(const Setup& setup, const Bytes& out, Bytes& in);
    int Standard(const Setup& setup, Bytes& in);
    void Serve();
    bool Reply(uint32_t command, uint32_t sequence, int status, uint32_t moved = 0, const Bytes& in = {});
};

int Device::State::Standard(const Setup& s, Bytes& in) {
    uint8_t type = static_cast<uint8_t>(s.value >> 8), index = static_cast<uint8_t>(s.value);
    switch ((s.requestType << 8) | s.request) {
        case 0x8006:  // GET_DESCRIPTOR (device)
            if (type == 1) in = DeviceDescriptor(vendor, product, InterfaceClass(hid));
            else if (type == 2 && index == 0) in = ConfigurationDescriptor(InterfaceClass(hid));
            else if (type == 3 && index <= 2) in = StringDescriptor(index);
            else return -EPIPE;  // device qualifier, BOS, other strings: a full-speed key has none
            return 0;
        case 0x8106:  // GET_DESCRIPTOR (interface): HID class descriptors
            if (!hid || s.index != 0) return -EPIPE;
            if (type == 0x22) in = ReportDescriptor();
            else if (type == 0x21) in = HidDescriptor();
            else return -EPIPE;
            return 0;
        case 0x8000: case 0x8100: case 0x8200:  // GET_STATUS
            in = {0, 0};
            return 0;
        case 0x8008:  // GET_CONFIGURATION
            in = {1};
            return 0;
        case 0x0009:  // SET_CONFIGURATION
            return s.value <= 1 ? 0 : -EPIPE;
        case 0x0005:  // SET_ADDRESS (vhci_hcd answers it itself; harmless here)
            return 0;
        case 0x010B:  // SET_INTERFACE: interface 0 has only alternate setting 0
            return s.value == 0 && s.index == 0 ? 0 : -EPIPE;
        case 0x0201:  // CLEAR_FEATURE(ENDPOINT_HALT)
            return s.value == 0 ? 0 : -EPIPE;
        case 0x210A:  // SET_IDLE: accepted (the key sends no input reports anyway)
            return hid && s.index == 0 ? 0 : -EPIPE;
        default:
            return -EPIPE;
    }
}

int Device::State::Control(const Setup& s, const Bytes& out, Bytes& in, bool* vanish) {
    bool setReport = s.requestType == 0x21 && s.request == 9, getReport = s.requestType == 0xA1 && s.request == 1;
    if (!hid || !(setReport || getReport)) return Standard(s, in);
    int value = 0;
    if (setReport && TakeFault(Fault::VanishOnSetReport, &value)) {
        *vanish = true;
        return -EPIPE;
    }
    if (setReport && out.size() < s.length) return -EPIPE;  // a data stage shorter than announced
    return ReportToBus(s, out, in);
}

// The key behind a report request is the bus core's: it applies the armed faults, runs
// the key and logs the transfer as on every other tier. Its libusb code goes back as
// the URB status that libusb's Linux back-end turns into that code again.
int Device::State::ReportToBus(const Setup& s, const Bytes& out, Bytes& in) {
    namespace core = vbus::detail;
    Bytes data = s.requestType & 0x80 ? Bytes(s.length) : out;
    bool claimed = InterfaceDriver() == "usbfs";
    unsigned delayMicros = 0;
    int result;
    {
        core::Bus& bus = core::TheBus();
        std::lock_guard<std::mutex> lock(bus.mutex);
        core::SetupPacket setup{s.requestType, s.request, s.value, s.index, s.length};
        result = core::ControlTransferLocked(bus, *core::DeviceLocked(bus, busDevice), setup, data.data(), claimed,
                                             0, &delayMicros);
    }
    if (delayMicros) std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
    switch (result) {
        case LIBUSB_ERROR_PIPE: return -EPIPE;
        case LIBUSB_ERROR_NO_DEVICE: return -ENODEV;
        case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
        default: break;
    }
    if (result < 0) return -EPROTO;  // a transfer error: LIBUSB_ERROR_IO to the host
    if (s.requestType & 0x80) in.assign(data.begin(), data.begin() + result);
    return s.requestType & 0x80 ? 0 : result;
}

// A RET_SUBMIT (or RET_UNLINK): the status, the bytes moved (actual_length) and, for a
// device-to-host request, the bytes themselves.
bool Device::State::Reply(uint32_t command, uint32_t sequence, int status, uint32_t moved, const Bytes& in) {
    uint8_t header[kHeaderSize] = {};
    PutBe32(header, command);
    PutBe32(header + 4, sequence);
    PutBe32(header + 20, static_cast<uint32_t>(status));
    if (command == kRetSubmit) PutBe32(header + 24, moved);
    return WriteFull(socket, header, sizeof header) && (in.empty() || WriteFull(socket, in.data(), in.size()));
}

// Reads the kernel's requests until it drops the connection (a detach or an
// unplug): control requests on endpoint 0 are answered, interrupt IN requests
// are held (a key has no input reports), anything else stalls.
void Device::State::Serve() {
    uint8_t header[kHeaderSize];
    while (ReadFull(socket, header, sizeof header)) {
        uint32_t command = Be32(header), sequence = Be32(header + 4);
        uint32_t direction = Be32(header + 12), endpoint = Be32(header + 16);
        if (command == kCmdUnlink) {
            uint32_t target = Be32(header + 20);
            std::lock_guard<std::mutex> lock(mutex);
            bool held = heldInterruptUrbs.erase(target) > 0;
            if (!Reply(kRetUnlink, sequence, held ? -ECONNRESET : 0)) break;
            continue;
        }
        if (command != kCmdSubmit) break;  // not the protocol: drop the connection
        uint32_t length = Be32(header + 24), packets = Be32(header + 32);
        if (length > 65536 || (packets != 0 && packets != 0xffffffff)) break;  // no isochronous endpoints
        Bytes out;
        if (direction != kDirectionIn && length > 0) {
            out.resize(length);
            if (!ReadFull(socket, out.data(), length)) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (endpoint != 0) {
            if (direction == kDirectionIn && endpoint == (kInterruptEndpoint & 0x0f)) {
                heldInterruptUrbs.insert(sequence);
                continue;
            }
            if (!Reply(kRetSubmit, sequence, -EPIPE)) break;
            continue;
        }
        uint64_t arrived = MonotonicMicroseconds();
        const uint8_t* raw = header + 40;
        Setup setup{raw[0], raw[1], static_cast<uint16_t>(raw[2] | raw[3] << 8),
                    static_cast<uint16_t>(raw[4] | raw[5] << 8), static_cast<uint16_t>(raw[6] | raw[7] << 8)};
        Bytes in;
        bool vanish = false;
        int result = Control(setup, out, in, &vanish);
        if (vanish) break;
        if (result >= 0 && (setup.requestType & 0x80)) {
            in.resize(std::min<size_t>(in.size(), std::min<uint32_t>(setup.length, length)));
            result = static_cast<int>(in.size());
        }
        if (result < 0) in.clear();
        ControlRecord record{setup, result, (setup.requestType & 0x80) ? in : (result >= 0 ? out : Bytes()),
                             InterfaceDriver() == "usbfs", arrived};
        log.push_back(std::move(record));
        if (!Reply(kRetSubmit, sequence, result < 0 ? result : 0, static_cast<uint32_t>(std::max(result, 0)), in))
            break;
    }
    shutdown(socket, SHUT_RDWR);
}

Device::Device(uint16_t vendor, uint16_t product, int busDevice, bool isKey) : state_(std::make_shared<State>()) {
    state_->vendor = vendor;
    state_->product = product;
    state_->busDevice = busDevice;
    state_->hid = isKey;
}

Device::~Device() { Unplug(); }

void Device::Plug() {
    Unplug();
    State& s = *state_;
    std::set<int> free = FreePorts();
    if (free.empty()) throw std::runtime_error("vhci_hcd has no free USB 2 port");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.port = *free.begin();
        s.bus = HighSpeedBus();
        s.directory = "/sys/bus/usb/devices/" + std::to_string(s.bus) + "-" + std::to_string(s.port + 1);
        s.interface = s.directory + "/" + std::to_string(s.bus) + "-" + std::to_string(s.port + 1) + ":1.0";
        s.socket = pair[0];
        s.heldInterruptUrbs.clear();
    }
    // "port socket devid speed": the kernel takes its own reference to the socket.
    uint32_t devid = (s.bus << 16) | static_cast<uint32_t>(s.port + 2);
    std::string line = std::to_string(s.port) + " " + std::to_string(pair[1]) + " " + std::to_string(devid) + " " +
                       std::to_string(kFullSpeed);
    bool attached = WriteText(std::string(kVhciDirectory) + "/attach", line);
    close(pair[1]);
    if (!attached) {
        close(pair[0]);
        s.socket = -1;
        throw std::runtime_error("vhci_hcd refused the attach \"" + line + "\"");
    }
    s.server = std::thread([state = state_] { state->Serve(); });
    bool ready = WaitFor(
        [&] { return s.hid ? s.InterfaceDriver() == "usbhid" : Exists(s.interface); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kKernelBound));
    if (!ready) {
        Unplug();
        throw std::runtime_error("the kernel did not take the device within the time bound");
    }
}

void Device::Unplug() {
    State& s = *state_;
    if (s.socket < 0) return;
    // Refused when the device has vanished already: the kernel then detaches on its own.
    WriteText(std::string(kVhciDirectory) + "/detach", std::to_string(s.port));
    if (s.server.joinable()) s.server.join();
    close(s.socket);
    s.socket = -1;
    int port = s.port;
    WaitFor([&] { return !Exists(s.directory) && FreePorts().count(port) > 0; },
            std::chrono::duration_cast<std::chrono::milliseconds>(kKernelBound));
}

bool Device::Plugged() const { return state_->socket >= 0 && Exists(state_->directory + "/devnum"); }

unsigned Device::BusNumber() const { return state_->bus; }

unsigned Device::Address() const {
    std::string devnum = ReadLine(state_->directory + "/devnum");
    return devnum.empty() ? 0 : static_cast<unsigned>(std::stoul(devnum));
}

const std::string& Device::SysfsDirectory() const { return state_->directory; }

std::string Device::InterfaceDriver() const { return state_->InterfaceDriver(); }

void Device::InjectFault(Fault fault, int value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.emplace_back(fault, value);
}

std::vector<ControlRecord> Device::Log() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
}

void Device::ClearLog() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
}

}  // namespace usbip
