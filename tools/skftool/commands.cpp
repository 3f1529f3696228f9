#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "api.h"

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

ParsedArguments ParseOptions(const char* command, const Arguments& arguments, const std::vector<std::string>& names) {
    ParsedArguments parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(argument);
            continue;
        }
        size_t equals = argument.find('=');
        std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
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
