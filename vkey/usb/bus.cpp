// The control API of the virtual bus and the device bookkeeping behind it.
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "bus_internal.h"

namespace vbus {

namespace detail {

Bus& TheBus() {
    // Never destroyed: a client may still call libusb_exit from its own static destructors.
    static Bus* bus = new Bus;
    return *bus;
}

int ActiveContexts(const Bus& bus) { return bus.defaultContextRefs + static_cast<int>(bus.contexts.size()); }

// Addresses are never handed out twice while free ones remain: a re-plugged key must
// get a new device name. Past 127 the search wraps and skips addresses in use.
static uint8_t NextAddress(Bus& bus) {
    for (int tries = 0; tries < 126; ++tries) {
        int candidate = bus.nextAddress;
        bus.nextAddress = candidate >= 127 ? 2 : candidate + 1;
        bool inUse = false;
        for (const auto& device : bus.plugged) inUse = inUse || device->address == candidate;
        if (!inUse) return static_cast<uint8_t>(candidate);
    }
    throw std::runtime_error("vbus: no free USB address");
}

std::shared_ptr<BusDevice> PlugLocked(Bus& bus, uint16_t vendor, uint16_t product, std::shared_ptr<vkey::Key> key,
                                      int id, int address) {
    auto device = std::make_shared<BusDevice>();
    device->id = id != 0 ? id : bus.nextId++;
    device->vendor = vendor;
    device->product = product;
    device->address = address != 0 ? static_cast<uint8_t>(address) : NextAddress(bus);
    device->busNumber = bus.busNumber;
    device->registryEntryId = bus.nextRegistryEntryId++;
    device->key = std::move(key);
    device->driverBound = device->key != nullptr;   // the kernel's HID driver takes every key
    bus.devices[device->id] = device;
    bus.plugged.push_back(device);
    return device;
}

void UnplugLocked(Bus& bus, BusDevice& device) {
    if (!device.plugged) return;
    device.plugged = false;
    device.claimedBy = nullptr;
    device.answer.clear();
    device.exchangesBeforeUnplug = -1;
    for (auto it = bus.plugged.begin(); it != bus.plugged.end(); ++it)
        if (it->get() == &device) {
            bus.plugged.erase(it);
            break;
        }
}

std::shared_ptr<BusDevice> DeviceLocked(Bus& bus, int id) {
    auto it = bus.devices.find(id);
    if (it == bus.devices.end()) throw std::out_of_range("vbus: no device with this id");
    return it->second;
}

bool TakeFault(Bus& bus, Step step, int* result) {
    auto it = bus.faults.find(step);
    if (it == bus.faults.end() || !it->second.armed) return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    it->second.armed = false;
    *result = it->second.result;
    return true;
}

bool DeliverCommandLocked(Bus& bus, BusDevice& device, const uint8_t* command, size_t length, unsigned* delayMicros) {
    device.answer = device.key->Execute(command, length);
    *delayMicros = bus.latencyMicros;
    auto opcodeDelay = bus.opcodeLatencyMicros.find(length > 0 ? command[0] : -1);
    if (opcodeDelay != bus.opcodeLatencyMicros.end()) *delayMicros += opcodeDelay->second;

    if (device.exchangesBeforeUnplug > 0 && --device.exchangesBeforeUnplug == 0) UnplugLocked(bus, device);
    if (SaveAfterExchangeLocked(bus, length > 0 ? command[0] : 0)) return true;
    device.answer.clear();
    return false;
}

bool TakeAnswerLocked(Bus& bus, BusDevice& device, size_t wanted, vkey::Bytes* moved, int* fault) {
    vkey::Bytes source = device.answer.empty() ? vkey::Bytes(vkey::kAnswerSize, 0) : device.answer;
    size_t count = std::min(wanted, source.size());
    int result;
    if (TakeFault(bus, Step::GetReport, &result)) {
        if (result <= 0) {
            *fault = result;
            return false;
        }
        count = std::min(count, static_cast<size_t>(result));
    } else if (TakeFault(bus, Step::ShortGetReport, &result)) {
        count = std::min(count, static_cast<size_t>(std::max(result, 0)));
    } else if (bus.overrideArmed && bus.overrideSkip > 0) {
        --bus.overrideSkip;
    } else if (bus.overrideArmed) {
        bus.overrideArmed = false;
        source = std::move(bus.responseOverride);
        count = std::min(wanted, source.size());
    }
    moved->assign(source.begin(), source.begin() + count);
    return true;
}

}  // namespace detail

using namespace detail;

namespace {

std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(TheBus().mutex); }

}  // namespace

