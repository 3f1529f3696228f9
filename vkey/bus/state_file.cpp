// Standalone mode: the developer's virtual key. Without a test driving the bus, the
// keys live in the JSON file named by TOLVEX_VKEY_STATE, under an exclusive lock on
// "<file>.lock" from the first libusb_init to the last libusb_exit, so that processes
// that follow each other (or run at once) see one key, as with a real one.
//
// Two parts are kept apart because they change at very different rates:
// - what the key stores (applications, PIN counters, files, key pairs...) goes to the
//   state file itself, rewritten only when it changed, through a temporary file,
//   fsync and rename, so that a writer killed at any moment leaves the old or the new
//   file, never a broken one;
// - what a key holds in RAM between two commands (login, selected application, hash
//   sessions, the last random draw, pending outputs) goes to the lock file, behind a
//   small header with a checksum. It changes on nearly every command, so it is not
//   synced: a machine crash loses it as a power cut loses a real key's RAM, and a
//   torn write reads as exactly that.
// The header also counts the writes of each part. A process that finds the counts and
// the state file as it left them keeps its keys in memory instead of parsing the files
// again, which is what makes bulk data (thousands of exchanges) cheap.
//
// A change that cannot be saved is never answered: the exchange fails as a transport
// failure, and the keys go back to what the files hold. So a wrong PIN is counted, or
// the attempt did not happen.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "bus_internal.h"

