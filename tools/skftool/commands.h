// What every command group shares: the command table entry, the session of
// global options a command runs in, and the connected device it works on.
//
// Adding a group of commands (commands_access.cpp, commands_storage.cpp, ...):
//   1. write commands_<group>.cpp with a function returning its CommandGroup
//      (see commands_device.cpp); the build picks up commands_*.cpp by itself;
//   2. declare that function below and add it to kCommandGroups in main.cpp.
#ifndef SKFTOOL_COMMANDS_H
#define SKFTOOL_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TolvexSKF.h"
#include "cli.h"

namespace skftool {

// The options given before the command.
struct Session {
    std::string deviceName;  // --device NAME; empty: the first key SKF_EnumDev lists
};

// A command: a noun with verbs ("sm2" with "sign", ...), a verb, or a command on
// its own ("list"). Its options and arguments are declared once, here; from them
// come the parser, `skftool NAME [VERB] --help`, the man page and the completion.
struct Command {
    const char* name;
    const char* help;  // first line: the summary; all of it: the description in --help and the man page
    std::vector<Arg> args = {};
    int (*run)(Session& session, const ParsedArguments& arguments) = nullptr;  // returns the exit code
    std::vector<Command> verbs = {};  // a noun's verbs; then `run` is null
};

struct CommandGroup {
    const char* title;
    std::vector<Command> commands;
};

const CommandGroup& DeviceCommands();
const CommandGroup& DevAuthCommands();
const CommandGroup& AccessCommands();
const CommandGroup& FileCommands();
const CommandGroup& StorageCommands();
const CommandGroup& Sm2Commands();
const CommandGroup& SymCommands();
const CommandGroup& RsaCommands();

// Key generation (commands_keygen.cpp), a verb of the sm2 and rsa nouns.
const Command& Sm2GenCommand();
const Command& RsaGenCommand();

// The device names of the attached keys, in the library's order.
std::vector<std::string> ListDeviceNames();

// --device, or the first attached key; no key attached ends the command.
std::string ChooseDevice(const Session& session);

// A device handle from SKF_ConnectDev, disconnected when it goes out of scope.
class ConnectedDevice {
public:
    explicit ConnectedDevice(const std::string& name);
    ~ConnectedDevice();
    ConnectedDevice(const ConnectedDevice&) = delete;
    ConnectedDevice& operator=(const ConnectedDevice&) = delete;

    DEVHANDLE handle() const { return handle_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    DEVHANDLE handle_ = nullptr;
};

inline std::string ContainerName(ULONG index) { return "Container" + std::to_string(index); }

// A PIN or key in memory, overwritten when it is no longer needed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
    Secret& operator=(Secret&&) = delete;
    ~Secret() { Wipe(); }

    const std::string& text() const { return text_; }
    char* data() { return text_.data(); }

private:
    void Wipe() noexcept;
    std::string text_;
};

// PINs and keys come from an option or are asked for: from the terminal without
// echo, or the next line of standard input when it is no terminal. Never printed.
Secret AskSecret(const char* command, const std::string& what);
// A new secret is asked twice on a terminal, so that a typing error does not lock anybody out.
Secret AskNewSecret(const char* command, const std::string& what);
// The value of --OPTION, or asked for; an answer is held to the option's declared length.
Secret SecretOption(const char* command, const ParsedArguments& parsed, const std::string& option,
                    const std::string& prompt, bool isNew = false);

// A failed PIN call with the tries the key says are left.
void CheckPinResult(const char* function, ULONG code, ULONG retryCount);

// An application opened by name (SKF_OpenApplication), closed when it goes out of scope.
class OpenedApplication {
public:
    OpenedApplication(const ConnectedDevice& device, const std::string& name);
    ~OpenedApplication();
    OpenedApplication(const OpenedApplication&) = delete;
    OpenedApplication& operator=(const OpenedApplication&) = delete;

    HAPPLICATION handle() const { return handle_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    HAPPLICATION handle_ = nullptr;
};

// A container handle from SKF_OpenContainer, closed unless it was deleted.
class OpenedContainer {
public:
    OpenedContainer(HAPPLICATION application, const std::string& name);
    ~OpenedContainer();
    OpenedContainer(const OpenedContainer&) = delete;
    OpenedContainer& operator=(const OpenedContainer&) = delete;

    HCONTAINER handle() const { return handle_; }
    // A successful SKF_DeleteContainer freed the handle.
    void Forget() { handle_ = nullptr; }

private:
    std::string name_;
    HCONTAINER handle_ = nullptr;
};

// A handle that SKF_CloseHandle closes when it goes out of scope.
class ClosedHandle {
public:
    ClosedHandle() = default;
    ~ClosedHandle();
    ClosedHandle(const ClosedHandle&) = delete;
    ClosedHandle& operator=(const ClosedHandle&) = delete;

    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// Runs an operation the key allows only to a logged-in user. With --pin (or the
// option named) the PIN is verified first; without, the key may still hold a login
// (skftool pin verify), so the PIN is asked for only when the key refuses.
void AsUser(const char* command, const ParsedArguments& parsed, HAPPLICATION application, const char* function,
            const std::function<ULONG()>& operation, const std::string& pinOption = "pin",
            const std::string& what = "User PIN");

// A file named on the command line ("-": standard input); one that cannot be read
// is a usage error that gives the system's reason.
std::vector<uint8_t> ReadFileBytes(const char* command, const std::string& path);
// The command's input file (InputFile: FILE or --in FILE), standard input when none or "-" is named.
std::vector<uint8_t> ReadInput(const ParsedArguments& parsed);
// How messages name that input.
std::string InputName(const ParsedArguments& parsed);

// Where a command's result goes: standard output (no path, or "-") or a file. The
// file is checked when the output is made, before the command changes anything on
// the key: it is written to a temporary file beside it, which replaces the file only
// when the whole result is there, so a failing command leaves an existing file as it
// was. Binary results go to a terminal only when the user asked for that format.
class Output {
public:
    Output(const char* command, const std::string& path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // `binary`: bytes a terminal should not get; `asked`: the user chose the format.
    void RefuseBinaryOnTerminal(bool binary, bool asked) const;
    void Write(const std::string& bytes);
    void Write(const std::vector<uint8_t>& bytes) { Write(std::string(bytes.begin(), bytes.end())); }
    bool toStandardOutput() const { return path_.empty(); }

private:
    std::string command_;
    std::string path_;       // empty: standard output
    std::string temporary_;  // the file being written, renamed to path_ when complete
    int fd_ = -1;
};
// One-shot form of Output.
void WriteOutput(const std::string& path, const std::string& bytes);

// A name list, one per line, or with --json as {"<key>": [...]}.
void PrintNames(const std::vector<std::string>& names, const char* key, bool json);

// A progress bar on standard error for long work (digest, sm4, mac, hmac and
// random of large inputs take thousands of exchanges): drawn only when standard
// error is a terminal, after the work has run for about a second (at once with
// -v), never with -q.
class Progress {
public:
    Progress(std::string label, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Advance(uint64_t amount);

private:
    void Draw();
    std::string label_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// -q and -v, for every command.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
Verbosity CurrentVerbosity();
// Confirmations ("application Demo created") go here: standard output, or nowhere with -q.
std::ostream& Say();

}  // namespace skftool

#endif
