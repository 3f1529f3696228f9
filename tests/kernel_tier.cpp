// The kernel tier's bus (kernel_tier.h): devices on vhci_hcd, the kernel's log, and
// the state of interface 0 read where the kernel keeps it (sysfs, /proc/self/fd).
#include "kernel_tier.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace scenarios {

namespace {

constexpr uint8_t kSetReportType = 0x21, kSetReport = 9;
constexpr uint8_t kGetReportType = 0xA1, kGetReport = 1;

bool IsReport(const usbip::Setup& s) {
    return (s.requestType == kSetReportType && s.request == kSetReport) ||
           (s.requestType == kGetReportType && s.request == kGetReport);
}

// usbhid reads the report descriptor as the last step of every probe.
bool IsReportDescriptorRead(const usbip::Setup& s) {
    return s.requestType == 0x81 && s.request == 6 && s.value == 0x2200;
}

// Waits up to `seconds` for one of `mask`'s events on the inotify descriptor.
bool WaitForEvent(int inotify, uint32_t mask, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{inotify, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(inotify, buffer, sizeof buffer);
        for (char* at = buffer; n > 0 && at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->mask & mask) return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return false;
}

// "[kernel seconds.micros] text": the kernel's own line in the test's output, as evidence.
void PrintKernelLine(const KernelLine& line, const std::string& suffix) {
    std::printf("[kernel %llu.%06llu] %s%s\n", static_cast<unsigned long long>(line.microseconds / 1000000),
                static_cast<unsigned long long>(line.microseconds % 1000000), line.text.c_str(), suffix.c_str());
}

int DriverIoctl(int fd, int code) {
    usbdevfs_ioctl command{0, code, nullptr};
    return ioctl(fd, USBDEVFS_IOCTL, &command);
}

}  // namespace

// ---- the kernel's log ------------------------------------------------------------

KernelLog::KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
}

KernelLog::~KernelLog() {
    if (fd_ >= 0) close(fd_);
}

// Each read of /dev/kmsg is one record: "priority,sequence,microseconds,flags;text".
const std::vector<KernelLine>& KernelLog::Lines() {
    char record[2048];
    for (;;) {
        ssize_t n = fd_ < 0 ? -1 : read(fd_, record, sizeof record - 1);
        if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on with the next
        if (n <= 0) break;
        record[n] = '\0';
        unsigned priority = 0;
        unsigned long long sequence = 0, microseconds = 0;
        const char* text = std::strchr(record, ';');
        if (!text || std::sscanf(record, "%u,%llu,%llu", &priority, &sequence, &microseconds) != 3) continue;
        std::string line(text + 1);
        line = line.substr(0, line.find('\n'));  // the message, without its dictionary lines
        lines_.push_back({microseconds, line});
    }
    return lines_;
}

std::vector<KernelLine> KernelLog::HidBindings(uint16_t product) {
    char device[32];
    std::snprintf(device, sizeof device, "hid-generic 0003:%04X:%04X.", kKeyVendor, product);
    std::vector<KernelLine> found;
    for (const KernelLine& line : Lines())
        if (line.text.find(device) != std::string::npos && line.text.find("hidraw") != std::string::npos)
            found.push_back(line);
    return found;
}

// ---- a claim held by another program ----------------------------------------------

ClaimHolder::ClaimHolder(const std::string& node) {
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + node);
    unsigned interface = 0;
    if (DriverIoctl(fd, USBDEVFS_DISCONNECT) != 0 || ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        close(fd);
        throw std::runtime_error("cannot take interface 0 of " + node);
    }
    int inotify = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(inotify, node.c_str(), IN_OPEN | IN_CLOSE);
    thread_ = std::thread([fd, inotify] {
        unsigned interface = 0;
        // Long enough for the other program's first claim to be refused, well within
        // the grace it gives the claim.
        if (WaitForEvent(inotify, IN_OPEN, 60)) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
        WaitForEvent(inotify, IN_CLOSE, 60);
        DriverIoctl(fd, USBDEVFS_CONNECT);
        close(inotify);
        close(fd);
    });
}

void ClaimHolder::Finish() {
    if (thread_.joinable()) thread_.join();
}

// ---- the bus -----------------------------------------------------------------------

int KernelBus::Attach(int id, uint16_t vendor, uint16_t product, bool isKey) {
    auto device = std::make_unique<usbip::Device>(vendor, product, id, isKey);
    device->Plug();
    devices_[id] = std::move(device);
    isKey_[id] = isKey;
    return id;
}