namespace vbus::detail {

namespace {

constexpr int kFormatVersion = 1;
constexpr char kJournalMagic[8] = {'T', 'V', 'K', 'R', 'A', 'M', '0', '1'};


// A problem of the state file that stops the bus: the message names the file and the reason.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Errno(int error = errno) { return std::strerror(error); }

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// One message per problem and process: the library opens and closes the bus around
// every exchange, and twenty copies of one line help nobody.
std::set<std::string>& ReportedProblems() {
    static auto* reported = new std::set<std::string>;
    return *reported;
}

void Report(Bus& bus, const std::string& message) {
    bus.lastProblem = message;
    if (ReportedProblems().insert(message).second && !bus.quietProblems) std::fprintf(stderr, "vbus: %s\n", message.c_str());
}

uint32_t Checksum(const std::string& text) {
    uint32_t hash = 2166136261u;   // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

vkey::Bytes ParseHexKey(const std::string& text) {
    if (text.size() != 2 * vkey::kAuthKeySize || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw StateError("TOLVEX_VKEY_FACTORY_AUTH_KEY must be 32 hexadecimal digits");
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
    PlugLocked(bus, vkey::kKeyVendor, vkey::kKeyProduct, std::make_shared<vkey::Key>(StandaloneKeySettings()));
}

void ReadLatencyOnce(Bus& bus) {
    static bool read = false;
    if (read) return;
    read = true;
    if (const char* micros = Env("TOLVEX_VKEY_LATENCY_US")) bus.latencyMicros = static_cast<unsigned>(std::strtoul(micros, nullptr, 10));
}

std::string LockPath(const Bus& bus) { return bus.stateFile + ".lock"; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock file stays open for the life of the process; a lock file someone removed
// meanwhile is opened again, so that every process locks the same one.
void LockStateFile(Bus& bus) {
    std::string lockPath = LockPath(bus);
    for (;;) {
        if (bus.lockFd < 0) {
            bus.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            bus.journalWritable = bus.lockFd >= 0;
            // A lock file we may only read still serializes us with the others.
            if (bus.lockFd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
                bus.lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (bus.lockFd < 0) throw StateError("cannot open " + lockPath + ": " + Errno());
        }
        while (flock(bus.lockFd, LOCK_EX) != 0)
            if (errno != EINTR) throw StateError("cannot lock " + lockPath + ": " + Errno());
        struct stat held, named;
        if (fstat(bus.lockFd, &held) == 0 && stat(lockPath.c_str(), &named) == 0 && SameFile(held, named)) return;
        close(bus.lockFd);   // removed or replaced while we waited: lock the one that is there now
        bus.lockFd = -1;
        bus.loaded = false;
    }
}

void UnlockStateFile(Bus& bus) {
    if (bus.lockFd >= 0) flock(bus.lockFd, LOCK_UN);
}

void ForgetStateFile(Bus& bus) {
    if (bus.lockFd >= 0) close(bus.lockFd);   // drops the flock
    bus.lockFd = -1;
    bus.stateFile.clear();
    bus.loaded = false;
}

JournalHeader ReadHeader(const Bus& bus) {
    JournalHeader header{};
    if (pread(bus.lockFd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.magic, kJournalMagic, sizeof kJournalMagic) != 0)
        header = JournalHeader{};   // a new (empty) lock file, or one of an older bus
    return header;
}

void WriteHeader(Bus& bus, JournalHeader header) {
    std::memcpy(header.magic, kJournalMagic, sizeof kJournalMagic);
    if (!bus.journalWritable)
        throw StateError("cannot keep the key's state in " + LockPath(bus) + ": the file is read-only");
    if (pwrite(bus.lockFd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        throw StateError("cannot write " + LockPath(bus) + ": " + Errno());
    bus.journal = header;
}

// What identifies the state file as some process last wrote or read it.
struct FileStamp {
    bool exists = false;
    struct stat info {};
};

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    if (stat(path.c_str(), &stamp.info) == 0) {
        stamp.exists = true;
    } else if (errno != ENOENT) {
        throw StateError("cannot read " + path + ": " + Errno());
    }
    return stamp;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && (!a.exists || (SameFile(a.info, b.info) && a.info.st_size == b.info.st_size &&
                                                  a.info.st_mtim.tv_sec == b.info.st_mtim.tv_sec &&
                                                  a.info.st_mtim.tv_nsec == b.info.st_mtim.tv_nsec));
}

std::string ReadWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StateError("cannot read " + path + ": " + Errno());
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            throw StateError("cannot read " + path + ": " + Errno(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw StateError("cannot write " + path + ": " + Errno(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
}

std::string Directory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A state file with no write permission at all is the user's way of saying "use, do
// not change" (root could write it anyway; we do not).
bool IsReadOnly(const FileStamp& stamp, const std::string& path) {
    return stamp.exists && ((stamp.info.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0);
}

std::string StoredText(const Bus& bus) { return BusToJson(bus).dump(1) + "\n"; }

std::string VolatileText(const Bus& bus) {
    std::string text = "{\"devices\":[";
    for (const auto& device : bus.plugged) {
        if (!device->key) continue;
        if (text.back() != '[') text += ',';
        text += "{\"address\":" + std::to_string(device->address) + ",\"key\":" + device->key->VolatileJsonText() + "}";
    }
    return text + "]}";
}

// Replaces the state file: the new text reaches the disk before it takes the file's
// name, and the other processes learn of it from the header before the rename, so
// none can keep a copy it believes current.
void WriteStored(Bus& bus, const std::string& text) {
    const std::string& path = bus.stateFile;
    if (IsReadOnly(StampOf(path), path))
        throw StateError("cannot save the key's change: " + path + " is read-only");
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw StateError("cannot save the key's change to " + path + ": cannot create " + temp + ": " + Errno());
    try {
        if (fchmod(fd, 0600) != 0) throw StateError("cannot write " + temp + ": " + Errno());   // an old temp file may be wider
        WriteAll(fd, text, temp);
        if (fsync(fd) != 0) throw StateError("cannot write " + temp + ": " + Errno());
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    if (close(fd) != 0) {
        unlink(temp.c_str());
        throw StateError("cannot write " + temp + ": " + Errno());
    }
    JournalHeader header = bus.journal;
    ++header.storedWrites;
    WriteHeader(bus, header);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        throw StateError("cannot save the key's change to " + path + ": " + Errno(error));
    }
    int directory = open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);   // the rename itself reaches the disk
        close(directory);
    }
    bus.storedText = text;
    bus.storedStamp = StampOf(path).info;
}

void WriteVolatile(Bus& bus, const std::string& text) {
    if (!bus.journalWritable)
        throw StateError("cannot keep the key's state in " + LockPath(bus) + ": the file is read-only");
    if (pwrite(bus.lockFd, text.data(), text.size(), sizeof(JournalHeader)) != static_cast<ssize_t>(text.size()))
        throw StateError("cannot write " + LockPath(bus) + ": " + Errno());
    JournalHeader header = bus.journal;
    ++header.volatileWrites;
    header.volatileLength = static_cast<uint32_t>(text.size());
    header.volatileChecksum = Checksum(text);
    WriteHeader(bus, header);
    bus.volatileText = text;
}

// The RAM part as the header describes it; anything else (none yet, torn by a killed
// writer) is a key that lost its power.
void ApplyVolatile(Bus& bus, const JournalHeader& header) {
    for (const auto& device : bus.plugged)
        if (device->key) device->key->PowerCycle();
    if (header.volatileLength == 0) return;
    std::string text(header.volatileLength, '\0');
    if (pread(bus.lockFd, text.data(), text.size(), sizeof(JournalHeader)) != static_cast<ssize_t>(text.size()) ||
        Checksum(text) != header.volatileChecksum)
        return;
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        for (const nlohmann::json& entry : j.at("devices"))
            for (const auto& device : bus.plugged)
                if (device->key && device->address == entry.at("address").get<int>())
                    device->key->LoadVolatile(entry.at("key"));
    } catch (const std::exception&) {
        for (const auto& device : bus.plugged)
            if (device->key) device->key->PowerCycle();
    }
}

void LoadStored(Bus& bus, const FileStamp& stamp) {
    const std::string& path = bus.stateFile;
    std::string text = ReadWholeFile(path);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw StateError(path + ": the file is empty");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw StateError(path + ": not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    try {
        BusFromJson(bus, j);
    } catch (const std::exception& e) {
        throw StateError(path + ": " + e.what());
    }
    bus.storedText = StoredText(bus);
    bus.storedStamp = stamp.info;
}

// The bus of a fresh state file is numbered after the file's path: keys of
// different files get different names, and so locks of their own in the library,
// while every process that opens the file reads the number back from it.
uint8_t StateFileBusNumber(const std::string& path) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char ch : path) hash = (hash ^ ch) * 16777619u;
    return BusNumberOf(hash);
}

void CreateStateFile(Bus& bus) {
    BusFromJson(bus, nlohmann::json{{"format", kFormatVersion}, {"nextAddress", 2}, {"devices", nlohmann::json::array()}});
    bus.busNumber = StateFileBusNumber(bus.stateFile);
    PlugFreshKey(bus);
    WriteStored(bus, StoredText(bus));
    WriteVolatile(bus, VolatileText(bus));
}

// Brings the keys in memory up to what the files hold, reading only what another
// process (or a hand) changed since this one last looked.
void SyncFromFiles(Bus& bus) {
    bus.journal = ReadHeader(bus);
    FileStamp stamp = StampOf(bus.stateFile);
    FileStamp known{bus.loaded, bus.storedStamp};
    bool storedCurrent = bus.loaded && SameStamp(stamp, known) && bus.journal.storedWrites == bus.loadedStoredWrites;
    bool volatileCurrent = storedCurrent && bus.journal.volatileWrites == bus.loadedVolatileWrites;
    if (volatileCurrent) return;
    bus.loaded = false;
    if (!stamp.exists) {
        CreateStateFile(bus);
    } else {
        if (!storedCurrent) LoadStored(bus, stamp);
        // A lock file of an older bus has no RAM part: the state file's own (if any) stands.
        if (std::memcmp(bus.journal.magic, kJournalMagic, sizeof kJournalMagic) == 0) ApplyVolatile(bus, bus.journal);
        bus.volatileText = VolatileText(bus);
    }
    bus.loadedStoredWrites = bus.journal.storedWrites;
    bus.loadedVolatileWrites = bus.journal.volatileWrites;
    bus.loaded = true;
}

int OpenStateFileLocked(Bus& bus, const char* path) {
    try {
        if (bus.stateFile != path) {
            ForgetStateFile(bus);
            bus.stateFile = path;
        }
        LockStateFile(bus);
        SyncFromFiles(bus);
        return LIBUSB_SUCCESS;
    } catch (const std::exception& e) {
        // Nothing of a file that could not be read is ever written back.
        Report(bus, e.what());
        bus.loaded = false;
        for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
        UnlockStateFile(bus);
        return LIBUSB_ERROR_OTHER;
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
        if (device->key) entry["key"] = device->key->StoredJson();
        devices.push_back(entry);
    }
    return {{"format", kFormatVersion}, {"nextAddress", bus.nextAddress}, {"devices", devices}};
}

namespace {

// A whole number of the bus's part of the file, in range, or a message naming it.
int BusNumberField(const nlohmann::json& object, const char* name, const std::string& path, int min, int max) {
    std::string where = path + name;
    if (!object.is_object()) throw std::invalid_argument(path.empty() ? "not a JSON object" : path + ": not an object");
    auto it = object.find(name);
    if (it == object.end()) throw std::invalid_argument(where + ": missing");
    if (!it->is_number_integer()) throw std::invalid_argument(where + ": not an integer");
    if (it->is_number_unsigned() ? it->get<uint64_t>() > static_cast<uint64_t>(max)
                                 : (it->get<int64_t>() < min || it->get<int64_t>() > max))
        throw std::invalid_argument(where + ": " + it->dump() + " is outside " + std::to_string(min) + ".." +
                                    std::to_string(max));
    return it->get<int>();
}

}  // namespace

void BusFromJson(Bus& bus, const nlohmann::json& j) {
    // Everything is checked before the bus changes: a refused file leaves the bus as it was.
    if (BusNumberField(j, "format", "", 0, INT32_MAX) != kFormatVersion)
        throw std::invalid_argument("format: unknown version " + j.at("format").dump());
    int nextAddress = BusNumberField(j, "nextAddress", "", 1, 127);
    auto devicesIt = j.find("devices");
    if (devicesIt == j.end() || !devicesIt->is_array()) throw std::invalid_argument("devices: missing or not an array");
    struct Entry {
        uint16_t vendor, product;
        uint8_t busNumber, address;
        std::shared_ptr<vkey::Key> key;
    };
    std::vector<Entry> entries;
    std::set<int> addresses;
    for (size_t i = 0; i < devicesIt->size(); ++i) {
        const nlohmann::json& item = (*devicesIt)[i];
        std::string path = "devices[" + std::to_string(i) + "].";
        Entry entry{};
        entry.vendor = static_cast<uint16_t>(BusNumberField(item, "vendor", path, 0, 0xFFFF));
        entry.product = static_cast<uint16_t>(BusNumberField(item, "product", path, 0, 0xFFFF));
        entry.busNumber = item.contains("bus") ? static_cast<uint8_t>(BusNumberField(item, "bus", path, 1, 255)) : 1;
        entry.address = static_cast<uint8_t>(BusNumberField(item, "address", path, 2, 127));   // 1 is the root hub's
        if (!addresses.insert(entry.address).second)
            throw std::invalid_argument(path + "address: " + std::to_string(entry.address) + " is used twice");
        if (item.contains("key")) {
            try {
                entry.key = std::make_shared<vkey::Key>(vkey::Key::FromJson(item.at("key")));
            } catch (const std::invalid_argument& e) {
                std::string problem = e.what();
                throw std::invalid_argument(path + "key" + (problem.rfind("key: ", 0) == 0 ? problem.substr(3) : "." + problem));
            }
        }
        entries.push_back(std::move(entry));
    }
    for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
    bus.devices.clear();
    bus.plugged.clear();
    bus.nextId = 1;
    bus.nextAddress = nextAddress;
    for (Entry& entry : entries) {
        auto device = PlugLocked(bus, entry.vendor, entry.product, std::move(entry.key), 0, entry.address);
        device->busNumber = entry.busNumber;
    }
    // A key plugged later joins the file's bus.
    if (!entries.empty()) bus.busNumber = entries.front().busNumber;
}

int OpenStandaloneLocked(Bus& bus) {
    if (bus.testMode) return LIBUSB_SUCCESS;
    try {
        ReadLatencyOnce(bus);
        const char* path = Env("TOLVEX_VKEY_STATE");
        if (path != nullptr) return OpenStateFileLocked(bus, path);
        // The process's own key, on a bus numbered after the process like a test's.
        if (!bus.standaloneSeeded) {
            bus.busNumber = BusNumberOf(static_cast<uint32_t>(getpid()));
            PlugFreshKey(bus);
        }
        bus.standaloneSeeded = true;
        return LIBUSB_SUCCESS;
    } catch (const std::exception& e) {
        Report(bus, e.what());
        return LIBUSB_ERROR_OTHER;
    }
}

bool SaveAfterExchangeLocked(Bus& bus, uint8_t opcode) {
    if (bus.testMode || bus.lockFd < 0 || !bus.loaded) return true;
    try {
        if (!vkey::ChangesOnlyRam(opcode)) {
            std::string stored = StoredText(bus);
            if (stored != bus.storedText) {
                WriteStored(bus, stored);
                bus.loadedStoredWrites = bus.journal.storedWrites;
            }
        }
        std::string ram = VolatileText(bus);
        if (ram != bus.volatileText) {
            WriteVolatile(bus, ram);
            bus.loadedVolatileWrites = bus.journal.volatileWrites;
        }
        return true;
    } catch (const std::exception& e) {
        Report(bus, e.what());
        // The keys in memory went further than their files: back to what the files hold.
        bus.loaded = false;
        try {
            SyncFromFiles(bus);
        } catch (const std::exception& again) {
            Report(bus, again.what());
            for (auto& [id, device] : bus.devices) UnplugLocked(bus, *device);
        }
        return false;
    }
}

void CloseStandaloneLocked(Bus& bus) { UnlockStateFile(bus); }

void LeaveStandaloneLocked(Bus& bus) { ForgetStateFile(bus); }

std::string CheckStandaloneLocked(Bus& bus) {
    bus.lastProblem.clear();
    bus.quietProblems = true;
    if (bus.sessions == 0 && OpenStandaloneLocked(bus) == LIBUSB_SUCCESS) CloseStandaloneLocked(bus);
    bus.quietProblems = false;
    return bus.lastProblem;
}

}  // namespace vbus::detail
