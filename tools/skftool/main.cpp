// skftool: drives a key through libTolvexSKF from the command line.
// Global options and dispatch; the command table and what is generated from it
// are in docs.cpp, the commands in commands_*.cpp.
#include <iostream>
#include <string>

#include "api.h"
#include "commands.h"
#include "docs.h"

#ifndef SKFTOOL_VERSION
// Used when the build does not define a version. It must be a string literal because it is joined
// to "skftool " at compile time.
#define SKFTOOL_VERSION "unknown"
#endif

namespace skftool {

namespace {

// Exact match on the name, or null when there is none. The pointer leads into the group's own
// list, so it depends on the group function returning an object that outlives the call.
const Command* FindCommand(const std::string& name) {
    for (GroupFunction group : CommandGroups())
        for (const Command& command : group().commands)
            if (name == command.name) return &command;
    return nullptr;
}

// The global options and the options of every command, for reading what comes before the command.
std::vector<Arg> OptionsBeforeCommand() {
    std::vector<Arg> options = GlobalOptions();
    options.insert(options.end(), CommonOptions().begin(), CommonOptions().end());
    return options;
}

// Verbose wins when both are given. With neither, the level is left alone, so the second call, for
// the options after the command, does not undo what the first one set.
void ApplyVerbosity(bool quiet, bool verbose) {
    if (verbose)
        SetVerbosity(Verbosity::kVerbose);
    else if (quiet)
        SetVerbosity(Verbosity::kQuiet);
}

// Takes -q, -v and --help out of a command's arguments, wherever they stand
// before "--"; true when help was asked for.
bool TakeCommonOptions(Arguments& arguments) {
    bool help = false, quiet = false, verbose = false;
    Arguments kept;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        const Arg* common = nullptr;
        if (!optionsEnded) {
            // The "--" itself is kept, because ParseArguments still has to see where the options
            // end. Everything after it is passed on unexamined.
            optionsEnded = argument == "--";
            for (const Arg& option : CommonOptions())
                if (argument == "--" + option.name || argument == std::string("-") + option.shortName) common = &option;
        }
        if (!common) {
            kept.push_back(argument);
            continue;
        }
        help |= common->name == "help";
        quiet |= common->name == "quiet";
        verbose |= common->name == "verbose";
    }
    arguments = std::move(kept);
    ApplyVerbosity(quiet, verbose);
    return help;
}

// Works from the outside in: global options, command, verb, the command's own arguments, and the
// library last.
int Run(int argc, char** argv) {
    Arguments words(argv + 1, argv + argc);
    size_t commandIndex = 0;
    std::vector<Arg> before = OptionsBeforeCommand();
    ParsedArguments global = ParseArguments("", before, words, &commandIndex);
    ApplyVerbosity(global.Has("quiet"), global.Has("verbose"));
    // These three are answered before any command is looked up or library loaded, so the build can
    // generate its files without a key.
    if (global.Has("version")) {
        std::cout << "skftool " SKFTOOL_VERSION "\n";
        return kExitOk;
    }
    if (global.Has("generate-man")) {
        PrintManPage();
        return kExitOk;
    }
    if (global.Has("generate-bash-completion")) {
        PrintBashCompletion();
        return kExitOk;
    }
    // No word is left to be the command. That is fine with --help and a usage error otherwise.
    if (commandIndex >= words.size()) {
        if (global.Has("help")) {
            PrintToolHelp();
            return kExitOk;
        }
        throw UsageError("no command given (see skftool --help)");
    }
    std::string path = words[commandIndex];
    const Command* command = FindCommand(path);
    if (!command) throw UsageError("unknown command " + path + " (see skftool --help)");
    Arguments arguments(words.begin() + static_cast<long>(commandIndex) + 1, words.end());
    // TakeCommonOptions has to stand on the left: it also removes the options it finds, and ||
    // would skip it if help had already been asked for.
    bool help = TakeCommonOptions(arguments) || global.Has("help");
    if (!command->verbs.empty()) {
        const Command* verb = nullptr;
        std::string verbs;
        // Runs through all verbs even after a match, since the error message below needs the full
        // list.
        for (const Command& each : command->verbs) {
            if (!arguments.empty() && arguments[0] == each.name) verb = &each;
            verbs += std::string(verbs.empty() ? "" : ", ") + each.name;
        }
        // With the common options already taken out, the verb is the first argument even in `sm2
        // -v gen`. It is removed so that only its own arguments are parsed.
        if (verb) {
            path += std::string(" ") + verb->name;
            arguments.erase(arguments.begin());
            command = verb;
        } else if (!help) {
            throw UsageError(path + ": " +
                             (arguments.empty() ? "no verb given" : "unknown verb \"" + arguments[0] + "\"") +
                             "; expected one of " + verbs + " (see skftool " + path + " --help)");
        }
    }
    // Comes before parsing, so that help works even when required arguments are missing. If the
    // verb is missing or unknown, the help is that of the command.
    if (help) {
        PrintCommandHelp(*command, path);
        return kExitOk;
    }
    ParsedArguments parsed = ParseArguments(path, command->args, arguments);
    LoadOptions load;
    // Has and Value are asked separately because --virtual may come without a file.
    load.virtualKey = global.Has("virtual");
    load.stateFile = global.Value("virtual");
    load.libraryPath = global.Value("lib");
    Session session;
    session.deviceName = global.Value("device");
    LoadLibrary(load);
    // Goes to standard error to keep it out of results written to standard output.
    if (CurrentVerbosity() == Verbosity::kVerbose) std::cerr << "skftool: " << LoadedDescription() << '\n';
    return command->run(session, parsed);
}

}  // namespace

}  // namespace skftool

int main(int argc, char** argv) {
    try {
        return skftool::Run(argc, argv);
    } catch (const skftool::ToolError& error) {
        std::cerr << "skftool: " << error.what() << '\n';
        // The usage lines follow only a mistake on the command line; after other failures they
        // would hide the message.
        if (error.exitCode() == skftool::kExitUsage) std::cerr << skftool::UsageText();
        return error.exitCode();
    } catch (const std::exception& error) {
        std::cerr << "skftool: " << error.what() << '\n';
        return skftool::kExitSkfFailed;
    }
}