int KernelBus::PlugKey(uint16_t product) {
    size_t before = log_.HidBindings(product).size();
    int id = Attach(Bus::PlugKey(product), kKeyVendor, product, true);
    // The kernel's word that usbhid took the key before the first exchange: the
    // line comes once hid-generic has bound the HID device usbhid made.
    std::vector<KernelLine> bindings = log_.HidBindings(product);
    for (int i = 0; i < 1000 && bindings.size() == before; ++i) {
        usleep(10000);
        bindings = log_.HidBindings(product);
    }
    EXPECT_GT(bindings.size(), before) << "no hid-generic line for the plugged key";
    if (!bindings.empty())
        PrintKernelLine(bindings.back(), "");
    return id;
}

int KernelBus::PlugDevice(uint16_t vendor, uint16_t product) {
    return Attach(Bus::PlugDevice(vendor, product), vendor, product, false);
}

// The kernel lets go of the device first, so no request of its reaches a device the
// core has already unplugged.
void KernelBus::Unplug(int id) {
    DeviceOf(id).Unplug();
    Bus::Unplug(id);
}

void KernelBus::Replug(int id) {
    DeviceOf(id).Unplug();
    Bus::Replug(id);  // the same key, power-cycled
    DeviceOf(id).Plug();
}

std::string KernelBus::Name(int id) {
    usbip::Device& device = DeviceOf(id);
    return DeviceName(device.BusNumber(), device.Address(), ProductOf(id));
}

// Another program's claim goes to the first key plugged, as the scenarios that inject
// it plug one.
usbip::Device& KernelBus::FirstKey() {
    for (auto& [id, isKey] : isKey_)
        if (isKey) return DeviceOf(id);
    throw std::out_of_range("no key plugged");
}

void KernelBus::InjectFault(vbus::Step step, int result, int skip) {
    switch (step) {
        case vbus::Step::SetReport:
        case vbus::Step::GetReport:
        case vbus::Step::ShortGetReport:
            return Bus::InjectFault(step, result, skip);
        case vbus::Step::Claim:
            if (result == LIBUSB_ERROR_BUSY && skip == 0) {
                FinishHolder();
                usbip::Device& device = FirstKey();
                char node[64];
                std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", device.BusNumber(), device.Address());
                holder_ = std::make_unique<ClaimHolder>(node);
                return;
            }
            break;
        default:
            break;
    }
    ADD_FAILURE() << "fault " << static_cast<int>(step) << " (result " << result << ", skip " << skip
                  << ") cannot be injected on the kernel tier: that step is Debian's libusb's or the kernel's";
}

bool KernelBus::DriverBound(int id) {
    FinishHolder();
    return DeviceOf(id).InterfaceDriver() == "usbhid";
}

bool KernelBus::Claimed(int id) {
    FinishHolder();
    return DeviceOf(id).InterfaceDriver() == "usbfs";
}

// Device nodes this process holds open, read from its descriptor table.
int KernelBus::OpenHandles() {
    FinishHolder();
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char link[PATH_MAX];
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)).rfind("/dev/bus/usb/", 0) == 0) ++count;
        }
        closedir(dir);
    }
    return count;
}

KernelBus::~KernelBus() {
    FinishHolder();
    for (auto& [id, device] : devices_) {
        if (!isKey_.at(id) || !device->Plugged()) continue;
        // usbhid holds the key again, and its last probe came after the library's
        // last report: the report descriptor read follows the last SET/GET_REPORT.
        EXPECT_EQ(device->InterfaceDriver(), "usbhid") << device->SysfsDirectory();
        std::vector<usbip::ControlRecord> log = device->Log();
        ptrdiff_t lastReport = -1, lastProbe = -1;
        for (size_t i = 0; i < log.size(); ++i) {
            if (IsReport(log[i].setup)) lastReport = static_cast<ptrdiff_t>(i);
            if (IsReportDescriptorRead(log[i].setup)) lastProbe = static_cast<ptrdiff_t>(i);
        }
        EXPECT_GT(lastProbe, lastReport) << "usbhid did not probe the key after its last exchange";
        std::vector<KernelLine> bindings = log_.HidBindings(ProductOf(id));
        if (!bindings.empty())
            PrintKernelLine(bindings.back(),
                            " (the last of " + std::to_string(bindings.size()) + " bindings, " +
                                std::to_string(std::count_if(log.begin(), log.end(),
                                                             [](const auto& r) { return IsReport(r.setup); })) +
                                " report requests)");
    }
    for (auto& [id, device] : devices_) device->Unplug();
}

}  // namespace scenarios
