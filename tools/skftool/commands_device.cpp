// Device commands: list, info, state, label, wait, transmit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

// Lists attached keys, shows or labels one, waits for one to arrive, and passes raw bytes through
// to it. DeviceCommands ties each command name to a Run function, which reads its arguments, calls
// the SKF library and prints the result to standard output. Commands that need a connection hold a
// ConnectedDevice for their whole run; list, state and wait do without. State shared between
// threads exists only for wait, where the signal handler, a watcher thread and RunWait meet
// through a pipe and an atomic flag.
constexpr ULONG kDefaultResponseLength = 257;   // one full report
constexpr ULONG kLargestResponseLength = 65536;  // far above what the key can send; bounds the buffer
constexpr int kWaitAttempts = 3;
// Enforced by the Length rule in the command table, so RunLabel does not test it again. The lower
// bound there is 0, which lets an empty label through.
constexpr size_t kLargestLabel = 31;

// ---- list ----

int RunList(Session&, const ParsedArguments& parsed) {
    std::vector<std::string> names = ListDeviceNames();
    if (parsed.Has("json")) {
        // The inner pair of braces makes an object with one member. With no key attached the array
        // is empty, so a script still gets valid JSON where the plain form prints nothing.
        std::cout << nlohmann::json{{"devices", names}}.dump(2) << '\n';
        return kExitOk;
    }
    for (const std::string& name : names) std::cout << name << '\n';
    return kExitOk;
}

// ---- info ----

