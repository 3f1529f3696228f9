// The testbed's own state, shared by the device bookkeeping (testbed.cpp) and the
// usbfs ioctl handler (usbfs_ioctl.cpp). Everything here is guarded by State::mutex;
// umockdev is never called with the mutex held, because its worker thread takes the
// mutex in the ioctl handler.
#ifndef TOLVEX_USBFS_TESTBED_INTERNAL_H
#define TOLVEX_USBFS_TESTBED_INTERNAL_H

#include <umockdev.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usbfs/testbed.h"

namespace usbfs {

// One plugging of a device. A re-plugged key is a new Device (new address, new node,
// new sysfs entry) sharing the Key of the old one; a node still open on the old one
// answers ENODEV, as usbfs does after a disconnect.
struct Device {
    int id = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t busNumber = 1;
    uint8_t address = 0;
    std::string sysPath;  // "/sys/devices/usb1/1-N"
    std::string node;     // "/dev/bus/usb/001/AAA"
    std::shared_ptr<vkey::Key> key;  // null for a device that is no key
    bool plugged = true;
    bool driverBound = false;         // the kernel's HID driver holds interface 0
    UMockdevIoctlClient* claimedBy = nullptr;  // the open node that claimed interface 0
    vkey::Bytes answer;               // what the next GET_REPORT returns; empty: none yet
};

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

// An open device node: one client file descriptor.
struct Node {
    std::shared_ptr<Device> device;
    std::deque<PendingUrb> urbs;
};

struct FaultSlot {
    bool armed = false;
    int value = 0;
};

struct Testbed::State {
    std::mutex mutex;

    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;

    std::map<int, std::shared_ptr<Device>> devices;         // id -> current plugging
    std::map<std::string, std::shared_ptr<Device>> byNode;  // node path -> plugged device
    std::map<UMockdevIoctlClient*, Node> nodes;              // open nodes
    int nextId = 1;
    int nextAddress = 2;  // 1 is the root hub's
    int nextPort = 1;

    std::map<Fault, FaultSlot> faults;
    std::vector<ControlRecord> log;
    Counters counters{};

    // Consumes an armed fault; true and *value set when this step must fail.
    bool TakeFault(Fault fault, int* value);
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
