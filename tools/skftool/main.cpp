// skftool: drives a key through libTolvexSKF from the command line.
// Global options, command dispatch, help, and the man page and shell completion
// made from the same command table; the commands live in commands_*.cpp.
#include <cstring>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <string>

#include "api.h"
#include "commands.h"

#ifndef SKFTOOL_VERSION
#define SKFTOOL_VERSION "unknown"
#endif

namespace skftool {

namespace {

// Every command group, in the order `skftool --help` shows them.
using GroupFunction = const CommandGroup& (*)();
constexpr GroupFunction kCommandGroups[] = {
    DeviceCommands,
    DevAuthCommands,
    AccessCommands,
    FileCommands,
    StorageCommands,
    Sm2Commands,
    RsaCommands,
    SymCommands,
};

struct GlobalOptions {
    LoadOptions load;
    Session session;
    bool help = false;
    bool version = false;
    bool man = false;         // --generate-man: the man page, for the build
    bool completion = false;  // --generate-bash-completion: the completion script, for the build
};

constexpr const char* kUsage =
    "usage: skftool [GLOBAL OPTIONS] COMMAND [VERB] [OPTIONS] [--] [ARGUMENTS]\n"
    "       skftool --help | --version\n"
    "       skftool COMMAND [VERB] --help\n";

struct GlobalOptionHelp {
    const char* option;
    const char* help;
};

constexpr GlobalOptionHelp kGlobalOptions[] = {
    {"--virtual[=STATEFILE]",
     "use a virtual key instead of real hardware; its state is kept in STATEFILE (default: $TOLVEX_VKEY_STATE, "
     "else ~/.tolvex-vkey.json; a new file gets one fresh key)"},
    {"--lib PATH", "load the library from PATH instead of the default"},
    {"--device NAME", "work on the key NAME (as `skftool list` prints it); default: the first key listed"},
    {"-q, --quiet", "print only results, no confirmations"},
    {"-v, --verbose", "also tell on standard error what is being done"},
    {"-h, --help", "show this help, or a command's help after the command"},
    {"--version", "show the version of skftool"},
};

constexpr const char* kConventions =
    "Every command takes its options as --name VALUE or --name=VALUE, anywhere among\n"
    "its arguments; \"--\" ends the options (for an argument that starts with a dash).\n"
    "An unknown option or a missing or extra argument is a usage error. Applications\n"
    "are named with --app NAME, containers with --container N (0 to 2; ContainerN is\n"
    "also accepted), PINs with --pin or asked for without echo (one line of standard\n"
    "input when it is no terminal); files in and out are FILE or --out FILE, \"-\" for\n"
    "standard input or output. --format der|pem|raw|hex chooses how a result is\n"
    "written; binary results go to a terminal only when a format is asked for.\n"
    "Nothing on the key is changed before the command line, the files it names and\n"
    "the sizes have been checked.";

constexpr const char* kExitCodes =
    "0 success; 1 the key or the library refused (or no key is attached); 2 usage:\n"
    "the command line, a value out of range, or a file that cannot be read or\n"
    "written; 3 environment: the library or the virtual bus cannot be loaded, lacks\n"
    "a function, or the virtual key's state file is unusable; 4 a verification ran\n"
    "and failed (a signature that does not verify); 130 interrupted.";

constexpr const char* kEnvironment =
    "TOLVEX_VKEY_STATE (virtual key state file), TOLVEX_VBUS (path of the virtual\n"
    "bus library used by --virtual).";

constexpr int kUsageColumn = 34;

std::string Summary(const Command& command) {
    const char* end = std::strchr(command.help, '\n');
    return end ? std::string(command.help, end) : std::string(command.help);
}

std::string Wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

void PrintToolHelp() {
    std::cout << kUsage << "\nDrives a key through libTolvexSKF.\n\nGlobal options:\n";
    for (const GlobalOptionHelp& option : kGlobalOptions)
        std::cout << "  " << std::left << std::setw(23) << option.option << Wrap(option.help, 25, 55) << '\n';
    for (GroupFunction group : kCommandGroups) {
        std::cout << "\n" << group().title << " commands:\n";
        for (const Command& command : group().commands) {
            std::string usage = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
            if (usage.size() > kUsageColumn) usage += "\n" + std::string(kUsageColumn + 2, ' ');
            std::cout << "  " << std::left << std::setw(kUsageColumn) << usage << " " << Summary(command) << '\n';
        }
    }
    std::cout << "\n" << kConventions << "\n\nExit codes: " << kExitCodes << "\n\nEnvironment: " << kEnvironment
              << '\n';
}

void PrintCommandHelp(const Command& command) {
    std::cout << "usage: skftool [GLOBAL OPTIONS] " << command.name << (*command.synopsis ? " " : "")
              << command.synopsis << "\n\n"
              << command.help << "\n\nExit codes: " << kExitCodes << '\n';
}

// ---- man page and completion, from the same table ----

// roff: a line starting with a dot or a quote would be a request; backslashes escape.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

void PrintManPage() {
    std::cout << ".TH SKFTOOL 1 \"\" \"skftool " SKFTOOL_VERSION "\" \"User Commands\"\n"
              << ".SH NAME\nskftool \\- drive a smart key through libTolvexSKF\n"
              << ".SH SYNOPSIS\n.nf\n" << Roff(kUsage) << ".fi\n"
              << ".SH DESCRIPTION\nskftool works on a USB key, or a virtual key kept in a state file, through the "
                 "libTolvexSKF library: device authentication, applications and PINs, files, containers and "
                 "certificates, SM2 and RSA keys, random numbers, SM3, SM4, MAC and HMAC.\n"
              << ".SS Conventions\n" << Roff(kConventions) << "\n"
              << ".SH GLOBAL OPTIONS\n";
    for (const GlobalOptionHelp& option : kGlobalOptions)
        std::cout << ".TP\n.B " << Roff(option.option) << "\n" << Roff(option.help) << "\n";
    std::cout << ".SH COMMANDS\n";
    for (GroupFunction group : kCommandGroups) {
        std::cout << ".SS " << Roff(group().title) << " commands\n";
        for (const Command& command : group().commands) {
            std::cout << ".TP\n.B " << Roff(std::string("skftool ") + command.name) << "\n"
                      << Roff(command.synopsis) << "\n.br\n"
                      << ".nf\n" << Roff(command.help) << "\n.fi\n";
        }
    }
    std::cout << ".SH EXIT STATUS\n" << Roff(kExitCodes) << "\n"
              << ".SH ENVIRONMENT\n" << Roff(kEnvironment) << "\n"
              << ".SH EXAMPLES\n.nf\nskftool \\-\\-virtual list\n"
                 "skftool \\-\\-virtual sm2 gen \\-\\-app APP1 \\-\\-container 0\n.fi\n";
}

// The options a command's help mentions: what completion offers after it.
std::string OptionsOf(const Command& command) {
    std::set<std::string> options;
    std::string help = std::string(command.synopsis) + "\n" + command.help;
    static const std::regex option("--[a-z][a-z0-9-]*");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    options.insert("--help");
    std::string list;
    for (const std::string& name : options) list += (list.empty() ? "" : " ") + name;
    return list;
}

void PrintBashCompletion() {
    std::string commands, cases;
    for (GroupFunction group : kCommandGroups)
        for (const Command& command : group().commands) {
            commands += std::string(commands.empty() ? "" : " ") + command.name;
            std::string verbs;
            for (const Subcommand& verb : command.verbs) verbs += std::string(verbs.empty() ? "" : " ") + verb.name;
            cases += std::string("        ") + command.name + ") verbs=\"" + verbs + "\"; options=\"" +
                     OptionsOf(command) + "\" ;;\n";
        }
    std::cout << "# bash completion for skftool (generated by skftool --generate-bash-completion)\n"
                 "_skftool() {\n"
                 "    local cur prev word command=\"\" verb=\"\" verbs=\"\" options=\"\" i\n"
                 "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                 "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                 "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                 "        word=\"${COMP_WORDS[i]}\"\n"
                 "        case \"$word\" in\n"
                 "            --lib|--device) ((i++)); continue ;;\n"
                 "            -*) continue ;;\n"
                 "        esac\n"
                 "        if [[ -z \"$command\" ]]; then command=\"$word\"; elif [[ -z \"$verb\" ]]; then verb=\"$word\"; fi\n"
                 "    done\n"
                 "    case \"$prev\" in\n"
                 "        --lib|--in|--out|--pubkey|--signature|--wrapping-key|--virtual) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
                 "        --format) COMPREPLY=($(compgen -W \"der pem raw hex\" -- \"$cur\")); return ;;\n"
                 "        --container) COMPREPLY=($(compgen -W \"0 1 2\" -- \"$cur\")); return ;;\n"
                 "    esac\n"
                 "    if [[ -z \"$command\" ]]; then\n"
                 "        if [[ \"$cur\" == -* ]]; then\n"
                 "            COMPREPLY=($(compgen -W \"--virtual --lib --device --quiet --verbose --help --version\" -- \"$cur\"))\n"
                 "        else\n"
                 "            COMPREPLY=($(compgen -W \""
              << commands
              << "\" -- \"$cur\"))\n"
                 "        fi\n"
                 "        return\n"
                 "    fi\n"
                 "    case \"$command\" in\n"
              << cases
              << "    esac\n"
                 "    if [[ -n \"$verbs\" && -z \"$verb\" && \"$cur\" != -* ]]; then\n"
                 "        COMPREPLY=($(compgen -W \"$verbs\" -- \"$cur\"))\n"
                 "    elif [[ \"$cur\" == -* ]]; then\n"
                 "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
                 "    else\n"
                 "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                 "    fi\n"
                 "}\n"
                 "complete -F _skftool skftool\n";
}

// ---- dispatch ----

const Command* FindCommand(const std::string& name) {
    for (GroupFunction group : kCommandGroups)
        for (const Command& command : group().commands)
            if (name == command.name) return &command;
    return nullptr;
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

// -q and -v, wherever they stand before "--".
bool TakeVerbosity(const std::string& argument) {
    if (argument == "-q" || argument == "--quiet") {
        SetVerbosity(Verbosity::kQuiet);
        return true;
    }
    if (argument == "-v" || argument == "--verbose") {
        SetVerbosity(Verbosity::kVerbose);
        return true;
    }
    return false;
}

// Reads the options before the command; returns the index of the command.
int ParseGlobalOptions(int argc, char** argv, GlobalOptions& options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--generate-man") {
            options.man = true;
        } else if (argument == "--generate-bash-completion") {
            options.completion = true;
        } else if (TakeVerbosity(argument)) {
        } else if (argument == "--virtual") {
            options.load.virtualKey = true;
        } else if (argument.rfind("--virtual=", 0) == 0) {
            options.load.virtualKey = true;
            options.load.stateFile = argument.substr(std::strlen("--virtual="));
            if (options.load.stateFile.empty()) throw UsageError("--virtual= needs a state file");
        } else if (TakeValue(argc, argv, i, "--lib", options.load.libraryPath) ||
                   TakeValue(argc, argv, i, "--device", options.session.deviceName)) {
        } else {
            throw UsageError("unknown option " + argument + " (see skftool --help)");
        }
    }
    return i;
}

// The command's arguments without -q, -v and --help before "--"; true when help was asked for.
bool TakeCommonOptions(Arguments& arguments) {
    bool help = false;
    Arguments kept;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        if (!optionsEnded) {
            if (argument == "--") optionsEnded = true;
            if (argument == "--help" || argument == "-h") {
                help = true;
                continue;
            }
            if (TakeVerbosity(argument)) continue;
        }
        kept.push_back(argument);
    }
    arguments = std::move(kept);
    return help;
}