std::string VersionText(const VERSION& version) {
    // std::to_string formats the fields as numbers, where streaming a byte-sized field would print
    // a character. Major 1 and minor 10 give "1.10".
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// Pads to eight digits, so 0x401 becomes 0x00000401. The private stream keeps the hex base and the
// zero fill from leaking into std::cout, where they would stay set for later numbers.
std::string HexWord(ULONG value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << value;
    return text.str();
}

void PrintField(const char* label, const std::string& value) {
    // The longest label, MaxECCBufferSize, has 16 characters, so a width of 18 leaves at least two
    // spaces before the value. The width applies to the label alone, but left alignment stays set
    // on std::cout.
    std::cout << "  " << std::left << std::setw(18) << label << value << '\n';
}

void PrintDevInfo(const DEVINFO& info) {
    std::cout << "DEVINFO:\n";
    PrintField("Version", VersionText(info.Version));
    PrintField("Manufacturer", FieldText(info.Manufacturer, sizeof info.Manufacturer));
    PrintField("Issuer", FieldText(info.Issuer, sizeof info.Issuer));
    PrintField("Label", FieldText(info.Label, sizeof info.Label));
    PrintField("SerialNumber", FieldText(info.SerialNumber, sizeof info.SerialNumber));
    PrintField("HWVersion", VersionText(info.HWVersion));
    PrintField("FirmwareVersion", VersionText(info.FirmwareVersion));
    PrintField("AlgSymCap", HexWord(info.AlgSymCap));
    PrintField("AlgAsymCap", HexWord(info.AlgAsymCap));
    PrintField("AlgHashCap", HexWord(info.AlgHashCap));
    PrintField("DevAuthAlgId", HexWord(info.DevAuthAlgId));
    PrintField("TotalSpace", std::to_string(info.TotalSpace));
    PrintField("FreeSpace", std::to_string(info.FreeSpace));
    PrintField("MaxECCBufferSize", std::to_string(info.MaxECCBufferSize));
    PrintField("MaxBufferSize", std::to_string(info.MaxBufferSize));
}

// Mirrors PrintDevInfo field by field, so a field added to one belongs in the other too. The
// algorithm fields differ on purpose of form: plain numbers here, hexadecimal text there.
nlohmann::json DevInfoJson(const DEVINFO& info) {
    return {
        {"Version", VersionText(info.Version)},
        {"Manufacturer", FieldText(info.Manufacturer, sizeof info.Manufacturer)},
        {"Issuer", FieldText(info.Issuer, sizeof info.Issuer)},
        {"Label", FieldText(info.Label, sizeof info.Label)},
        {"SerialNumber", FieldText(info.SerialNumber, sizeof info.SerialNumber)},
        {"HWVersion", VersionText(info.HWVersion)},
        {"FirmwareVersion", VersionText(info.FirmwareVersion)},
        {"AlgSymCap", info.AlgSymCap},
        {"AlgAsymCap", info.AlgAsymCap},
        {"AlgHashCap", info.AlgHashCap},
        {"DevAuthAlgId", info.DevAuthAlgId},
        {"TotalSpace", info.TotalSpace},
        {"FreeSpace", info.FreeSpace},
        {"MaxECCBufferSize", info.MaxECCBufferSize},
        {"MaxBufferSize", info.MaxBufferSize},
    };
}

int RunInfo(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    // All three queries finish before anything is printed, so a failure in the last one cannot
    // leave half a report or broken JSON on standard output.
    DEVINFO info{};
    Must(SKF(SKF_GetDevInfo), device.handle(), &info);
    std::vector<CHAR> serial = FetchSized<CHAR>(SKF(TolvexSKF_GetDevSerialNumber), device.handle());
    ULONG idVersion = 0;
    Must(SKF(TolvexSKF_GetIDVersion), device.handle(), &idVersion);

    if (parsed.Has("json")) {
        nlohmann::json info_json{{"device", device.name()},
                                 {"serialNumber", FieldText(serial.data(), serial.size())},
                                 {"idVersion", idVersion},
                                 {"devInfo", DevInfoJson(info)}};
        std::cout << info_json.dump(2) << '\n';
        return kExitOk;
    }
    std::cout << "Device name:      " << device.name() << '\n'
              << "Serial number:    " << FieldText(serial.data(), serial.size()) << '\n'
              << "ID version:       " << idVersion << '\n';
    PrintDevInfo(info);
    return kExitOk;
}

// ---- state ----

int RunState(Session& session, const ParsedArguments&) {
    // The device is asked about by name and no connection is opened, which is what allows a
    // question about a key that is no longer attached.
    std::string name = ChooseDevice(session);
    ULONG state = DEV_ABSENT_STATE;
    Must(SKF(SKF_GetDevState), name.data(), &state);
    // A state that is neither of the two constants prints "unknown" and still exits with success;
    // the exit code does not tell present from absent.
    std::cout << (state == DEV_PRESENT_STATE ? "present" : state == DEV_ABSENT_STATE ? "absent" : "unknown") << '\n';
    return kExitOk;
}

// ---- label ----

int RunLabel(Session& session, const ParsedArguments& parsed) {
    // A local copy, because the library call takes a pointer to writable characters.
    std::string label = parsed.Value("text");
    ConnectedDevice device(ChooseDevice(session));
    Must(SKF(SKF_SetLabel), device.handle(), label.data());
    return kExitOk;
}

// ---- wait ----

// Turns SIGINT into SKF_CancelWaitForDevEvent. The handler only writes a byte
// to a pipe (all a signal handler may safely do); a watcher thread reads it and
// cancels. A wait resets the cancellation when it starts, so the watcher keeps
// cancelling every poll interval until the command is over.
class InterruptWatcher {
public:
    InterruptWatcher() {
        // Done before the pipe, the handler and the thread exist, so a library without this
        // function is noticed while there is nothing to undo.
        SKF(SKF_CancelWaitForDevEvent).Require();
        if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw ToolError(kExitSkfFailed, "cannot create a pipe");
        // Only the writing end is non-blocking, because a signal handler must not get stuck on a
        // full pipe. The reading end may block, since Watch reads it only after poll reports it
        // ready.
        fcntl(wakePipe_[1], F_SETFL, O_NONBLOCK);
        // Set before the handler is installed; a SIGINT arriving in between would otherwise find
        // -1 and be lost.
        gSignalPipe = wakePipe_[1];
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_flags = SA_RESTART;  // the library's own system calls go on undisturbed
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
        // Started last, when the pipe and the handler are ready for it.
        watcher_ = std::thread([this] { Watch(); });
    }

    ~InterruptWatcher() {
        // The order matters. Restoring the old handler first stops new writes from this one, the
        // stop byte then ends the thread, and join waits for it. The descriptors are closed last,
        // since a late write or read could otherwise hit a number already reused for another file.
        sigaction(SIGINT, &previous_, nullptr);
        Wake(kStop);
        watcher_.join();
        gSignalPipe = -1;
        close(wakePipe_[0]);
        close(wakePipe_[1]);
    }

    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    bool interrupted() const { return interrupted_.load(); }

private:
    static constexpr char kInterrupt = 'i';
    static constexpr char kStop = 's';
    static constexpr int kRecancelMilliseconds = 100;
    // Static because a signal handler receives no object pointer, which also means one watcher at
    // a time. The value -1 tells the handler that there is no pipe.
    static inline volatile sig_atomic_t gSignalPipe = -1;

    // A full pipe already holds a wake-up, so a failed write loses nothing.
    static void WriteByte(int fd, char byte) {
        if (write(fd, &byte, 1) < 0) {
        }
    }

    static void OnSignal(int) {
        // The interrupted code may be between a failed call and its look at errno, so the handler
        // puts back the value it found.
        int savedErrno = errno;
        if (gSignalPipe >= 0) WriteByte(gSignalPipe, kInterrupt);
        errno = savedErrno;
    }

    void Wake(char byte) { WriteByte(wakePipe_[1], byte); }

    // Runs in the watcher thread. Bytes are taken one at a time: if Ctrl-C and the end of the
    // command leave "is" in the pipe, the first round sets the flag and cancels, and the second
    // reads the stop byte and returns.
    void Watch() {
        auto cancel = SKF(SKF_CancelWaitForDevEvent);
        for (;;) {
            pollfd readable{wakePipe_[0], POLLIN, 0};
            // Sleeps without limit until the first interrupt, then wakes every 100 ms. A timeout
            // returns 0, skips the read and goes straight to another cancel.
            int ready = poll(&readable, 1, interrupted() ? kRecancelMilliseconds : -1);
            // EINTR is expected, as SA_RESTART does not apply to poll. The round then goes on with
            // no byte read.
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0) {
                char byte = 0;
                if (read(wakePipe_[0], &byte, 1) == 1 && byte == kStop) return;
                if (byte == kInterrupt) interrupted_ = true;
            }
            if (interrupted()) cancel();
        }
    }

    int wakePipe_[2] = {-1, -1};
    struct sigaction previous_ {};
    // Written by the watcher thread and read by RunWait in the main thread, hence atomic. It is
    // never set back to false.
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
};