void Reset() {
    Bus& bus = TheBus();
    auto lock = Lock();
    LeaveStandaloneLocked(bus);
    bus.testMode = true;
    for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
    bus.devices.clear();
    bus.plugged.clear();
    bus.nextId = 1;
    // Each test process's bus has its own number and entry IDs, the way two
    // machines' keys differ: the library names its per-key lock after them, so
    // test processes running side by side never wait for each other's keys.
    bus.busNumber = static_cast<uint8_t>(2 + getpid() % 250);
    bus.nextRegistryEntryId = kFirstRegistryEntryId + (static_cast<uint64_t>(getpid()) << 32);
    bus.faults.clear();
    bus.responseOverride.clear();
    bus.overrideArmed = false;
    bus.overrideSkip = 0;
    bus.log.clear();
    bus.counters = Counters{};
    ++bus.generation;
    bus.latencyMicros = 0;
    bus.opcodeLatencyMicros.clear();
}

int PlugKey(uint16_t product) {
    auto lock = Lock();
    return PlugLocked(TheBus(), vkey::kKeyVendor, product, std::make_shared<vkey::Key>())->id;
}

int PlugDevice(uint16_t vendor, uint16_t product) {
    auto lock = Lock();
    return PlugLocked(TheBus(), vendor, product, nullptr)->id;
}

void Unplug(int id) {
    auto lock = Lock();
    UnplugLocked(TheBus(), *DeviceLocked(TheBus(), id));
}

int Replug(int id) {
    Bus& bus = TheBus();
    auto lock = Lock();
    std::shared_ptr<BusDevice> old = DeviceLocked(bus, id);
    UnplugLocked(bus, *old);
    if (old->key) old->key->PowerCycle();
    return PlugLocked(bus, old->vendor, old->product, old->key, id)->id;
}

uint8_t BusNumber(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->busNumber;
}

uint8_t Address(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->address;
}

vkey::Key& KeyOf(int id) {
    auto lock = Lock();
    std::shared_ptr<BusDevice> device = DeviceLocked(TheBus(), id);
    if (!device->key) throw std::out_of_range("vbus: this device is not a key");
    return *device->key;
}

bool DriverBound(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->driverBound;
}

bool Claimed(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->claimedBy != nullptr;
}

int OpenHandles() {
    auto lock = Lock();
    int handles = 0;
    for (const auto& [id, device] : TheBus().devices) handles += device->openHandles;
    return handles;
}

void InjectFault(Step step, int result, int skip) {
    auto lock = Lock();
    TheBus().faults[step] = Fault{true, result, skip};
}

void OverrideNextResponse(std::vector<uint8_t> bytes, int skip) {
    auto lock = Lock();
    TheBus().responseOverride = std::move(bytes);
    TheBus().overrideArmed = true;
    TheBus().overrideSkip = skip;
}

void UnplugAfterExchanges(int id, int n) {
    Bus& bus = TheBus();
    auto lock = Lock();
    std::shared_ptr<BusDevice> device = DeviceLocked(bus, id);
    if (n <= 0)
        UnplugLocked(bus, *device);
    else
        device->exchangesBeforeUnplug = n;
}

std::vector<ControlRecord> Log() {
    auto lock = Lock();
    return TheBus().log;
}

void ClearLog() {
    auto lock = Lock();
    TheBus().log.clear();
}

Counters GetCounters() {
    auto lock = Lock();
    return TheBus().counters;
}

void ResetCounters() {
    auto lock = Lock();
    int live = TheBus().counters.liveDevices;
    TheBus().counters = Counters{};
    TheBus().counters.liveDevices = live;
}

void SetLatency(unsigned perExchangeMicros, int opcode, unsigned opcodeMicros) {
    auto lock = Lock();
    TheBus().latencyMicros = perExchangeMicros;
    if (opcode >= 0 && opcode <= 255) TheBus().opcodeLatencyMicros[opcode] = opcodeMicros;
}

}  // namespace vbus
