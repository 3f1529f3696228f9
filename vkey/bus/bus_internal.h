// The bus core: devices, faults, the transfer log, counters, plugging and the state
// file, shared by the control API and every front end (the drop-in libusb, the usbfs
// testbed, the IOKit stand-in). A front end translates its clients' calls into the
// device operations below and keeps only what is its own (handles, nodes, objects).
// Everything here is guarded by Bus::mutex.
#ifndef TOLVEX_VBUS_BUS_INTERNAL_H
#define TOLVEX_VBUS_BUS_INTERNAL_H

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vbus/vbus.h"

namespace vbus::detail {

// One plugging of a device: a re-plugged key is a new BusDevice (new address) that
// shares the Key of the old one. Device objects handed out before keep the old one,
// which stays unplugged for good, as a stale libusb_device does on real hardware.
struct BusDevice {
    int id = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t busNumber = 1;
    uint8_t address = 0;
    std::shared_ptr<vkey::Key> key;   // null for a device that is no key
    bool plugged = true;
    bool driverBound = false;
    const void* claimedBy = nullptr;  // the front end's handle (node, object) that claimed interface 0
    int openHandles = 0;
    vkey::Bytes answer;               // what the next GET_REPORT returns; empty: none yet
    int exchangesBeforeUnplug = -1;   // -1: stays plugged
    uint64_t registryEntryId = 0;     // how the IOKit stand-in (vkey/iokit/) names this plugging
};

// A front end that shows devices to its clients by means of its own (sysfs entries and
// device nodes) hears of every plugging and unplugging. The bus calls it without holding
// its lock, in the order of the changes, from the thread of the control API call that
// made them or (an unplugging after n exchanges) of the next one.
class DeviceObserver {
public:
    virtual ~DeviceObserver() = default;
    virtual void Plugged(const std::shared_ptr<BusDevice>& device) = 0;
    virtual void Unplugged(const std::shared_ptr<BusDevice>& device) = 0;
    // Before the control API reads claims, open handles or counters: a front end whose
    // clients' closes arrive late catches up here.
    virtual void Settle() {}
};

// What a device is to the USB host: interface 0 of class HID for a key, of a vendor
// class for any other device.
constexpr uint8_t kHidClass = 3;
constexpr uint8_t kHubClass = 9;
constexpr uint8_t kVendorClass = 0xff;
constexpr uint8_t kInterruptEndpoint = 0x81;  // interface 0's one endpoint, interrupt IN
uint8_t InterfaceClassOf(const BusDevice& device);

// The descriptors a host reads with GET_DESCRIPTOR, one source for every front end:
// the device descriptor; the whole active configuration (configuration, interface 0,
// the HID descriptor of a key, one interrupt IN endpoint); a key's HID descriptor and
// its report descriptor (feature reports 1 and 2, 256 bytes each after the report
// ID); string descriptor 0 (the languages), 1 and 2 (maker and product), empty for
// any other index.
vkey::Bytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t interfaceClass);
vkey::Bytes ConfigurationDescriptor(uint8_t interfaceClass);
vkey::Bytes HidDescriptor();
const vkey::Bytes& ReportDescriptor();
vkey::Bytes StringDescriptor(uint8_t index);
// The device descriptor, then the configuration: what the kernel shows as a device's
// "descriptors" attribute.
vkey::Bytes Descriptors(uint16_t vendor, uint16_t product, uint8_t interfaceClass);

// The setup packet of a control transfer on endpoint 0.
struct SetupPacket {
    uint8_t requestType, request;
    uint16_t value, index, length;
};

// Registry entry IDs look like those of a real IORegistry: large, and new for every plugging.
constexpr uint64_t kFirstRegistryEntryId = 0x100000100;

struct Fault {
    bool armed = false;
    int result = 0;
    int skip = 0;
};

// The header of the lock file in standalone mode; the key's RAM part follows it.
struct JournalHeader {
    char magic[8];
    uint64_t storedWrites;     // bumped before each replacement of the state file
    uint64_t volatileWrites;   // bumped with each write of the RAM part
    uint32_t volatileLength;
    uint32_t volatileChecksum;
};
static_assert(sizeof(JournalHeader) == 32, "the header's layout is part of the lock file's format");

struct Bus {
    std::mutex mutex;
    bool testMode = false;

    std::map<int, std::shared_ptr<BusDevice>> devices;   // id -> current plugging
    std::vector<std::shared_ptr<BusDevice>> plugged;     // in plug order
    int nextId = 1;
    int nextAddress = 2;   // 1 is the root hub's
    uint8_t busNumber = 1;  // of the keys plugged from now on
    uint64_t nextRegistryEntryId = kFirstRegistryEntryId;

    int sessions = 0;   // clients that have the bus open (libusb contexts); see OpenSessionLocked
    DeviceObserver* observer = nullptr;
    std::vector<std::pair<bool, std::shared_ptr<BusDevice>>> events;   // (plugged?, device) for the observer

