// The usbfs ioctls of an emulated device node, answered as the kernel answers them
// for a HID key: the HID driver bound to interface 0 until a client disconnects it,
// a claim refused while that driver holds the interface, control URBs whose
// SET_REPORT (feature report 2) goes to the virtual key and whose GET_REPORT
// (feature report 1) returns its answer. Runs on umockdev's worker thread.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "testbed_internal.h"

namespace usbfs {

namespace {

constexpr uint8_t kSetReportType = 0x21;  // host to device, class, interface
constexpr uint8_t kSetReport = 9;
constexpr uint16_t kCommandReport = 0x0302;  // feature report 2
constexpr uint8_t kGetReportType = 0xA1;  // device to host, class, interface
constexpr uint8_t kGetReport = 1;
constexpr uint16_t kAnswerReport = 0x0301;  // feature report 1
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

// The ioctl's return value and errno, and the references to drop once it is completed.
struct Reply {
    long result = 0;
    int error = 0;
    std::vector<UMockdevIoctlData*> drop;
};

Reply Done(long result = 0) { return Reply{result, 0, {}}; }
Reply Fail(int error) { return Reply{-1, error, {}}; }

struct Setup {
    uint8_t requestType, request;
    uint16_t value, index, length;
};

Setup ReadSetup(const uint8_t* p) {
    return Setup{p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8), static_cast<uint16_t>(p[4] | p[5] << 8),
                 static_cast<uint16_t>(p[6] | p[7] << 8)};
}

bool IsSetReport(const Setup& s) {
    return s.requestType == kSetReportType && s.request == kSetReport && s.value == kCommandReport && s.index == 0;
}

bool IsGetReport(const Setup& s) {
    return s.requestType == kGetReportType && s.request == kGetReport && s.value == kAnswerReport && s.index == 0;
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

Reply GetDriver(Device& device, UMockdevIoctlData* arg) {
    return WithArgument<usbdevfs_getdriver>(arg, [&](usbdevfs_getdriver& query) {
        const char* driver = device.claimedBy ? kUsbfsDriver : device.driverBound ? kHidDriver : nullptr;
        if (query.interface != kKeyInterface || !driver) return Fail(ENODATA);
        std::memset(query.driver, 0, sizeof query.driver);
        std::strncpy(query.driver, driver, sizeof query.driver - 1);
        return Done();
    });
}

// USBDEVFS_IOCTL carries the driver requests: DISCONNECT unbinds whatever driver holds
// the interface, CONNECT binds the HID driver again and, like the kernel's
// device_attach(), returns 1 for "bound".
Reply DriverRequest(State& state, Device& device, UMockdevIoctlData* arg) {
    return WithArgument<usbdevfs_ioctl>(arg, [&](usbdevfs_ioctl& request) {
        if (request.ifno != static_cast<int>(kKeyInterface)) return Fail(EINVAL);
        switch (static_cast<unsigned long>(request.ioctl_code)) {
            case USBDEVFS_DISCONNECT:
                if (device.claimedBy) {
                    device.claimedBy = nullptr;  // usbfs itself was the driver
                    return Done();
                }
                if (!device.driverBound) return Fail(ENODATA);
                device.driverBound = false;
                ++state.counters.detaches;
                return Done();
            case USBDEVFS_CONNECT:
                if (device.claimedBy || device.driverBound) return Fail(EBUSY);
                device.driverBound = true;
                ++state.counters.attaches;
                return Done(1);
            default:
                ++state.counters.unknownIoctls;
                return Fail(ENOTTY);
        }
    });
}

Reply ClaimInterface(State& state, Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    return WithArgument<unsigned int>(arg, [&](unsigned int& interface) {
        int injected = 0;
        if (interface != kKeyInterface) return Fail(ENOENT);
        if (device.claimedBy == client) return Done();
        if (state.TakeFault(Fault::Claim, &injected) || device.claimedBy || device.driverBound) {
            ++state.counters.failedClaims;
            return Fail(injected ? injected : EBUSY);
        }
        device.claimedBy = client;
        ++state.counters.claims;
        return Done();
    });
}

Reply ReleaseInterface(State& state, Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    return WithArgument<unsigned int>(arg, [&](unsigned int& interface) {
        if (interface != kKeyInterface || device.claimedBy != client) return Fail(EINVAL);
        device.claimedBy = nullptr;
        ++state.counters.releases;
        return Done();
    });
}

// SET_REPORT: the key takes the report after its leading byte and prepares its answer.
void SetReport(State& state, Device& device, const Setup& setup, const uint8_t* data, PendingUrb& urb,
               ControlRecord& record) {
    int unused;
    if (state.TakeFault(Fault::SetReport, &unused) || setup.length == 0 || setup.length > vkey::kAnswerSize ||
        data[0] != 0) {
        urb.status = -EPIPE;
        return;
    }
    record.data.assign(data, data + setup.length);
    device.answer = device.key->Execute(data + 1, setup.length - 1u);
    urb.actualLength = setup.length;
}

// GET_REPORT: what the host asked for of the pending answer (zeros before the first SET).
void GetReport(State& state, Device& device, const Setup& setup, PendingUrb& urb, ControlRecord& record) {
    int shortLength;
    if (state.TakeFault(Fault::GetReport, &shortLength)) {
        urb.status = -EPIPE;
        return;
    }
    vkey::Bytes source = device.answer.empty() ? vkey::Bytes(vkey::kAnswerSize, 0) : device.answer;
    size_t count = std::min<size_t>(setup.length, source.size());
    if (state.TakeFault(Fault::ShortGetReport, &shortLength))
        count = std::min(count, static_cast<size_t>(std::max(shortLength, 0)));
    urb.in.assign(source.begin(), source.begin() + count);
    record.data = urb.in;
    urb.actualLength = static_cast<int>(count);
}

// A control request to interface 0 needs the interface: usbfs claims it on the fly for
// an unclaimed one, which fails while the HID driver holds it.
int TakeInterfaceForTransfer(State& state, Device& device, UMockdevIoctlClient* client, const Setup& setup) {
    if ((setup.requestType & kRecipientMask) != kRecipientInterface) return 0;
    if ((setup.index & 0xff) != kKeyInterface) return ENOENT;
    if (device.claimedBy == client) return 0;
    if (device.claimedBy || device.driverBound) return EBUSY;
    device.claimedBy = client;
    ++state.counters.claims;
    return 0;
}

Reply SubmitUrb(State& state, Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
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
    Setup setup = ReadSetup(buffer->data);
    Device& device = *node.device;
    bool claimedBefore = device.claimedBy == client;
    int refused = setup.length + kSetupSize > static_cast<size_t>(urb->buffer_length)
                      ? EINVAL
                      : TakeInterfaceForTransfer(state, device, client, setup);
    if (refused) {
        Reply reply = Fail(refused);
        reply.drop = {buffer, urbData};
        return reply;
    }

    ControlRecord record{device.id, setup.requestType, setup.request, setup.value, setup.index, setup.length,
                         0, {}, claimedBefore};
    PendingUrb pending{urbData, buffer, 0, 0, {}};
    if (device.key && IsSetReport(setup))
        SetReport(state, device, setup, buffer->data + kSetupSize, pending, record);
    else if (device.key && IsGetReport(setup))
        GetReport(state, device, setup, pending, record);
    else
        pending.status = -EPIPE;  // the key stalls every other request
    record.result = pending.status < 0 ? pending.status : pending.actualLength;
    state.log.push_back(std::move(record));
    node.urbs.push_back(std::move(pending));
    ++state.counters.submits;
    return Done();
}

// Hands the oldest finished URB back: status and length into the client's urb, the
// data stage of an IN transfer into its buffer, the urb's address into *arg.
Reply ReapUrb(State& state, Node& node, UMockdevIoctlData* arg) {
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
    ++state.counters.reaps;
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
    auto it = state.nodes.find(client);
    if (it == state.nodes.end() || !it->second.device) return Fail(ENODEV);
    Node& node = it->second;
    Device& device = *node.device;
    if (!device.plugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) return Fail(ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            return WithArgument<uint32_t>(arg, [](uint32_t& caps) {
                caps = kCapabilities;
                return Done();
            });
        case USBDEVFS_GETDRIVER:
            ++state.counters.driverQueries;
            return GetDriver(device, arg);
        case USBDEVFS_IOCTL:
            return DriverRequest(state, device, arg);
        case USBDEVFS_CLAIMINTERFACE:
            return ClaimInterface(state, device, client, arg);
        case USBDEVFS_RELEASEINTERFACE:
            return ReleaseInterface(state, device, client, arg);
        case USBDEVFS_SUBMITURB:
            return SubmitUrb(state, node, client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return ReapUrb(state, node, arg);
        case USBDEVFS_DISCARDURB:
            return DiscardUrb(node, arg);
        default:
            ++state.counters.unknownIoctls;
            return Fail(ENOTTY);
    }
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& state = *static_cast<State*>(data);
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        reply = Dispatch(state, client, umockdev_ioctl_client_get_request(client),
                         umockdev_ioctl_client_get_arg(client));
    }
    umockdev_ioctl_client_complete(client, reply.result, reply.error);
    for (UMockdevIoctlData* d : reply.drop) g_object_unref(d);
    return TRUE;
}

void NodeOpened(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& state = *static_cast<State*>(data);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto device = state.byNode.find(umockdev_ioctl_client_get_devnode(client));
        Node& node = state.nodes[client];
        if (device != state.byNode.end()) node.device = device->second;
        ++state.counters.opens;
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
    for (PendingUrb& pending : node.urbs) drop.insert(drop.end(), {pending.buffer, pending.urb});
    state.nodes.erase(it);
    ++state.counters.closes;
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
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto& [client, node] : state.nodes) clients.push_back(client);
        for (UMockdevIoctlClient* client : clients) CloseNode(state, client, drop);
    }
    for (UMockdevIoctlData* d : drop) g_object_unref(d);
    for (UMockdevIoctlClient* client : clients) g_object_unref(client);
    g_signal_handlers_disconnect_by_data(state.handler, &state);
}

}  // namespace usbfs
