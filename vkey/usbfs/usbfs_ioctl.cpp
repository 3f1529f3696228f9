// The usbfs ioctls of an emulated device node, answered as the kernel answers them
// for a HID key: the HID driver bound to interface 0 until a client disconnects it,
// a claim refused while that driver holds the interface, control URBs handed to the
// bus core as they come (setup packet and data stage). Counters and faults are the
// core's; a fault's libusb code reaches the client as the errno or URB status that
// libusb turns back into it. Runs on umockdev's worker thread.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "nodes.h"

namespace usbfs {

namespace {

constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRecipientMask = 0x1f;
constexpr uint8_t kRecipientInterface = 1;
constexpr size_t kSetupSize = 8;
constexpr unsigned kKeyInterface = 0;
constexpr const char* kHidDriver = "usbhid";
constexpr const char* kUsbfsDriver = "usbfs";  // what a claimed interface reports as its driver

// What a current kernel reports; libusb only tests for the flags it uses.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

using State = Testbed::State;
using vbus::Step;
using vbus::detail::Bus;
using vbus::detail::SetupPacket;
using vbus::detail::TakeFault;
using vbus::detail::TheBus;

// The ioctl's return value and errno, and the references to drop once it is completed.
struct Reply {
    long result = 0;
    int error = 0;
    std::vector<UMockdevIoctlData*> drop;
    unsigned delayMicros = 0;   // the bus's latency, waited out before completing
};

Reply Done(long result = 0) { return Reply{result, 0, {}}; }
Reply Fail(int error) { return Reply{-1, error, {}}; }

// The errno for a libusb error code: the one libusb's Linux back-end maps back to it.
int ErrnoOf(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
        case LIBUSB_ERROR_PIPE: return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED: return EINTR;
        case LIBUSB_ERROR_NO_MEM: return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED: return ENOSYS;
        default: return EIO;
    }
}

// An armed fault of that step, as the ioctl's reply; false when none is armed.
bool InjectedReply(Bus& bus, Step step, Reply* reply) {
    int result;
    if (!TakeFault(bus, step, &result)) return false;
    *reply = result < 0 ? Fail(ErrnoOf(result)) : Done(result);
    return true;
}

// Counts a refused call; returns the reply.
Reply Refused(int& failedCalls, Reply reply) {
    if (reply.result < 0) ++failedCalls;
    return reply;
}

SetupPacket ReadSetup(const uint8_t* p) {
    return SetupPacket{p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8), static_cast<uint16_t>(p[4] | p[5] << 8),
                       static_cast<uint16_t>(p[6] | p[7] << 8)};
}

// Resolves the structure the ioctl argument points to; the reference is the caller's.
template <typename T>
UMockdevIoctlData* ResolveArgument(UMockdevIoctlData* arg) {
    return umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
}

template <typename T>
T* As(UMockdevIoctlData* data) {
    return reinterpret_cast<T*>(data->data);
}

// Resolves the argument, runs `body` on it, and drops the argument after completion.
template <typename T, typename Body>
Reply WithArgument(UMockdevIoctlData* arg, Body body) {
    UMockdevIoctlData* data = ResolveArgument<T>(arg);
    if (!data) return Fail(EFAULT);
    Reply reply = body(*As<T>(data));
    reply.drop.push_back(data);
    return reply;
}

Reply GetDriver(Bus& bus, BusDevice& device, UMockdevIoctlData* arg) {
    ++bus.counters.driverQuery;
    Reply injected;
    if (InjectedReply(bus, Step::DriverQuery, &injected)) return injected;
    return WithArgument<usbdevfs_getdriver>(arg, [&](usbdevfs_getdriver& query) {
        const char* driver = device.claimedBy ? kUsbfsDriver : device.driverBound ? kHidDriver : nullptr;
        if (query.interface != kKeyInterface || !driver) return Fail(ENODATA);
        std::memset(query.driver, 0, sizeof query.driver);
        std::strncpy(query.driver, driver, sizeof query.driver - 1);
        return Done();
    });
}

Reply Disconnect(Bus& bus, BusDevice& device) {
    if (device.claimedBy) {
        device.claimedBy = nullptr;  // usbfs itself was the driver
        return Done();
    }
    ++bus.counters.detach;
    Reply reply;
    if (InjectedReply(bus, Step::Detach, &reply)) return Refused(bus.counters.failed.detach, reply);
    if (!device.driverBound) return Refused(bus.counters.failed.detach, Fail(ENODATA));
    device.driverBound = false;
    return Done();
}

Reply Connect(Bus& bus, BusDevice& device) {
    ++bus.counters.attach;
    Reply reply;
    if (InjectedReply(bus, Step::Attach, &reply)) return Refused(bus.counters.failed.attach, reply);
    if (device.claimedBy || device.driverBound) return Refused(bus.counters.failed.attach, Fail(EBUSY));
    device.driverBound = true;
    return Done(1);
}