    std::map<Step, Fault> faults;
    std::vector<uint8_t> responseOverride;
    bool overrideArmed = false;
    int overrideSkip = 0;  // answers to let through before the override applies
    std::vector<ControlRecord> log;
    Counters counters{};
    int generation = 0;   // bumped by Reset: objects of an earlier test no longer count as live
    unsigned latencyMicros = 0;
    std::map<int, unsigned> opcodeLatencyMicros;

    // Standalone mode (no test has called Reset); see state_file.cpp.
    bool standaloneSeeded = false;   // the in-memory key of a process without a state file
    std::string stateFile;
    int lockFd = -1;                 // "<stateFile>.lock", open for the life of the process
    bool journalWritable = false;    // the lock file (which keeps the RAM part) could be opened for writing
    bool loaded = false;             // the devices reflect the files as of the fields below
    struct stat storedStamp {};      // the state file as last read or written
    uint64_t loadedStoredWrites = 0, loadedVolatileWrites = 0;
    JournalHeader journal{};         // the lock file's header as last read or written
    std::string storedText, volatileText;   // both parts as last read or written
    std::string lastProblem;         // the last state-file problem reported
    bool quietProblems = false;      // the caller shows problems itself
};

Bus& TheBus();

// The number of a bus that stands for `identity` (a test process, a state file):
// 2 to 251. The library names its per-key lock after a key's bus and address, so
// buses that are not one another's get different numbers (bus 1 is left to the
// fixed numbering of older state files).
inline uint8_t BusNumberOf(uint32_t identity) { return static_cast<uint8_t>(2 + identity % 250); }

// Helpers that expect the caller to hold the bus lock.
std::shared_ptr<BusDevice> PlugLocked(Bus& bus, uint16_t vendor, uint16_t product, std::shared_ptr<vkey::Key> key,
                                      int id = 0, int address = 0);
void UnplugLocked(Bus& bus, BusDevice& device);
std::shared_ptr<BusDevice> DeviceLocked(Bus& bus, int id);   // throws std::out_of_range
// Consumes an armed fault of that step; true and *result set when this call must fail.
bool TakeFault(Bus& bus, Step step, int* result);

// A client opens the bus (libusb_init): the first one brings the standalone keys up to
// date (a libusb error code, 0 on success); the last one to close it unlocks them.
int OpenSessionLocked(Bus& bus);
void CloseSessionLocked(Bus& bus);

// One control transfer on endpoint 0 of a device, as the key's USB device answers it:
// SET_REPORT of feature report 2 (the command, after its leading report ID byte) and
// GET_REPORT of feature report 1 (the answer); every other request stalls. `data` holds
// the OUT data stage or takes the IN data stage (setup.length bytes); `claimed` says
// whether the sender had claimed interface 0. Counts, applies the armed faults and
// overrides, and logs it. Returns the bytes moved or a libusb error code, and the latency
// to wait, after dropping the lock, before the transfer completes.
int ControlTransferLocked(Bus& bus, BusDevice& device, const SetupPacket& setup, uint8_t* data, bool claimed,
                          unsigned timeout, unsigned* delayMicros);

// One exchange as the key sees it, the same behind every front (libusb, IOKit).
// The key takes one command report (command[0] is the opcode) and prepares its
// answer; a scheduled unplug and the standalone save follow. Returns the latency
// to wait, after dropping the lock, before the SET_REPORT returns.
// False when the key's new state could not be saved: the exchange then never happened
// for the host (no answer, a transport failure) and the key is back to its saved state.
bool DeliverCommandLocked(Bus& bus, BusDevice& device, const uint8_t* command, size_t length, unsigned* delayMicros);
// What a GET_REPORT asking for `wanted` bytes moves: the pending answer (zeros before
// the first command), or what an armed GetReport / ShortGetReport fault or response
// override makes of it. False, with *fault set, when a GetReport fault with a result
// of 0 or less takes the transfer.
bool TakeAnswerLocked(Bus& bus, BusDevice& device, size_t wanted, vkey::Bytes* moved, int* fault);

// Standalone mode: lock and bring the keys up to date at the first libusb_init (a libusb
// error code, 0 on success), save what an exchange changed (false: it could not be
// saved), unlock at the last libusb_exit; Leave forgets the state file for good.
int OpenStandaloneLocked(Bus& bus);
bool SaveAfterExchangeLocked(Bus& bus, uint8_t opcode);
void CloseStandaloneLocked(Bus& bus);
void LeaveStandaloneLocked(Bus& bus);
// Opens and closes the state file once, as the first libusb_init would, without
// printing; returns the problem ("" when none).
std::string CheckStandaloneLocked(Bus& bus);

// The state file format, also used by the tests of persistence.
nlohmann::json BusToJson(const Bus& bus);
void BusFromJson(Bus& bus, const nlohmann::json& j);

// Hands the pluggings and unpluggings since the last call to the observer. Call it with
// the lock held (it unlocks while the observer runs and locks again).
void NotifyObserver(Bus& bus, std::unique_lock<std::mutex>& lock);

}  // namespace vbus::detail

#endif