const char* EventName(ULONG event) {
    switch (event) {
        case TOLVEX_DEV_EVENT_INSERTED: return "inserted";
        case TOLVEX_DEV_EVENT_REMOVED: return "removed";
        default: return "unknown";
    }
}

int RunWait(Session&, const ParsedArguments&) {
    auto wait = SKF(SKF_WaitForDevEvent);
    wait.Require();
    // Must exist before the first wait, so that a Ctrl-C during it is caught. Its destructor
    // restores the previous SIGINT handling on every way out, exceptions included.
    InterruptWatcher watcher;
    for (int attempt = 1;; ++attempt) {
        ULONG length = 0, event = 0;
        // With a null name the call reports the length the name needs; the second call fetches the
        // name and the event into a buffer of that size.
        ULONG code = wait(nullptr, &length, &event);
        // Tested before Check, because a cancelled wait would otherwise be reported as a library
        // error instead of the interrupt exit code.
        if (watcher.interrupted()) return kExitInterrupted;
        Check(wait.name(), code);
        // At least one element, so data() points at real storage even when the reported length is
        // 0.
        std::vector<char> name(std::max<ULONG>(length, 1));
        code = wait(name.data(), &length, &event);
        if (watcher.interrupted()) return kExitInterrupted;
        // Another key took the first place between the two calls.
        if (code == SAR_BUFFER_TOO_SMALL && attempt < kWaitAttempts) continue;
        Check(wait.name(), code);
        // The raw number is printed beside the name, so an event that EventName calls "unknown"
        // can still be told apart.
        std::cout << "device: " << FieldText(name.data(), name.size()) << '\n'
                  << "event:  " << event << " (" << EventName(event) << ")\n";
        return kExitOk;
    }
}

// ---- transmit ----

struct TransmitRequest {
    std::vector<uint8_t> command;
    ULONG responseLength = kDefaultResponseLength;
};

TransmitRequest ParseTransmit(const ParsedArguments& parsed) {
    TransmitRequest request;
    // The command table supplies the default and the range for this number, so the maximum there
    // is what bounds the buffer RunTransmit allocates.
    request.responseLength = parsed.Number("response-length");
    request.command = ParseHex(parsed.Value("hex"));
    return request;
}

