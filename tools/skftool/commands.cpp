#include "commands.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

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

// ---- secrets ----

void Secret::Wipe() noexcept {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoOff = 0;

void RestoreTerminalAndDie(int signal) {
    if (gEchoOff) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Echo off for one line read from the terminal, on every way out, Ctrl-C included.
class NoEcho {
public:
    NoEcho() {
        if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
        struct termios quiet = gSavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInterrupt_);
        sigaction(SIGTERM, &action, &previousTerminate_);
        gEchoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (gEchoOff) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
        gEchoOff = 0;
        sigaction(SIGINT, &previousInterrupt_, nullptr);
        sigaction(SIGTERM, &previousTerminate_, nullptr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
};

Secret ReadLine(const char* command, const std::string& what) {
    std::string line;
    if (!std::getline(std::cin, line)) throw UsageError(std::string(command) + ": no " + what + " given");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Secret(std::move(line));
}

}  // namespace

Secret AskSecret(const char* command, const std::string& what) {
    if (!isatty(STDIN_FILENO)) return ReadLine(command, what);
    std::cerr << what << ": " << std::flush;
    NoEcho quiet;
    Secret answer = ReadLine(command, what);
    std::cerr << '\n';
    return answer;
}

Secret AskNewSecret(const char* command, const std::string& what) {
    Secret first = AskSecret(command, what);
    if (isatty(STDIN_FILENO)) {
        Secret again = AskSecret(command, what + " (again)");
        if (again.text() != first.text()) throw UsageError(std::string(command) + ": the two entries differ");
    }
    return first;
}

Secret SecretOption(const char* command, const ParsedArguments& parsed, const std::string& option,
                    const std::string& what, bool isNew) {
    if (parsed.Has(option)) return Secret(parsed.Value(option));
    return isNew ? AskNewSecret(command, what) : AskSecret(command, what);
}

void CheckPinResult(const char* function, ULONG code, ULONG retryCount) {
    if (code == SAR_OK) return;
    std::string message = std::string(function) + " failed: " + DescribeSar(code);
    if (code == SAR_PIN_INCORRECT || code == SAR_PIN_LOCKED)
        message += " (" + std::to_string(retryCount) + (retryCount == 1 ? " try" : " tries") + " left)";
    throw ToolError(kExitSkfFailed, message);
}

}  // namespace skftool
