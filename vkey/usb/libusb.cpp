// The drop-in libusb-1.0.so.0: the libusb-1.0 calls a client channel makes, with the
// real prototypes, types and error codes, answered by the bus core. What is libusb's
// own (contexts, device objects and handles, automatic detach) lives here. Where real libusb and usbfs refuse
// something (claiming a bound interface, attaching a bound driver, talking to an
// unplugged device), so does this bus, so that a client's mistakes show here first.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "bus_internal.h"

using namespace vbus;
using namespace vbus::detail;

// The opaque libusb types, as this front end defines them.
struct libusb_context {
    int unused = 0;
};

struct libusb_device {
    int refs = 1;
    int generation = 0;
    std::shared_ptr<BusDevice> device;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool autoDetach = false;
    bool autoDetached = false;   // the claim detached the kernel driver; the release re-attaches it
};

namespace {

// What this front end keeps besides the bus, under the bus's lock.
struct Contexts {
    int defaultRefs = 0;
    std::set<libusb_context*> made;   // contexts made by libusb_init with a non-null pointer
};

Contexts& TheContexts() {
    static Contexts* contexts = new Contexts;   // never destroyed, like the bus
    return *contexts;
}

std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheBus().mutex); }

bool ContextValid(libusb_context* ctx) {
    return ctx == nullptr ? TheContexts().defaultRefs > 0 : TheContexts().made.count(ctx) > 0;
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

// Counts a refused interface call; returns its result.
int Refused(int& failedCalls, int result) {
    if (result < 0) ++failedCalls;
    return result;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.init;
    int result;
    if (TakeFault(bus, Step::Init, &result)) return result;
    result = OpenSessionLocked(bus);
    if (result != LIBUSB_SUCCESS) return result;
    if (ctx != nullptr) {
        *ctx = new libusb_context;
        TheContexts().made.insert(*ctx);
    } else {
        ++TheContexts().defaultRefs;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.exit;
    if (ctx != nullptr) {
        if (TheContexts().made.erase(ctx) == 0) return;
        delete ctx;
    } else {
        if (TheContexts().defaultRefs == 0) return;
        --TheContexts().defaultRefs;
    }
    CloseSessionLocked(bus);
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.getDeviceList;
    if (list == nullptr || !ContextValid(ctx)) return LIBUSB_ERROR_INVALID_PARAM;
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
    const BusDevice& device = *dev->device;
    vkey::Bytes d = DeviceDescriptor(device.vendor, device.product, InterfaceClassOf(device));
    auto le16 = [&d](size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); };
    *desc = libusb_device_descriptor{d[0], d[1], le16(2), d[4], d[5], d[6], d[7], le16(8), le16(10), le16(12),
                                     d[14], d[15], d[16], d[17]};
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
    int& failed = bus.counters.failed.detach;
    if (TakeFault(bus, Step::Detach, &result)) return Refused(failed, result);
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return Refused(failed, result);
    BusDevice& device = *dev_handle->device->device;
    if (!device.driverBound) return Refused(failed, LIBUSB_ERROR_NOT_FOUND);
    device.driverBound = false;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    auto lock = Lock();
    ++bus.counters.attach;
    int result;
    int& failed = bus.counters.failed.attach;
    if (TakeFault(bus, Step::Attach, &result)) return Refused(failed, result);
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return Refused(failed, result);
    BusDevice& device = *dev_handle->device->device;
    if (device.driverBound || device.claimedBy != nullptr) return Refused(failed, LIBUSB_ERROR_BUSY);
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
    int& failed = bus.counters.failed.claim;
    if (TakeFault(bus, Step::Claim, &result)) return Refused(failed, result);
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return Refused(failed, result);
    BusDevice& device = *dev_handle->device->device;
    if (device.claimedBy == dev_handle) return LIBUSB_SUCCESS;   // libusb makes no second claim
    if (device.claimedBy != nullptr) return Refused(failed, LIBUSB_ERROR_BUSY);
    if (device.driverBound) {
        if (!dev_handle->autoDetach) return Refused(failed, LIBUSB_ERROR_BUSY);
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
    int& failed = bus.counters.failed.release;
    if (TakeFault(bus, Step::Release, &result)) return Refused(failed, result);
    if ((result = CheckInterfaceCall(dev_handle, interface_number)) != LIBUSB_SUCCESS) return Refused(failed, result);
    BusDevice& device = *dev_handle->device->device;
    if (device.claimedBy != dev_handle) return Refused(failed, LIBUSB_ERROR_NOT_FOUND);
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
    BusDevice& device = *dev_handle->device->device;
    unsigned delayMicros = 0;
    int result = ControlTransferLocked(bus, device, SetupPacket{request_type, bRequest, wValue, wIndex, wLength}, data,
                                       device.claimedBy == dev_handle, timeout, &delayMicros);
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