// USBDEVFS_IOCTL carries the driver requests: DISCONNECT unbinds whatever driver holds
// the interface, CONNECT binds the HID driver again and, like the kernel's
// device_attach(), returns 1 for "bound".
Reply DriverRequest(Bus& bus, BusDevice& device, UMockdevIoctlData* arg) {
    return WithArgument<usbdevfs_ioctl>(arg, [&](usbdevfs_ioctl& request) {
        if (request.ifno != static_cast<int>(kKeyInterface)) return Fail(EINVAL);
        switch (static_cast<unsigned long>(request.ioctl_code)) {
            case USBDEVFS_DISCONNECT: return Disconnect(bus, device);
            case USBDEVFS_CONNECT: return Connect(bus, device);
            default:
                ++bus.counters.unknownRequest;
                return Fail(ENOTTY);
        }
    });
}

Reply ClaimInterface(Bus& bus, BusDevice& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    return WithArgument<unsigned int>(arg, [&](unsigned int& interface) {
        ++bus.counters.claim;
        int& failed = bus.counters.failed.claim;
        Reply reply;
        if (interface != kKeyInterface) return Refused(failed, Fail(ENOENT));
        if (device.claimedBy == client) return Done();
        if (InjectedReply(bus, Step::Claim, &reply)) return Refused(failed, reply);
        if (device.claimedBy || device.driverBound) return Refused(failed, Fail(EBUSY));
        device.claimedBy = client;
        return Done();
    });
}

Reply ReleaseInterface(Bus& bus, BusDevice& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    return WithArgument<unsigned int>(arg, [&](unsigned int& interface) {
        ++bus.counters.release;
        int& failed = bus.counters.failed.release;
        Reply reply;
        if (InjectedReply(bus, Step::Release, &reply)) return Refused(failed, reply);
        if (interface != kKeyInterface || device.claimedBy != client) return Refused(failed, Fail(EINVAL));
        device.claimedBy = nullptr;
        return Done();
    });
}

// A control request to interface 0 needs the interface: usbfs claims it on the fly for
// an unclaimed one, which fails while the HID driver holds it.
int TakeInterfaceForTransfer(Bus& bus, BusDevice& device, UMockdevIoctlClient* client, const SetupPacket& setup) {
    if ((setup.requestType & kRecipientMask) != kRecipientInterface) return 0;
    if ((setup.index & 0xff) != kKeyInterface) return ENOENT;
    if (device.claimedBy == client) return 0;
    if (device.claimedBy || device.driverBound) return EBUSY;
    device.claimedBy = client;
    ++bus.counters.claim;
    return 0;
}

// The transfer itself is the bus core's: it counts, applies faults, logs, and moves
// the data stage.
Reply SubmitUrb(Bus& bus, Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = ResolveArgument<usbdevfs_urb>(arg);
    if (!urbData) return Fail(EFAULT);
    auto* urb = As<usbdevfs_urb>(urbData);
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->endpoint != 0 || urb->buffer_length < int{kSetupSize}) {
        Reply reply = Fail(EINVAL);
        reply.drop.push_back(urbData);
        return reply;
    }
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
    SetupPacket setup = ReadSetup(buffer->data);
    BusDevice& device = *node.device;
    bool claimedBefore = device.claimedBy == client;
    int refused = setup.length + kSetupSize > static_cast<size_t>(urb->buffer_length)
                      ? EINVAL
                      : TakeInterfaceForTransfer(bus, device, client, setup);
    if (refused) {
        Reply reply = Fail(refused);
        reply.drop = {buffer, urbData};
        return reply;
    }

    Reply reply = Done();
    uint8_t* stage = buffer->data + kSetupSize;
    vkey::Bytes in(setup.length);
    bool toHost = (setup.requestType & kDirectionIn) != 0;
    int result = vbus::detail::ControlTransferLocked(bus, device, setup, toHost ? in.data() : stage, claimedBefore, 0,
                                                     &reply.delayMicros);
    PendingUrb pending{urbData, buffer, 0, 0, {}};
    if (result < 0) {
        pending.status = -ErrnoOf(result);
    } else {
        pending.actualLength = result;
        if (toHost) pending.in.assign(in.begin(), in.begin() + result);
    }
    node.urbs.push_back(std::move(pending));
    return reply;
}

