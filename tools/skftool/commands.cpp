#include "commands.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "api.h"
#include "output.h"

namespace skftool {

std::vector<std::string> ListDeviceNames() {
    return SplitNameList(FetchSized<char>(SKF(SKF_EnumDev), BOOL{TRUE}));
}

std::string ChooseDevice(const Session& session) {
    if (!session.deviceName.empty()) return session.deviceName;
    std::vector<std::string> names = ListDeviceNames();
    if (names.empty()) throw ToolError(kExitSkfFailed, "no key attached");
    return names.front();
}

ConnectedDevice::ConnectedDevice(const std::string& name) : name_(name) {
    Must(SKF(SKF_ConnectDev), name_.data(), &handle_);
}

ConnectedDevice::~ConnectedDevice() {
    // Nothing to report from here: the command's own result is what counts.
    auto disconnect = SKF(SKF_DisConnectDev);
    if (handle_ && disconnect.available()) disconnect(handle_);
}

OpenedApplication::OpenedApplication(const ConnectedDevice& device, const std::string& name) : name_(name) {
    Must(SKF(SKF_OpenApplication), device.handle(), name_.data(), &handle_);
}

OpenedApplication::~OpenedApplication() {
    auto close = SKF(SKF_CloseApplication);
    if (handle_ && close.available()) close(handle_);
}

OpenedContainer::OpenedContainer(HAPPLICATION application, const std::string& name) : name_(name) {
    Must(SKF(SKF_OpenContainer), application, name_.data(), &handle_);
}

OpenedContainer::~OpenedContainer() {
    auto close = SKF(SKF_CloseContainer);
    if (handle_ && close.available()) close(handle_);
}

std::string ReadUserPin(const char* prompt) {
    std::string pin;
    if (isatty(STDIN_FILENO)) {
        std::cerr << prompt << std::flush;
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        std::getline(std::cin, pin);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    } else {
        std::getline(std::cin, pin);
    }
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    if (pin.empty()) throw UsageError("no user PIN given (type it at the prompt or pipe it to standard input)");
    return pin;
}

void LogInUser(HAPPLICATION application, const char* prompt) {
    std::string pin = ReadUserPin(prompt);
    ULONG retries = 0;
    ULONG code = SKF(SKF_VerifyPIN)(application, ULONG{USER_TYPE}, pin.data(), &retries);
    std::fill(pin.begin(), pin.end(), '\0');
    if (code == SAR_PIN_INCORRECT)
        throw ToolError(kExitSkfFailed, "SKF_VerifyPIN failed: " + DescribeSar(code) + " (" + std::to_string(retries) +
                                            " tries left)");
    Check("SKF_VerifyPIN", code);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteOutput(const std::string& outputFile, const std::string& bytes) {
    if (outputFile.empty()) {
        std::cout << bytes << std::flush;
        return;
    }
    std::ofstream file(outputFile, std::ios::binary | std::ios::trunc);
    if (!(file << bytes)) throw ToolError(kExitSkfFailed, "cannot write " + outputFile);
}

bool TakeOption(const char* command, const Arguments& arguments, size_t& i, const char* name, std::string& value) {
    const std::string& argument = arguments[i];
    size_t length = std::strlen(name);
    if (argument.compare(0, length, name) != 0) return false;
    if (argument.size() == length) {
        if (i + 1 == arguments.size()) throw UsageError(std::string(command) + ": " + name + " needs a value");
        value = arguments[++i];
    } else if (argument[length] == '=') {
        value = argument.substr(length + 1);
    } else {
        return false;
    }
    if (value.empty()) throw UsageError(std::string(command) + ": " + name + " needs a value");
    return true;
}

ClosedHandle::~ClosedHandle() {
    auto close = SKF(SKF_CloseHandle);
    if (handle_ && close.available()) close(handle_);
}

void ExpectArgumentCount(const char* command, const Arguments& arguments, size_t count) {
    if (arguments.size() == count) return;
    throw UsageError(std::string(command) + ": expected " + std::to_string(count) + " argument" +
                     (count == 1 ? "" : "s") + ", got " + std::to_string(arguments.size()) +
                     " (see skftool " + command + " --help)");
}

ULONG ParseUnsigned(const char* command, const char* what, const std::string& text, ULONG maximum) {
    // Decimal, or hexadecimal with 0x; never octal, so "010" is ten.
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, hexadecimal ? 16 : 10);
    bool valid = !text.empty() && text[0] != '-' && *end == '\0' && errno == 0 && value <= maximum;
    if (!valid)
        throw UsageError(std::string(command) + ": " + what + " must be a number from 0 to " +
                         std::to_string(maximum) + ", not \"" + text + "\"");
    return static_cast<ULONG>(value);
}

void ExpectArgumentRange(const char* command, const Arguments& arguments, size_t least, size_t most) {
    if (arguments.size() >= least && arguments.size() <= most) return;
    throw UsageError(std::string(command) + ": expected " + std::to_string(least) + " to " + std::to_string(most) +
                     " arguments, got " + std::to_string(arguments.size()) + " (see skftool " + command + " --help)");
}

int RunSubcommand(const char* command, const std::vector<Subcommand>& subcommands, Session& session,
                  const Arguments& arguments) {
    std::string names;
    for (const Subcommand& subcommand : subcommands) {
        if (!arguments.empty() && arguments[0] == subcommand.name)
            return subcommand.run(session, Arguments(arguments.begin() + 1, arguments.end()));
        names += std::string(names.empty() ? "" : ", ") + subcommand.name;
    }
    throw UsageError(std::string(command) + ": expected one of " + names + " (see skftool " + command + " --help)");
}

std::string ParsedArguments::Value(const std::string& name, const std::string& fallback) const {
    auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

ParsedArguments ParseOptions(const char* command, const Arguments& arguments, const std::vector<std::string>& names,
                             const std::vector<std::string>& flags) {
    ParsedArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(argument);
            continue;
        }
        size_t equals = argument.find('=');
        std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (equals == std::string::npos && std::find(flags.begin(), flags.end(), name) != flags.end()) {
            parsed.flags.insert(name);
            continue;
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw UsageError(std::string(command) + ": unknown option --" + name + " (see skftool " + command +
                             " --help)");
        if (equals != std::string::npos) {
            parsed.options[name] = argument.substr(equals + 1);
        } else {
            if (++i == arguments.size()) throw UsageError(std::string(command) + ": --" + name + " needs a value");
            parsed.options[name] = arguments[i];
        }
    }
    return parsed;
}

}  // namespace skftool
