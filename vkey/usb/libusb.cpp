// The libusb-1.0 calls a client channel makes, with the real prototypes, types and
// error codes, answered by the virtual bus. Where real libusb and usbfs refuse
// something (claiming a bound interface, attaching a bound driver, talking to an
// unplugged device), so does this bus, so that a client's mistakes show here first.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bus_internal.h"

using namespace vbus;
using namespace vbus::detail;

namespace {

constexpr uint8_t kSetReportType = 0x21;   // host to device, class, interface
constexpr uint8_t kSetReport = 9;
constexpr uint16_t kCommandReport = 0x0302;   // feature report 2
constexpr uint8_t kGetReportType = 0xA1;   // device to host, class, interface
constexpr uint8_t kGetReport = 1;
constexpr uint16_t kAnswerReport = 0x0301;    // feature report 1

std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheBus().mutex); }

bool ContextValid(const Bus& bus, libusb_context* ctx) {
    return ctx == nullptr ? bus.defaultContextRefs > 0 : bus.contexts.count(ctx) > 0;
}

libusb_device* NewDeviceObject(Bus& bus, const std::shared_ptr<BusDevice>& device) {
    auto* object = new libusb_device;
    object->generation = bus.generation;
    object->device = device;
    ++bus.counters.liveDevices;
    return object;
}

void UnrefLocked(Bus& bus, libusb_device* object) {
    if (object == nullptr || --object->refs > 0) return;
    if (object->generation == bus.generation) --bus.counters.liveDevices;
    delete object;
}

// The checks every interface call shares, in the order the kernel makes them.
int CheckInterfaceCall(libusb_device_handle* handle, int interfaceNumber) {
    if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (!handle->device->device->plugged) return LIBUSB_ERROR_NO_DEVICE;
    if (interfaceNumber != 0) return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_SUCCESS;
}

struct Transfer {
    libusb_device_handle* handle;
    uint8_t requestType, request;
    uint16_t value, index;
    unsigned char* data;
    uint16_t length;
};

bool IsSetReport(const Transfer& t) {
    return t.requestType == kSetReportType && t.request == kSetReport && t.value == kCommandReport && t.index == 0;
}

bool IsGetReport(const Transfer& t) {
    return t.requestType == kGetReportType && t.request == kGetReport && t.value == kAnswerReport && t.index == 0;
}

// SET_REPORT: the key takes the report after its leading byte and prepares its answer.
// Returns the transfer result and the delay to wait before returning it.
int SetReportLocked(Bus& bus, BusDevice& device, const Transfer& t, ControlRecord& record, unsigned* delayMicros) {
    int fault;
    if (TakeFault(bus, Step::SetReport, &fault)) return fault;
    if (t.length == 0 || t.length > vkey::kAnswerSize || t.data[0] != 0) return LIBUSB_ERROR_PIPE;
    record.data.assign(t.data, t.data + t.length);
    if (!DeliverCommandLocked(bus, device, t.data + 1, t.length - 1u, delayMicros)) return LIBUSB_ERROR_IO;
    return t.length;
}

