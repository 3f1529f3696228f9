// Standalone mode: the developer's virtual key. Without a test driving the bus, the
// keys live in the JSON file named by TOLVEX_VKEY_STATE, under an exclusive lock on
// "<file>.lock" from the first libusb_init to the last libusb_exit, so that processes
// that follow each other (or run at once) see one key, as with a real one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bus_internal.h"

namespace vbus::detail {

namespace {

constexpr int kFormatVersion = 1;

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

vkey::Bytes ParseHexKey(const std::string& text) {
    if (text.size() != 2 * vkey::kAuthKeySize || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("TOLVEX_VKEY_FACTORY_AUTH_KEY must be 32 hexadecimal digits");
    vkey::Bytes key;
    for (size_t i = 0; i < text.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return key;
}

// Fresh keys of standalone mode take their factory auth key from the environment, if set.
vkey::KeySettings StandaloneKeySettings() {
    vkey::KeySettings settings;
    if (const char* hex = Env("TOLVEX_VKEY_FACTORY_AUTH_KEY")) settings.factoryAuthKey = ParseHexKey(hex);
    return settings;
}

void PlugFreshKey(Bus& bus) {
    PlugLocked(bus, kKeyVendor, kKeyProduct, std::make_shared<vkey::Key>(StandaloneKeySettings()));
}

void ReadLatencyOnce(Bus& bus) {
    static bool read = false;
    if (read) return;
    read = true;
    if (const char* micros = Env("TOLVEX_VKEY_LATENCY_US")) bus.latencyMicros = static_cast<unsigned>(std::strtoul(micros, nullptr, 10));
}

int LockStateFile(Bus& bus) {
    std::string lockPath = bus.stateFile + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + lockPath + ": " + std::strerror(errno));
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(fd);
        throw std::runtime_error("cannot lock " + lockPath + ": " + std::strerror(error));
    }
    return fd;
}

void LoadOrCreate(Bus& bus) {
    struct stat info;
    if (stat(bus.stateFile.c_str(), &info) != 0) {
        if (errno != ENOENT) throw std::runtime_error("cannot read " + bus.stateFile + ": " + std::strerror(errno));
        BusFromJson(bus, nlohmann::json{{"format", kFormatVersion}, {"nextAddress", 2}, {"devices", nlohmann::json::array()}});
        PlugFreshKey(bus);
        bus.stateDirty = true;
        SaveStandaloneLocked(bus);
        return;
    }
    std::ifstream in(bus.stateFile);
    if (!in) throw std::runtime_error("cannot read " + bus.stateFile);
    BusFromJson(bus, nlohmann::json::parse(in));
    bus.stateDirty = false;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + temp + ": " + std::strerror(errno));
    bool ok = fchmod(fd, 0600) == 0;   // an older temp file may carry wider rights
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        if (ok) error = errno;
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace

nlohmann::json BusToJson(const Bus& bus) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& device : bus.plugged) {
        nlohmann::json entry = {{"vendor", device->vendor},
                                {"product", device->product},
                                {"bus", device->busNumber},
                                {"address", device->address}};
        if (device->key) entry["key"] = device->key->ToJson();
        devices.push_back(entry);
    }
    return {{"format", kFormatVersion}, {"nextAddress", bus.nextAddress}, {"devices", devices}};
}

void BusFromJson(Bus& bus, const nlohmann::json& j) {
    if (j.at("format").get<int>() != kFormatVersion) throw std::invalid_argument("unknown state file format");
    for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
    bus.devices.clear();
    bus.plugged.clear();
    bus.nextId = 1;
    bus.nextAddress = j.at("nextAddress").get<int>();
    for (const nlohmann::json& entry : j.at("devices")) {
        std::shared_ptr<vkey::Key> key;
        if (entry.contains("key")) key = std::make_shared<vkey::Key>(vkey::Key::FromJson(entry.at("key")));
        int address = entry.at("address").get<int>();
        if (address < 1 || address > 127) throw std::invalid_argument("USB addresses are 1 to 127");
        auto device = PlugLocked(bus, entry.at("vendor").get<uint16_t>(), entry.at("product").get<uint16_t>(),
                                 std::move(key), 0, address);
        device->busNumber = entry.value("bus", uint8_t{1});
    }
}

int OpenStandaloneLocked(Bus& bus) {
    if (bus.testMode) return LIBUSB_SUCCESS;
    try {
        ReadLatencyOnce(bus);
        const char* path = Env("TOLVEX_VKEY_STATE");
        if (path == nullptr) {
            if (!bus.standaloneSeeded) PlugFreshKey(bus);
            bus.standaloneSeeded = true;
            return LIBUSB_SUCCESS;
        }
        bus.stateFile = path;
        bus.lockFd = LockStateFile(bus);
        LoadOrCreate(bus);
        return LIBUSB_SUCCESS;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vbus: %s\n", e.what());
        bus.stateDirty = false;   // never overwrite a file that could not be read
        CloseStandaloneLocked(bus);
        return LIBUSB_ERROR_OTHER;
    }
}

void SaveStandaloneLocked(Bus& bus) {
    if (bus.testMode || bus.lockFd < 0 || !bus.stateDirty) return;
    try {
        WriteFileAtomically(bus.stateFile, BusToJson(bus).dump(1) + "\n");
        bus.stateDirty = false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vbus: %s\n", e.what());
    }
}

void CloseStandaloneLocked(Bus& bus) {
    if (bus.lockFd < 0) return;
    SaveStandaloneLocked(bus);
    close(bus.lockFd);   // drops the flock
    bus.lockFd = -1;
    bus.stateFile.clear();
}

}  // namespace vbus::detail
