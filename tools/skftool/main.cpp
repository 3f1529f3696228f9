// skftool: drives a key through libTolvexSKF from the command line.
// Global options, command dispatch and help; the commands live in commands_*.cpp.
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

#include "api.h"
#include "commands.h"

namespace skftool {

namespace {

// Every command group, in the order `skftool --help` shows them.
using GroupFunction = const CommandGroup& (*)();
constexpr GroupFunction kCommandGroups[] = {
    DeviceCommands,
    AccessCommands,
    FileCommands,
    StorageCommands,
    Sm2Commands,
    SymCommands,
    RsaCommands,
};

struct GlobalOptions {
    LoadOptions load;
    Session session;
    bool help = false;
};

constexpr const char* kUsage =
    "usage: skftool [--virtual[=STATEFILE]] [--lib PATH] [--device NAME] COMMAND [ARGS]\n"
    "       skftool --help\n"
    "       skftool COMMAND --help\n";

constexpr int kUsageColumn = 34;

std::string Summary(const Command& command) {
    const char* end = std::strchr(command.help, '\n');
    return end ? std::string(command.help, end) : std::string(command.help);
}

void PrintToolHelp() {
    std::cout << kUsage
              << "\n"
                 "Drives a key through libTolvexSKF.\n"
                 "\n"
                 "Options:\n"
                 "  --virtual[=STATEFILE]  use a virtual key instead of real hardware; its state is\n"
                 "                         kept in STATEFILE (default: $TOLVEX_VKEY_STATE, else\n"
                 "                         ~/.tolvex-vkey.json; a new file gets one fresh key)\n"
                 "  --lib PATH             load the library from PATH instead of the default\n"
                 "  --device NAME          work on the key NAME (as `skftool list` prints it);\n"
                 "                         default: the first key listed\n"
                 "  --help                 show this help\n";
    for (GroupFunction group : kCommandGroups) {
        std::cout << "\n" << group().title << " commands:\n";
        for (const Command& command : group().commands) {
            std::string usage = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
            std::cout << "  " << std::left << std::setw(kUsageColumn) << usage << " " << Summary(command) << '\n';
        }
    }
    std::cout << "\n"
                 "Exit codes: 0 success, 1 an SKF call failed (or no key is attached), 2 usage\n"
                 "error, 3 the library or the virtual bus could not be loaded, the virtual\n"
                 "key's state file is unreadable or invalid, or the library lacks a function\n"
                 "the command needs, 130 interrupted.\n"
                 "\n"
                 "Environment: TOLVEX_VKEY_STATE (virtual key state file), TOLVEX_VBUS (path of the\n"
                 "virtual bus library used by --virtual).\n";
}

void PrintCommandHelp(const Command& command) {
    std::cout << "usage: skftool [OPTIONS] " << command.name << (*command.synopsis ? " " : "") << command.synopsis
              << "\n\n"
              << command.help << '\n';
}

// Groups may share a command name: a command that claims the arguments (RSA's
// "gen rsa", "sign --rsa", ...) wins over the one of that name that takes the rest.
const Command* FindCommand(const std::string& name, const Arguments& arguments) {
    const Command* takesTheRest = nullptr;
    for (GroupFunction group : kCommandGroups)
        for (const Command& command : group().commands) {
            if (name != command.name) continue;
            if (!command.claims) {
                if (!takesTheRest) takesTheRest = &command;
            } else if (command.claims(arguments)) {
                return &command;
            }
        }
    return takesTheRest;
}

// "--name VALUE" or "--name=VALUE": true when argument i is that option; i moves past the value.
bool TakeValue(int argc, char** argv, int& i, const char* name, std::string& value) {
    size_t length = std::strlen(name);
    if (std::strncmp(argv[i], name, length) != 0) return false;
    if (argv[i][length] == '=') {
        value = argv[i] + length + 1;
    } else if (argv[i][length] == '\0') {
        if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
        value = argv[++i];
    } else {
        return false;
    }
    if (value.empty()) throw UsageError(std::string(name) + " needs a value");
    return true;
}

// Reads the options before the command; returns the index of the command.
int ParseGlobalOptions(int argc, char** argv, GlobalOptions& options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--virtual") {
            options.load.virtualKey = true;
        } else if (argument.rfind("--virtual=", 0) == 0) {
            options.load.virtualKey = true;
            options.load.stateFile = argument.substr(std::strlen("--virtual="));
            if (options.load.stateFile.empty()) throw UsageError("--virtual= needs a state file");
        } else if (TakeValue(argc, argv, i, "--lib", options.load.libraryPath) ||
                   TakeValue(argc, argv, i, "--device", options.session.deviceName)) {
        } else {
            throw UsageError("unknown option " + argument);
        }
    }
    return i;
}

bool AsksForHelp(const Arguments& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == "--") return false;
        if (argument == "--help" || argument == "-h") return true;
    }
    return false;
}

// "--" lets a command argument start with a dash (a label such as "--help").
Arguments WithoutSeparator(Arguments arguments) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
        if (*it == "--") {
            arguments.erase(it);
            break;
        }
    return arguments;
}

int Run(int argc, char** argv) {
    GlobalOptions options;
    int commandIndex = ParseGlobalOptions(argc, argv, options);
    if (commandIndex >= argc) {
        if (options.help) {
            PrintToolHelp();
            return kExitOk;
        }
        throw UsageError("no command given (see skftool --help)");
    }
    Arguments arguments(argv + commandIndex + 1, argv + argc);
    const Command* command = FindCommand(argv[commandIndex], arguments);
    if (!command) throw UsageError(std::string("unknown command ") + argv[commandIndex] + " (see skftool --help)");
    if (options.help || AsksForHelp(arguments)) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    LoadLibrary(options.load);
    return command->run(options.session, WithoutSeparator(std::move(arguments)));
}

}  // namespace

}  // namespace skftool

int main(int argc, char** argv) {
    try {
        return skftool::Run(argc, argv);
    } catch (const skftool::ToolError& error) {
        std::cerr << "skftool: " << error.what() << '\n';
        if (error.exitCode() == skftool::kExitUsage) std::cerr << skftool::kUsage;
        return error.exitCode();
    } catch (const std::exception& error) {
        std::cerr << "skftool: " << error.what() << '\n';
        return skftool::kExitSkfFailed;
    }
}