// GET_REPORT: copies what the host asked for of the pending answer (zeros before the first SET).
int GetReportLocked(Bus& bus, BusDevice& device, const Transfer& t, ControlRecord& record) {
    int fault;
    if (!TakeAnswerLocked(bus, device, t.length, &record.data, &fault)) return fault;
    std::copy(record.data.begin(), record.data.end(), t.data);
    return static_cast<int>(record.data.size());
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.init;
    int result;
    if (TakeFault(bus, Step::Init, &result)) return result;
    if (ActiveContexts(bus) == 0) {
        result = OpenStandaloneLocked(bus);
        if (result != LIBUSB_SUCCESS) return result;
    }
    if (ctx != nullptr) {
        *ctx = new libusb_context;
        bus.contexts.insert(*ctx);
    } else {
        ++bus.defaultContextRefs;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.exit;
    if (ctx != nullptr) {
        if (bus.contexts.erase(ctx) == 0) return;
        delete ctx;
    } else {
        if (bus.defaultContextRefs == 0) return;
        --bus.defaultContextRefs;
    }
    if (ActiveContexts(bus) == 0) CloseStandaloneLocked(bus);
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.getDeviceList;
    if (list == nullptr || !ContextValid(bus, ctx)) return LIBUSB_ERROR_INVALID_PARAM;
    size_t count = bus.plugged.size();
    int fault;
    if (TakeFault(bus, Step::DeviceList, &fault)) {
        if (fault < 0) return fault;
        count = std::min(count, static_cast<size_t>(fault));
    }
    auto** array = new libusb_device*[count + 1];
    for (size_t i = 0; i < count; ++i) array[i] = NewDeviceObject(bus, bus.plugged[i]);
    array[count] = nullptr;
    *list = array;
    return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.freeDeviceList;
    if (list == nullptr) return;
    if (unref_devices)
        for (libusb_device** entry = list; *entry != nullptr; ++entry) UnrefLocked(bus, *entry);
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    auto lock = Lock();
    if (dev != nullptr) ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    auto lock = Lock();
    UnrefLocked(TheBus(), dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    if (dev == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    auto lock = Lock();
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->device->vendor;
    desc->idProduct = dev->device->product;
    desc->bcdDevice = 0x0100;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    auto lock = Lock();
    return dev->device->busNumber;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    auto lock = Lock();
    return dev->device->address;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.open;
    if (dev == nullptr || dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    int fault;
    if (TakeFault(bus, Step::Open, &fault)) return fault;
    if (!dev->device->plugged) return LIBUSB_ERROR_NO_DEVICE;
    auto* handle = new libusb_device_handle;
    handle->device = dev;
    ++dev->refs;
    ++dev->device->openHandles;
    *dev_handle = handle;
    return LIBUSB_SUCCESS;
}

// Closing gives the claim back, as closing the usbfs file does; a driver that the
// claim detached automatically is bound again.
void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.close;
    if (dev_handle == nullptr) return;
    BusDevice& device = *dev_handle->device->device;
    if (device.claimedBy == dev_handle) {
        device.claimedBy = nullptr;
        if (dev_handle->autoDetached) device.driverBound = true;
    }
    --device.openHandles;
    UnrefLocked(bus, dev_handle->device);
    delete dev_handle;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.driverQuery;
    int result;
    if (TakeFault(bus, Step::DriverQuery, &result)) return result;
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return result;
    return dev_handle->device->device->driverBound ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.detach;
    int result;
    if (TakeFault(bus, Step::Detach, &result)) return result;
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return result;
    BusDevice& device = *dev_handle->device->device;
    if (!device.driverBound) return LIBUSB_ERROR_NOT_FOUND;
    device.driverBound = false;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.attach;
    int result;
    if (TakeFault(bus, Step::Attach, &result)) return result;
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return result;
    BusDevice& device = *dev_handle->device->device;
    if (device.driverBound || device.claimedBy != nullptr) return LIBUSB_ERROR_BUSY;
    device.driverBound = true;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* dev_handle, int enable) {
    auto lock = Lock();
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    dev_handle->autoDetach = enable != 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.claim;
    int result;
    if (TakeFault(bus, Step::Claim, &result)) return result;
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return result;
    BusDevice& device = *dev_handle->device->device;
    if (device.claimedBy == dev_handle) return LIBUSB_SUCCESS;   // libusb makes no second claim
    if (device.claimedBy != nullptr) return LIBUSB_ERROR_BUSY;
    if (device.driverBound) {
        if (!dev_handle->autoDetach) return LIBUSB_ERROR_BUSY;
        device.driverBound = false;
        dev_handle->autoDetached = true;
    }
    device.claimedBy = dev_handle;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.release;
    int result;
    if (TakeFault(bus, Step::Release, &result)) return result;
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return result;
    BusDevice& device = *dev_handle->device->device;
    if (device.claimedBy != dev_handle) return LIBUSB_ERROR_NOT_FOUND;
    device.claimedBy = nullptr;
    if (dev_handle->autoDetached) {
        device.driverBound = true;
        dev_handle->autoDetached = false;
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    if (dev_handle == nullptr || (data == nullptr && wLength > 0)) return LIBUSB_ERROR_INVALID_PARAM;
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.controlTransfer;
    BusDevice& device = *dev_handle->device->device;
    Transfer t{dev_handle, request_type, bRequest, wValue, wIndex, data, wLength};
    ControlRecord record{device.id, request_type, bRequest, wValue, wIndex, wLength, timeout, 0, {},
                         device.claimedBy == dev_handle};
    unsigned delayMicros = 0;
    int result;
    if (!device.plugged)
        result = LIBUSB_ERROR_NO_DEVICE;
    else if (!device.key || !(IsSetReport(t) || IsGetReport(t)))
        result = LIBUSB_ERROR_PIPE;   // the device stalls a request it does not know
    else if (IsSetReport(t))
        result = SetReportLocked(bus, device, t, record, &delayMicros);
    else
        result = GetReportLocked(bus, device, t, record);
    record.result = result;
    bus.log.push_back(std::move(record));
    lock.unlock();
    if (delayMicros > 0) usleep(delayMicros);
    return result;
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS: return "Success";
        case LIBUSB_ERROR_IO: return "Input/Output Error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
        case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error";
        case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
        case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
        case LIBUSB_ERROR_OTHER: return "Other error";
        default: return "Unknown error";
    }
}

const char* tolvex_vbus_state_problem(void) {
    static std::string problem;
    auto lock = Lock();
    problem = CheckStandaloneLocked(TheBus());
    return problem.empty() ? nullptr : problem.c_str();
}

}  // extern "C"
