// What the usbfs front end keeps besides the bus core: the testbed, the sysfs entry
// and node of each plugged device, the open nodes and their URBs. Shared by the
// plugging (testbed.cpp) and the ioctl handler (usbfs_ioctl.cpp). Guarded by the bus's
// lock; umockdev is never called with that lock held, because its worker thread takes
// the lock in the ioctl handler.
#ifndef TOLVEX_USBFS_NODES_H
#define TOLVEX_USBFS_NODES_H

#include <umockdev.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus_internal.h"
#include "usbfs/testbed.h"

namespace usbfs {

using vbus::detail::BusDevice;

// A control URB between its submission and its reaping. The transfer is done when it
// is submitted (the node is a regular file, so libusb polls it as always ready and
// reaps at once); the reap writes status, length and the IN data back to the client.
struct PendingUrb {
    UMockdevIoctlData* urb = nullptr;     // our reference to the client's usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // and to its buffer (setup packet + data)
    int status = 0;
    int actualLength = 0;
    vkey::Bytes in;                       // data stage of an IN transfer
};

// An open device node: one client file descriptor. A node still open on an unplugged
// device answers ENODEV, as usbfs does after a disconnect.
struct Node {
    std::shared_ptr<BusDevice> device;
    std::deque<PendingUrb> urbs;
};

// Where a plugging shows in the testbed.
struct Entry {
    std::shared_ptr<BusDevice> device;
    std::string sysPath;  // "/sys/devices/usbB/B-N"
    std::string node;     // "/dev/bus/usb/BBB/AAA"
};

struct Testbed::State : vbus::detail::DeviceObserver {
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;

    std::shared_ptr<BusDevice> rootHub;                  // ours alone: the bus core has no hubs
    std::map<std::string, Entry> byNode;                 // node path -> plugged device
    std::map<UMockdevIoctlClient*, Node> nodes;          // open nodes
    int nextPort = 1;

    void Plugged(const std::shared_ptr<BusDevice>& device) override;
    void Unplugged(const std::shared_ptr<BusDevice>& device) override;
    void Settle() override;
};

// Connects the handler's signals (ioctls and node opens) to this state.
void ConnectHandler(Testbed::State& state);
// Forgets a node whose client closed it, as the kernel does on the last close.
void CloseNode(Testbed::State& state, UMockdevIoctlClient* client, std::vector<UMockdevIoctlData*>& drop);
// umockdev 0.17 announces no close: a node is closed once its client connection is.
// Closes those and hands back the clients and data references to drop (unlocked).
void SweepClosedNodes(Testbed::State& state, std::vector<UMockdevIoctlClient*>& closed,
                      std::vector<UMockdevIoctlData*>& drop);
// Drops what the handler still holds of open nodes (pending URBs, client references).
void ForgetNodes(Testbed::State& state);

}  // namespace usbfs

#endif