// Reads the first two bytes, low byte first, as a signed number: 02 ff gives 0xff02, which is
// -254. The response must hold at least two bytes; RunTransmit sees to that.
int16_t DeviceStatus(const std::vector<uint8_t>& response) {
    return static_cast<int16_t>(response[0] | (response[1] << 8));
}

int RunTransmit(Session& session, const ParsedArguments& parsed) {
    // Parsed before the connection is made, so malformed hexadecimal is refused without contacting
    // the key.
    TransmitRequest request = ParseTransmit(parsed);
    ConnectedDevice device(ChooseDevice(session));
    // Cleared, so that an exchange that never reached the key shows status 0 and is not printed.
    std::vector<uint8_t> response(std::max<ULONG>(request.responseLength, 2), 0);
    // The length passed is what the user asked for, which can be smaller than the buffer: asking
    // for 0 or 1 still allocates two bytes for DeviceStatus.
    ULONG length = request.responseLength;
    auto transmit = SKF(SKF_Transmit);
    ULONG code = transmit(device.handle(), request.command.data(), static_cast<ULONG>(request.command.size()),
                          response.data(), &length);
    // A key that refused the command still answered: its response and status are the point of transmit.
    int16_t status = DeviceStatus(response);
    if (code == SAR_OK || status != 0) {
        // Cuts the two-byte minimum back to the requested count, so a request for 0 bytes prints
        // an empty response.
        response.resize(request.responseLength);
        std::cout << "response: " << ToHex(response) << '\n' << "status:   " << status << '\n';
    }
    // Comes after the printing, so a refused command shows its response and status first and then
    // fails.
    Check(transmit.name(), code);
    return kExitOk;
}

}  // namespace

const CommandGroup& DeviceCommands() {
    // The Length and Number limits in this table are the range checks for these commands; the Run
    // functions rely on them and do not repeat them.
    static const CommandGroup group{
        "Device",
        {
            {"list",
             "List the attached keys.\n"
             "Prints the device name of every attached key, one per line (SKF_EnumDev),\n"
             "and nothing when no key is attached; --json prints {\"devices\": [...]}.",
             {JsonFlag()},
             RunList},
            {"info",
             "Show the key's identity and DEVINFO.\n"
             "Connects to the key and shows its device name, serial number, ID version\n"
             "and every DEVINFO field (SKF_GetDevInfo, TolvexSKF_GetDevSerialNumber,\n"
             "TolvexSKF_GetIDVersion); --json prints them as one JSON object.",
             {JsonFlag()},
             RunInfo},
            {"state",
             "Tell whether the key is present.\n"
             "Prints \"present\" when the key answers, \"absent\" otherwise (SKF_GetDevState).\n"
             "Use --device NAME to ask about a key that may have gone.",
             {},
             RunState},
            {"label",
             "Write a label to the key.\n"
             "Writes TEXT to the key as its label (SKF_SetLabel). A label starting with a\n"
             "dash goes after \"--\": skftool label -- -x-",
             {Value("text", "TEXT", "the label").Length(0, kLargestLabel).What("the label").Positional().Required()},
             RunLabel},
            {"wait",
             "Wait until a key is attached.\n"
             "Prints the device name of the first key and the event (SKF_WaitForDevEvent);\n"
             "returns at once when a key is already there. Ctrl-C cancels the wait\n"
             "(SKF_CancelWaitForDevEvent); the exit code is then 130.",
             {},
             RunWait},
            {"transmit",
             "Send raw command bytes to the key.\n"
             "Sends the command bytes HEX (opcode first, e.g. \"ff00\") to the key as they\n"
             "are and prints the raw response in hexadecimal and the device status as a\n"
             "signed number (SKF_Transmit). A status other than 0 also fails the command.",
             {Value("hex", "HEX", "the command bytes in hexadecimal").Positional().Required(),
              Number("response-length", "N", 0, kLargestResponseLength,
                     "the number of response bytes to read, status included")
                  .Default(std::to_string(kDefaultResponseLength))
                  .What("the response length")},
             RunTransmit},
        },
    };
    return group;
}

}  // namespace skftool
