// The bus core: the device bookkeeping, the control transfer every front end hands
// over, and the control API of the bus.
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "bus_internal.h"

namespace vbus {

namespace detail {

// The first call creates the bus, and the language makes that creation thread-safe. Access to its
// contents still needs bus.mutex; functions ending in Locked expect the caller to hold it.
Bus& TheBus() {
    // Never destroyed: a client may still call libusb_exit from its own static destructors.
    static Bus* bus = new Bus;
    return *bus;
}

// Addresses are never handed out twice while free ones remain: a re-plugged key must
// get a new device name. Past 127 the search wraps and skips addresses in use.
static uint8_t NextAddress(Bus& bus) {
    // The 126 tries cover the addresses 2 to 127 once. The cursor moves on even when a candidate
    // is taken, so after 127 the search continues at 2.
    for (int tries = 0; tries < 126; ++tries) {
        int candidate = bus.nextAddress;
        bus.nextAddress = candidate >= 127 ? 2 : candidate + 1;
        bool inUse = false;
        for (const auto& device : bus.plugged) inUse = inUse || device->address == candidate;
        if (!inUse) return static_cast<uint8_t>(candidate);
    }
    throw std::runtime_error("vbus: no free USB address");
}

// Passing an id keeps a device's identity across a replug, and 0 draws the next one. A fresh
// BusDevice is created either way, so holders of the previous object keep seeing the unplugged
// device rather than the new one.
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
    // The map also keeps devices that were unplugged later, while `plugged` holds those attached
    // now. An id therefore stays usable after Unplug.
    bus.devices[device->id] = device;
    bus.plugged.push_back(device);
    // The event is merely queued here. The observer hears of it when a caller reaches
    // NotifyObserver, which can release the lock.
    if (bus.observer) bus.events.emplace_back(true, device);
    return device;
}

void UnplugLocked(Bus& bus, BusDevice& device) {
    // Makes a second unplugging harmless: no further event is queued.
    if (!device.plugged) return;
    device.plugged = false;
    // The claim, the pending answer and the countdown end with the connection, so none of them can
    // act on a device that is gone.
    device.claimedBy = nullptr;
    device.answer.clear();
    device.exchangesBeforeUnplug = -1;
    // The event copies the shared pointer before the entry is erased. The loop must end after the
    // erase, because the iterator is no longer valid.
    for (auto it = bus.plugged.begin(); it != bus.plugged.end(); ++it)
        if (it->get() == &device) {
            if (bus.observer) bus.events.emplace_back(false, *it);
            bus.plugged.erase(it);
            break;
        }
}

// Delivers queued events with the mutex released, so the observer may take it itself. The state of
// the bus can change meanwhile, so callers must not rely on references or iterators obtained
// before this call. The lock is held again on return.
void NotifyObserver(Bus& bus, std::unique_lock<std::mutex>& lock) {
    // Repeats because events may be queued while the lock is released, and the observer is read
    // anew each round.
    while (bus.observer != nullptr && !bus.events.empty()) {
        auto events = std::move(bus.events);
        bus.events.clear();
        DeviceObserver* observer = bus.observer;
        lock.unlock();
        for (auto& [plugged, device] : events) plugged ? observer->Plugged(device) : observer->Unplugged(device);
        lock.lock();
    }
    // With nobody listening, old events are dropped rather than saved for an observer that
    // registers later.
    if (bus.observer == nullptr) bus.events.clear();
}

int OpenSessionLocked(Bus& bus) {
    if (bus.sessions == 0) {
        // The first session opens the standalone state. If that fails the count stays 0, so the
        // next attempt tries again.
        int result = OpenStandaloneLocked(bus);
        if (result != LIBUSB_SUCCESS) return result;
    }
    ++bus.sessions;
    return LIBUSB_SUCCESS;
}

void CloseSessionLocked(Bus& bus) {
    // The last session closes the standalone state, and a close without an open session does
    // nothing.
    if (bus.sessions > 0 && --bus.sessions == 0) CloseStandaloneLocked(bus);
}

std::shared_ptr<BusDevice> DeviceLocked(Bus& bus, int id) {
    auto it = bus.devices.find(id);
    if (it == bus.devices.end()) throw std::out_of_range("vbus: no device with this id");
    return it->second;
}

// Decides whether an injected fault strikes this step, and writes `result` only when it returns
// true. With skip 2, two calls pass and count down to 0, the third returns the fault and disarms
// it, and later calls pass again.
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

uint8_t InterfaceClassOf(const BusDevice& device) { return device.key ? kHidClass : kVendorClass; }

namespace {

// USB descriptors store 16-bit fields low byte first: 0x0200 goes out as 00 02.
void PutLe16(vkey::Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

const vkey::Bytes& ReportDescriptor() {
    static const vkey::Bytes kReport = {
        0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8
        0x96, 0x00, 0x01,  //   report count 256
        0x85, 0x01,        //   report ID 1
        0x09, 0x01,        //   usage 1
        0xB1, 0x02,        //   feature (data, variable, absolute)
        0x85, 0x02,        //   report ID 2
        0x09, 0x02,        //   usage 2
        0xB1, 0x02,        //   feature (data, variable, absolute)
        0xC0,              // end collection
    };
    return kReport;
}

vkey::Bytes DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t interfaceClass) {
    vkey::Bytes out = {18, 1};
    PutLe16(out, 0x0200);  // USB 2.0 (full speed only: no qualifier, no BOS)
    // Class 0 at device level tells the host to look at the interface for the class. Hubs carry
    // theirs in the device descriptor as well.
    out.insert(out.end(), {interfaceClass == kHubClass ? kHubClass : uint8_t{0}, 0, 0, 64});
    PutLe16(out, vendor);
    PutLe16(out, product);
    PutLe16(out, 0x0100);                         // bcdDevice
    out.insert(out.end(), {1, 2, 0, 1});          // maker, product, no serial; one configuration
    return out;
}

vkey::Bytes HidDescriptor() {
    vkey::Bytes out = {9, 0x21};
    PutLe16(out, 0x0111);  // HID 1.11
    out.insert(out.end(), {0, 1, 0x22});
    // Taken from the report descriptor itself, so the announced length follows any change to it.
    PutLe16(out, static_cast<uint16_t>(ReportDescriptor().size()));
    return out;
}

vkey::Bytes ConfigurationDescriptor(uint8_t interfaceClass) {
    // Bytes 2 and 3 hold the total length and stay zero until the rest is appended. The current is
    // given in units of 2 mA, so 50 means 100 mA.
    vkey::Bytes out = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};  // one interface, bus powered, 100 mA
    out.insert(out.end(), {9, 4, 0, 0, 1, interfaceClass, 0, 0, 0});
    // HID places its class descriptor between the interface and its endpoint, so this must stay
    // ahead of the endpoint bytes.
    if (interfaceClass == kHidClass) {
        vkey::Bytes hid = HidDescriptor();
        out.insert(out.end(), hid.begin(), hid.end());
    }
    out.insert(out.end(), {7, 5, kInterruptEndpoint, 3});
    PutLe16(out, 64);
    out.push_back(10);
    // The total covers the whole block: 9 + 9 + 9 + 7 = 34 bytes for a key and 25 for an interface
    // without the HID descriptor.
    out[2] = static_cast<uint8_t>(out.size());  // wTotalLength
    out[3] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

vkey::Bytes StringDescriptor(uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};  // US English
    // Indexes 1 and 2 are those the device descriptor refers to; an empty result means there is no
    // such string.
    if (index > 2) return {};
    const char* text = index == 1 ? "Tolvex" : "Tolvex virtual key";
    vkey::Bytes out = {0, 3};
    // Widens each character to UTF-16, which is right for the ASCII texts used here. "Tolvex"
    // gives 2 + 6 * 2 = 14 bytes, stored in the first byte afterwards.
    for (const char* p = text; *p; ++p) PutLe16(out, static_cast<uint8_t>(*p));
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// The device descriptor comes first and the configuration directly behind it: 18 + 34 = 52 bytes
// for a key.
vkey::Bytes Descriptors(uint16_t vendor, uint16_t product, uint8_t interfaceClass) {
    vkey::Bytes out = DeviceDescriptor(vendor, product, interfaceClass);
    vkey::Bytes configuration = ConfigurationDescriptor(interfaceClass);
    out.insert(out.end(), configuration.begin(), configuration.end());
    return out;
}

namespace {

constexpr uint8_t kSetReportType = 0x21;   // host to device, class, interface
constexpr uint8_t kSetReport = 9;
constexpr uint16_t kCommandReport = 0x0302;   // feature report 2
constexpr uint8_t kGetReportType = 0xA1;   // device to host, class, interface
constexpr uint8_t kGetReport = 1;
constexpr uint16_t kAnswerReport = 0x0301;    // feature report 1

// All four fields must match; a request that differs in one of them is stalled by
// ControlTransferLocked.
bool IsSetReport(const SetupPacket& s) {
    return s.requestType == kSetReportType && s.request == kSetReport && s.value == kCommandReport && s.index == 0;
}

bool IsGetReport(const SetupPacket& s) {
    return s.requestType == kGetReportType && s.request == kGetReport && s.value == kAnswerReport && s.index == 0;
}

// SET_REPORT: the key takes the report after its leading byte and prepares its answer.
int SetReportLocked(Bus& bus, BusDevice& device, const SetupPacket& setup, const uint8_t* data,
                    ControlRecord& record, unsigned* delayMicros) {
    int fault;
    // An injected fault strikes before the key sees the command, so the key's state and its
    // pending answer stay as they were.
    if (TakeFault(bus, Step::SetReport, &fault)) return fault;
    // The length test for 0 must precede the look at data[0]. The limit counts the leading byte,
    // which is then left out of what the key receives.
    if (setup.length == 0 || setup.length > vkey::kAnswerSize || data[0] != 0) return LIBUSB_ERROR_PIPE;
    record.data.assign(data, data + setup.length);
    // The report has been logged by now and the key has run the command, even when the transfer is
    // reported as an I/O error.
    if (!DeliverCommandLocked(bus, device, data + 1, setup.length - 1u, delayMicros)) return LIBUSB_ERROR_IO;
    return setup.length;
}

// GET_REPORT: what the host asked for of the pending answer (zeros before the first SET).
int GetReportLocked(Bus& bus, BusDevice& device, const SetupPacket& setup, uint8_t* data, ControlRecord& record) {
    int fault;
    // A fault value of 0 is passed on as well and reads as a transfer of no bytes.
    if (!TakeAnswerLocked(bus, device, setup.length, &record.data, &fault)) return fault;
    std::copy(record.data.begin(), record.data.end(), data);
    return static_cast<int>(record.data.size());
}

}  // namespace

int ControlTransferLocked(Bus& bus, BusDevice& device, const SetupPacket& setup, uint8_t* data, bool claimed,
                          unsigned timeout, unsigned* delayMicros) {
    // Refused and failed transfers are counted and logged like successful ones. `claimed` and
    // `timeout` have no influence on the outcome here and are recorded for the log.
    ++bus.counters.controlTransfer;
    ControlRecord record{device.id, setup.requestType, setup.request, setup.value, setup.index, setup.length,
                         timeout, 0, {}, claimed};
    *delayMicros = 0;
    int result;
    // Absence is tested before the request, so an unplugged device reports that it is gone rather
    // than stalling.
    if (!device.plugged)
        result = LIBUSB_ERROR_NO_DEVICE;
    else if (!device.key || !(IsSetReport(setup) || IsGetReport(setup)))
        result = LIBUSB_ERROR_PIPE;   // the device stalls a request it does not know
    else if (IsSetReport(setup))
        result = SetReportLocked(bus, device, setup, data, record, delayMicros);
    else
        result = GetReportLocked(bus, device, setup, data, record);
    record.result = result;
    bus.log.push_back(std::move(record));
    return result;
}

// Runs one command on the key and leaves its answer in the device for a later GET_REPORT. The
// delay is handed back instead of being waited out here, where the lock is held. False means the
// exchange could not be saved.
bool DeliverCommandLocked(Bus& bus, BusDevice& device, const uint8_t* command, size_t length, unsigned* delayMicros) {
    device.answer = device.key->Execute(command, length);
    *delayMicros = bus.latencyMicros;
    // An empty command looks up -1, a key SetLatency does not store. The opcode's delay is added
    // to the general one: 100 and 400 microseconds give 500.
    auto opcodeDelay = bus.opcodeLatencyMicros.find(length > 0 ? command[0] : -1);
    if (opcodeDelay != bus.opcodeLatencyMicros.end()) *delayMicros += opcodeDelay->second;

    // The countdown runs after the command has executed. With 1 left, this command still takes
    // effect, the unplugging then discards its answer, and the GET_REPORT that follows finds no
    // device.
    if (device.exchangesBeforeUnplug > 0 && --device.exchangesBeforeUnplug == 0) UnplugLocked(bus, device);
    if (SaveAfterExchangeLocked(bus, length > 0 ? command[0] : 0)) return true;
    // An answer to an exchange that was not saved is withheld; a later GET_REPORT gets zeros.
    device.answer.clear();
    return false;
}

bool TakeAnswerLocked(Bus& bus, BusDevice& device, size_t wanted, vkey::Bytes* moved, int* fault) {
    // Works on a copy, so the answer stays pending: repeated reads return the same bytes until the
    // next command replaces them.
    vkey::Bytes source = device.answer.empty() ? vkey::Bytes(vkey::kAnswerSize, 0) : device.answer;
    size_t count = std::min(wanted, source.size());
    int result;
    // One disturbance applies per read, in this order: a GetReport fault, a ShortGetReport fault,
    // then the override. A read hit by a fault uses up neither the override nor its skip count.
    if (TakeFault(bus, Step::GetReport, &result)) {
        if (result <= 0) {
            *fault = result;
            return false;
        }
        // A positive fault value shortens the answer instead of failing: 10 with 256 bytes wanted
        // gives the first 10.
        count = std::min(count, static_cast<size_t>(result));
    } else if (TakeFault(bus, Step::ShortGetReport, &result)) {
        // A negative value counts as 0, so this fault always succeeds with a possibly empty
        // answer.
        count = std::min(count, static_cast<size_t>(std::max(result, 0)));
    } else if (bus.overrideArmed && bus.overrideSkip > 0) {
        --bus.overrideSkip;
    } else if (bus.overrideArmed) {
        bus.overrideArmed = false;
        // The override replaces what this read returns and leaves device.answer alone, so the next
        // read sees the key's real answer.
        source = std::move(bus.responseOverride);
        count = std::min(wanted, source.size());
    }
    moved->assign(source.begin(), source.begin() + count);
    return true;
}

}  // namespace detail

using namespace detail;

namespace {

// The control API's hold on the bus: news for the observer that exchanges left behind
// (an unplugging after n exchanges) go out first.
std::unique_lock<std::mutex> Lock() {
    // Returning the lock passes the held mutex to the caller, who keeps it for as long as the
    // object lives.
    std::unique_lock<std::mutex> lock(TheBus().mutex);
    NotifyObserver(TheBus(), lock);
    return lock;
}

// For reading claims, handles and counters: the observer catches up first.
std::unique_lock<std::mutex> SettledLock() {
    DeviceObserver* observer;
    {
        std::lock_guard<std::mutex> lock(TheBus().mutex);
        observer = TheBus().observer;
    }
    // Called without the mutex, since the observer may need it to finish its work. That is why the
    // pointer is fetched in its own short locked block.
    if (observer != nullptr) observer->Settle();
    return Lock();
}

}  // namespace

void Reset() {
    Bus& bus = TheBus();
    auto lock = Lock();
    LeaveStandaloneLocked(bus);
    bus.testMode = true;
    // Unplugging queues the events and closes the claims, so it has to come before the maps are
    // cleared. It removes entries from `plugged` but not from `devices`, which keeps this loop
    // valid.
    for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
    bus.devices.clear();
    bus.plugged.clear();
    bus.nextId = 1;
    // Each test process's bus has its own number and entry IDs, the way two
    // machines' keys differ: the library names its per-key lock after them, so
    // test processes running side by side never wait for each other's keys.
    bus.busNumber = BusNumberOf(static_cast<uint32_t>(getpid()));
    // The shift gives each process ID a range of 2^32 entry IDs, so counting upwards does not run
    // into a neighbour's range.
    bus.nextRegistryEntryId = kFirstRegistryEntryId + (static_cast<uint64_t>(getpid()) << 32);
    bus.faults.clear();
    bus.responseOverride.clear();
    bus.overrideArmed = false;
    bus.overrideSkip = 0;
    bus.log.clear();
    bus.counters = Counters{};
    // Counts on instead of starting over, so a value remembered from before the reset no longer
    // matches.
    ++bus.generation;
    bus.latencyMicros = 0;
    bus.opcodeLatencyMicros.clear();
    NotifyObserver(bus, lock);
}

int PlugKey(uint16_t product) {
    auto lock = Lock();
    int id = PlugLocked(TheBus(), vkey::kKeyVendor, product, std::make_shared<vkey::Key>())->id;
    NotifyObserver(TheBus(), lock);
    return id;
}

int PlugDevice(uint16_t vendor, uint16_t product) {
    auto lock = Lock();
    // Without a key the device gets the vendor class, no bound driver, and a stall for each
    // control request while it is plugged.
    int id = PlugLocked(TheBus(), vendor, product, nullptr)->id;
    NotifyObserver(TheBus(), lock);
    return id;
}

void Unplug(int id) {
    auto lock = Lock();
    // An unknown id throws std::out_of_range; an id that is already unplugged is accepted and
    // changes nothing.
    UnplugLocked(TheBus(), *DeviceLocked(TheBus(), id));
    NotifyObserver(TheBus(), lock);
}

int Replug(int id) {
    Bus& bus = TheBus();
    auto lock = Lock();
    // Holds the old device by shared pointer, because PlugLocked replaces its entry in the map
    // while its fields are still being read.
    std::shared_ptr<BusDevice> old = DeviceLocked(bus, id);
    UnplugLocked(bus, *old);
    // The same Key object moves to the new connection, so what it keeps through PowerCycle is
    // there again. Address and registry entry ID are new, the id is not.
    if (old->key) old->key->PowerCycle();
    PlugLocked(bus, old->vendor, old->product, old->key, id);
    NotifyObserver(bus, lock);
    return id;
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
    // The reference is used after the lock is gone. It stays good across Unplug and Replug, which
    // keep the Key object, but Reset drops the bus's hold on it.
    return *device->key;
}

bool DriverBound(int id) {
    auto lock = Lock();
    return DeviceLocked(TheBus(), id)->driverBound;
}

bool Claimed(int id) {
    auto lock = SettledLock();
    // Unplugging clears the claim, so an unplugged device reports false.
    return DeviceLocked(TheBus(), id)->claimedBy != nullptr;
}

int OpenHandles() {
    auto lock = SettledLock();
    int handles = 0;
    // Unplugged devices are still in the map, so handles left open on them count too.
    for (const auto& [id, device] : TheBus().devices) handles += device->openHandles;
    return handles;
}

void InjectFault(Step step, int result, int skip) {
    auto lock = Lock();
    // There is one fault per step: a new one replaces the earlier one, including its remaining
    // skip count.
    TheBus().faults[step] = Fault{true, result, skip};
}

void OverrideNextResponse(std::vector<uint8_t> bytes, int skip) {
    auto lock = Lock();
    TheBus().responseOverride = std::move(bytes);
    TheBus().overrideArmed = true;
    // The skip counts reads that would have used the override: with 1, the next such read gets the
    // real answer and the one after it gets these bytes.
    TheBus().overrideSkip = skip;
}

void UnplugAfterExchanges(int id, int n) {
    Bus& bus = TheBus();
    auto lock = Lock();
    std::shared_ptr<BusDevice> device = DeviceLocked(bus, id);
    // Zero or less unplugs at once; otherwise the device goes right after its n-th command from
    // now.
    if (n <= 0)
        UnplugLocked(bus, *device);
    else
        device->exchangesBeforeUnplug = n;
    NotifyObserver(bus, lock);
}

std::vector<ControlRecord> Log() {
    auto lock = Lock();
    // Returns a copy made under the lock, so the caller can examine it while transfers go on.
    return TheBus().log;
}

void ClearLog() {
    auto lock = Lock();
    TheBus().log.clear();
}

Counters GetCounters() {
    auto lock = SettledLock();
    return TheBus().counters;
}

void ResetCounters() {
    auto lock = Lock();
    // liveDevices is a current level rather than a tally of past calls, so it is carried over the
    // reset.
    int live = TheBus().counters.liveDevices;
    TheBus().counters = Counters{};
    TheBus().counters.liveDevices = live;
}

void SetLatency(unsigned perExchangeMicros, int opcode, unsigned opcodeMicros) {
    auto lock = Lock();
    TheBus().latencyMicros = perExchangeMicros;
    // An opcode outside 0 to 255 leaves the per-opcode delays alone, which allows setting the
    // general latency by itself. Delays set earlier for other opcodes stay until Reset.
    if (opcode >= 0 && opcode <= 255) TheBus().opcodeLatencyMicros[opcode] = opcodeMicros;
}

}  // namespace vbus