int Run(int argc, char** argv) {
    GlobalOptions options;
    int commandIndex = ParseGlobalOptions(argc, argv, options);
    if (options.version) {
        std::cout << "skftool " SKFTOOL_VERSION "\n";
        return kExitOk;
    }
    if (options.man) {
        PrintManPage();
        return kExitOk;
    }
    if (options.completion) {
        PrintBashCompletion();
        return kExitOk;
    }
    if (commandIndex >= argc) {
        if (options.help) {
            PrintToolHelp();
            return kExitOk;
        }
        throw UsageError("no command given (see skftool --help)");
    }
    std::string name = argv[commandIndex];
    const Command* command = FindCommand(name);
    if (!command) throw UsageError("unknown command " + name + " (see skftool --help)");
    Arguments arguments(argv + commandIndex + 1, argv + argc);
    bool help = TakeCommonOptions(arguments) || options.help;
    if (help) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    auto run = command->run;
    if (!command->verbs.empty()) {
        std::string verbs;
        for (const Subcommand& verb : command->verbs) {
            if (!arguments.empty() && arguments[0] == verb.name) run = verb.run;
            verbs += std::string(verbs.empty() ? "" : ", ") + verb.name;
        }
        if (!run)
            throw UsageError(name + ": " + (arguments.empty() ? "no verb given" : "unknown verb \"" + arguments[0] + "\"") +
                             "; expected one of " + verbs + " (see skftool " + name + " --help)");
        arguments.erase(arguments.begin());
    }
    LoadLibrary(options.load);
    if (CurrentVerbosity() == Verbosity::kVerbose) std::cerr << "skftool: " << LoadedDescription() << '\n';
    return run(options.session, arguments);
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