// Hands the oldest finished URB back: status and length into the client's urb, the
// data stage of an IN transfer into its buffer, the urb's address into *arg.
Reply ReapUrb(Bus& bus, Node& node, UMockdevIoctlData* arg) {
    if (node.urbs.empty()) return Fail(node.device->plugged ? EAGAIN : ENODEV);
    UMockdevIoctlData* slot = ResolveArgument<void*>(arg);
    if (!slot) return Fail(EFAULT);
    PendingUrb pending = std::move(node.urbs.front());
    node.urbs.pop_front();
    auto* urb = As<usbdevfs_urb>(pending.urb);
    urb->status = pending.status;
    urb->actual_length = pending.actualLength;
    if (!pending.in.empty()) std::memcpy(pending.buffer->data + kSetupSize, pending.in.data(), pending.in.size());
    umockdev_ioctl_data_set_ptr(slot, 0, pending.urb);
    ++bus.counters.reap;
    Reply reply = Done();
    reply.drop = {slot, pending.buffer, pending.urb};
    return reply;
}

Reply DiscardUrb(Node& node, UMockdevIoctlData* arg) {
    unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
    for (PendingUrb& pending : node.urbs)
        if (pending.urb->client_addr == address) {
            pending.status = -ENOENT;
            pending.actualLength = 0;
            pending.in.clear();
            return Done();
        }
    return Fail(EINVAL);
}

Reply Dispatch(State& state, UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) {
    Bus& bus = TheBus();
    auto it = state.nodes.find(client);
    if (it == state.nodes.end() || !it->second.device) return Fail(ENODEV);
    Node& node = it->second;
    BusDevice& device = *node.device;
    if (!device.plugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) return Fail(ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            return WithArgument<uint32_t>(arg, [](uint32_t& caps) {
                caps = kCapabilities;
                return Done();
            });
        case USBDEVFS_GETDRIVER:
            return GetDriver(bus, device, arg);
        case USBDEVFS_IOCTL:
            return DriverRequest(bus, device, arg);
        case USBDEVFS_CLAIMINTERFACE:
            return ClaimInterface(bus, device, client, arg);
        case USBDEVFS_RELEASEINTERFACE:
            return ReleaseInterface(bus, device, client, arg);
        case USBDEVFS_SUBMITURB:
            return SubmitUrb(bus, node, client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return ReapUrb(bus, node, arg);
        case USBDEVFS_DISCARDURB:
            return DiscardUrb(node, arg);
        default:
            ++bus.counters.unknownRequest;
            return Fail(ENOTTY);
    }
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& state = *static_cast<State*>(data);
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        reply = Dispatch(state, client, umockdev_ioctl_client_get_request(client),
                         umockdev_ioctl_client_get_arg(client));
    }
    if (reply.delayMicros > 0) usleep(reply.delayMicros);
    umockdev_ioctl_client_complete(client, reply.result, reply.error);
    for (UMockdevIoctlData* d : reply.drop) g_object_unref(d);
    return TRUE;
}

void NodeOpened(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& state = *static_cast<State*>(data);
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        auto entry = state.byNode.find(umockdev_ioctl_client_get_devnode(client));
        Node& node = state.nodes[client];
        if (entry != state.byNode.end()) {
            node.device = entry->second.device;
            ++node.device->openHandles;
        }
        ++TheBus().counters.open;
    }
    g_object_ref(client);
}

}  // namespace

// Closing a node gives its claim back (the kernel releases what a closing file
// held) but does not bind the HID driver again: that is the client's job.
void CloseNode(State& state, UMockdevIoctlClient* client, std::vector<UMockdevIoctlData*>& drop) {
    auto it = state.nodes.find(client);
    if (it == state.nodes.end()) return;
    Node& node = it->second;
    if (node.device && node.device->claimedBy == client) node.device->claimedBy = nullptr;
    if (node.device) --node.device->openHandles;
    for (PendingUrb& pending : node.urbs) drop.insert(drop.end(), {pending.buffer, pending.urb});
    state.nodes.erase(it);
    ++TheBus().counters.close;
}

void SweepClosedNodes(Testbed::State& state, std::vector<UMockdevIoctlClient*>& closed,
                      std::vector<UMockdevIoctlData*>& drop) {
    for (auto it = state.nodes.begin(); it != state.nodes.end();) {
        UMockdevIoctlClient* client = (it++)->first;
        if (umockdev_ioctl_client_get_connected(client)) continue;
        CloseNode(state, client, drop);
        closed.push_back(client);
    }
}

void ConnectHandler(Testbed::State& state) {
    g_signal_connect(state.handler, "handle-ioctl", G_CALLBACK(HandleIoctl), &state);
    g_signal_connect(state.handler, "client-connected", G_CALLBACK(NodeOpened), &state);
}

void ForgetNodes(Testbed::State& state) {
    std::vector<UMockdevIoctlClient*> clients;
    std::vector<UMockdevIoctlData*> drop;
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        for (auto& [client, node] : state.nodes) clients.push_back(client);
        for (UMockdevIoctlClient* client : clients) CloseNode(state, client, drop);
    }
    for (UMockdevIoctlData* d : drop) g_object_unref(d);
    for (UMockdevIoctlClient* client : clients) g_object_unref(client);
    g_signal_handlers_disconnect_by_data(state.handler, &state);
}

}  // namespace usbfs
