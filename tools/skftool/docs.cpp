/*
 * Holds the option tables and the list of command groups, and turns them into four outputs on
 * standard output: the tool's help, the help of one command or verb, a man page and a bash
 * completion script. Each printer walks the same tables, so a command added to its group turns up
 * in the tool help, the man page and the completion without further edits here. Plain help goes
 * through Wrap, man text through Roff, and completion text through Words and ValueCases. The
 * tables are function-local statics that are built on first use and then only read, so callers may
 * keep references to them.
 */
#include "docs.h"

#include <iomanip>
#include <iostream>

#ifndef SKFTOOL_VERSION
#define SKFTOOL_VERSION "unknown"
#endif

namespace skftool {

// The list holds functions, not groups: a group is fetched by calling its entry, as in
// group().commands. The order here is also the order of the man page sections and of the words the
// completion offers.
const std::vector<GroupFunction>& CommandGroups() {
    static const std::vector<GroupFunction> groups = {
        DeviceCommands, DevAuthCommands, AccessCommands, FileCommands,
        StorageCommands, Sm2Commands, RsaCommands, SymCommands,
    };
    return groups;
}

// The names given here are the keys by which Run looks the values up, such as
// global.Has("virtual"), so a renamed option has to be renamed there too. OptionalValue also
// matters to the completion, which does not treat the word after such an option as its value.
const std::vector<Arg>& GlobalOptions() {
    static const std::vector<Arg> options = {
        File("virtual", "STATEFILE",
             "use a virtual key instead of real hardware; its state is kept in STATEFILE (default: "
             "$TOLVEX_VKEY_STATE, else ~/.tolvex-vkey.json; a new file gets one fresh key)")
            .OptionalValue(),
        File("lib", "PATH", "load the library from PATH instead of the default"),
        Value("device", "NAME", "work on the key NAME (as `skftool list` prints it); default: the first key listed"),
        Flag("version", "show the version of skftool"),
        Flag("generate-man", "print the man page (the build installs it)"),
        Flag("generate-bash-completion", "print the bash completion script (the build installs it)"),
    };
    return options;
}

// TakeCommonOptions compares against the names "quiet", "verbose" and "help" and keeps pointers to
// these elements while it scans, which works because the vector lives as long as the program.
const std::vector<Arg>& CommonOptions() {
    static const std::vector<Arg> options = {
        Flag("quiet", "print only results, no confirmations").Short('q'),
        Flag("verbose", "also tell on standard error what is being done").Short('v'),
        Flag("help", "show the help of skftool, or of the command and verb before it").Short('h'),
    };
    return options;
}

namespace {

// Ends with a newline, unlike the texts below. The man page relies on that, since its .fi request
// must begin a line of its own.
constexpr const char* kUsage =
    "usage: skftool [GLOBAL OPTIONS] COMMAND [VERB] [OPTIONS] [--] [ARGUMENTS]\n"
    "       skftool --help | --version\n"
    "       skftool COMMAND [VERB] --help\n";

// Broken into lines by hand, because it is printed as it stands in the tool help and passes only
// through Roff for the man page. It has no final newline, so each printer adds its own.
constexpr const char* kConventions =
    "Every command takes its options as --name VALUE or --name=VALUE, anywhere among\n"
    "its arguments; \"--\" ends the options (for an argument that starts with a dash).\n"
    "An unknown option, a missing or extra argument, or a value outside its range is\n"
    "a usage error. Applications are named with --app NAME, containers with\n"
    "--container N (0 to 2; ContainerN is also accepted), PINs with --pin or asked for\n"
    "without echo (one line of standard input when it is no terminal). A command\n"
    "reads its input file as FILE or --in FILE and writes its result to --out FILE,\n"
    "\"-\" for standard input or output. --format chooses how a result is written;\n"
    "binary results go to a terminal only when a format is asked for. Nothing on the\n"
    "key is changed before the command line, the files it names and the sizes have\n"
    "been checked.";

constexpr const char* kExitCodes =
    "0 success; 1 the key or the library refused (or no key is attached); 2 usage:\n"
    "the command line, a value out of range, or a file that cannot be read or\n"
    "written; 3 environment: the library or the virtual bus cannot be loaded, lacks\n"
    "a function, or the virtual key's state file is unusable; 4 a verification ran\n"
    "and failed (a signature that does not verify); 130 interrupted.";

constexpr const char* kEnvironment =
    "TOLVEX_VKEY_STATE (virtual key state file), TOLVEX_VBUS (path of the virtual\n"
    "bus library used by --virtual).";

// Widths in characters. Both columns follow a two-space margin, so text beside an argument label
// starts after 24 + 2 = 26 characters and has 80 - 26 = 54 left.
constexpr size_t kUsageColumn = 34;
constexpr size_t kLabelColumn = 24;
constexpr size_t kWidth = 80;

// The first line of a command's help is its one-line summary. For help without a newline, find
// gives npos and substr then takes the whole text.
std::string Summary(const Command& command) {
    std::string help = command.help;
    return help.substr(0, help.find('\n'));
}

// What follows the first line of the help, without the newline between them. Empty when the help
// is a single line, which PrintManEntry uses to leave out the second paragraph.
std::string Description(const Command& command) {
    std::string help = command.help;
    size_t end = help.find('\n');
    return end == std::string::npos ? "" : help.substr(end + 1);
}

// Fills lines greedily, breaking at spaces only. `width` does not count the indent, and the first
// line gets no indent because the caller has already printed the label there. With indent 2 and
// width 7, "aaa bbb cc" becomes "aaa bbb", which is exactly 7, then a new line with two spaces and
// "cc".
std::string Wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // The 1 is the space that would join the word to the line. The check for an empty line
        // lets a word longer than the width stand alone and overrun, where otherwise a blank line
        // would be put out before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    // The last line is still pending when the loop ends. Empty text gives an empty result.
    return out + line;
}

// The arguments after the command's name, as its usage line shows them.
std::string Synopsis(const Command& command) {
    // A command with verbs shows their names instead of its arguments, joined as in "gen|sign
    // ...", since the arguments depend on the verb.
    if (!command.verbs.empty()) {
        std::string verbs;
        for (const Command& verb : command.verbs) verbs += (verbs.empty() ? "" : "|") + std::string(verb.name);
        return verbs + " ...";
    }
    std::string text;
    for (const Arg& arg : command.args) text += (text.empty() ? "" : " ") + arg.Usage();
    return text;
}

// Joins the path and the synopsis, leaving no trailing space when the command takes nothing.
std::string Called(const std::string& path, const Command& command) {
    std::string synopsis = Synopsis(command);
    return path + (synopsis.empty() ? "" : " " + synopsis);
}

void PrintArgList(const std::vector<Arg>& args) {
    for (const Arg& arg : args) {
        std::string label = arg.Label();
        std::cout << "  " << std::left << std::setw(static_cast<int>(kLabelColumn)) << label;
        // setw pads but never cuts, so a label of 24 characters or more would run into the help.
        // The help then starts on the next line, after the same 26 characters as the others.
        if (label.size() >= kLabelColumn) std::cout << "\n  " << std::string(kLabelColumn, ' ');
        std::cout << Wrap(arg.FullHelp(), kLabelColumn + 2, kWidth - kLabelColumn - 2) << '\n';
    }
}

// ---- roff ----

// A line starting with a dot or a quote would be a request; backslashes escape.
std::string Roff(const std::string& text) {
    std::string out;
    // The text is taken to begin on a new output line, so a dot or quote as its very first
    // character is guarded too. After ".B " the guard is not needed, but it prints nothing and
    // does no harm.
    bool lineStart = true;
    for (char c : text) {
        // "\&" has no width: it only keeps the dot or quote from being the first character that
        // roff sees on the line.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        // A dash is written as "\-" so that options appear with a plain minus that can be copied
        // into a shell. For example, "--in" becomes "\-\-in".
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

// .RS and .RE indent the arguments beneath the command they belong to and must stay paired, which
// is why an empty list returns before either is written.
void PrintManArgs(const std::vector<Arg>& args) {
    if (args.empty()) return;
    std::cout << ".RS\n";
    for (const Arg& arg : args) std::cout << ".TP\n.B " << Roff(arg.Label()) << "\n" << Roff(arg.FullHelp()) << "\n";
    std::cout << ".RE\n";
}

// Writes the entry of one command and then calls itself for each verb with the path extended, as
// from "sm2" to "sm2 sign". The recursion ends at commands that have no verbs.
void PrintManEntry(const std::string& path, const Command& command) {
    std::cout << ".TP\n.B " << Roff("skftool " + Called(path, command)) << "\n" << Roff(Summary(command)) << "\n";
    std::string description = Description(command);
    // Roff joins consecutive lines into one paragraph, so .br is needed to start the description
    // on a line below the summary.
    if (!description.empty()) std::cout << ".br\n" << Roff(description) << "\n";
    PrintManArgs(command.args);
    for (const Command& verb : command.verbs) PrintManEntry(path + " " + verb.name, verb);
}

// ---- bash completion ----

std::string Words(const std::vector<Arg>& args, bool positional = false) {
    std::string words;
    for (const Arg& arg : args) {
        // An argument that can only be given by position has no "--name" form to offer. One that
        // is marked alsoOption stays in the list.
        if (arg.positional && !arg.alsoOption && !positional) continue;
        words += (words.empty() ? "" : " ") + ("--" + arg.name);
        if (arg.shortName) words += std::string(" -") + arg.shortName;
    }
    return words;
}

// What completion offers after each option that takes a value: files, the
// choices, the numbers of a small range, or nothing (free text).
std::string ValueCases(const std::vector<Arg>& args, const std::string& indent) {
    std::string cases;
    for (const Arg& arg : args) {
        // Skips what has no separate value word after it. An option with an optional value falls
        // under this: the word after it may well be the command, so completion must not treat it
        // as a value.
        if (arg.kind == ArgKind::kFlag || arg.valueOptional || (arg.positional && !arg.alsoOption)) continue;
        std::string reply;
        if (arg.kind == ArgKind::kPath) {
            // A range is listed when its ends differ by less than 8, so at most eight numbers are
            // offered: 0 to 2 gives "0 1 2", while 0 to 8 counts as free text.
            reply = "COMPREPLY=($(compgen -f -- \"$cur\"))";
        } else if (arg.kind == ArgKind::kEnum || (arg.kind == ArgKind::kInteger && arg.most - arg.least < 8)) {
            std::string words;
            for (const std::string& choice : arg.choices) words += (words.empty() ? "" : " ") + choice;
            if (arg.kind == ArgKind::kInteger)
                for (uint64_t n = arg.least; n <= arg.most; ++n) words += (words.empty() ? "" : " ") + std::to_string(n);
            reply = "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
        } else {
            // The empty reply is deliberate: with the return that follows, it keeps the script
            // from going on to offer options or file names where free text is expected.
            reply = "COMPREPLY=()";
        }
        cases += indent + "--" + arg.name + ") " + reply + "; return ;;\n";
    }
    return cases;
}

// Appends one branch of the script's last case statement to `cases`. The key is quoted because it
// holds a space when there is a verb, as in "sm2 sign".
void CompletionCase(const std::string& key, const Command& command, std::string& cases) {
    std::string indent(12, ' ');
    cases += "        \"" + key + "\")\n" + indent + "options=\"" + Words(command.args) + " " +
             Words(CommonOptions()) + "\"\n";
    // These branches test the previous word and return from the script's function at once, so the
    // option list set just above is used only when the cursor is not on an option's value.
    std::string values = ValueCases(command.args, indent + "    ");
    if (!values.empty()) cases += indent + "case \"$prev\" in\n" + values + indent + "esac\n";
    cases += indent + ";;\n";
}

}  // namespace

const char* UsageText() { return kUsage; }

void PrintToolHelp() {
    std::cout << kUsage << "\nDrives a key through libTolvexSKF.\n\nGlobal options:\n";
    PrintArgList(GlobalOptions());
    std::cout << "\nOptions of every command (anywhere before \"--\"):\n";
    PrintArgList(CommonOptions());
    for (GroupFunction group : CommandGroups()) {
        std::cout << "\n" << group().title << " commands:\n";
        for (const Command& command : group().commands) {
            std::string usage = Called(command.name, command);
            // A usage longer than 34 characters gets a line break and 36 spaces. With the space
            // printed after it, the summary starts after 37 characters, just as on a short line: 2
            // + 34 + 1.
            if (usage.size() > kUsageColumn) usage += "\n" + std::string(kUsageColumn + 2, ' ');
            std::cout << "  " << std::left << std::setw(static_cast<int>(kUsageColumn)) << usage << " "
                      << Summary(command) << '\n';
        }
    }
    std::cout << "\n" << kConventions << "\n\nExit codes: " << kExitCodes << "\n\nEnvironment: " << kEnvironment
              << '\n';
}

// `command` is the entry to describe and `path` the words that lead to it. They are passed
// separately because a verb's entry holds only its own name.
void PrintCommandHelp(const Command& command, const std::string& path) {
    std::cout << "usage: skftool [GLOBAL OPTIONS] "
              << (command.verbs.empty() ? Called(path, command) : path + " VERB [OPTIONS] [ARGUMENTS]") << "\n\n"
              << command.help << "\n";
    if (!command.args.empty()) {
        std::cout << "\nOptions and arguments:\n";
        PrintArgList(command.args);
    }
    if (!command.verbs.empty()) {
        std::cout << "\nVerbs:\n";
        for (const Command& verb : command.verbs)
            std::cout << "  " << Called(path + " " + verb.name, verb) << "\n        "
                      << Summary(verb) << '\n';
        std::cout << "\n`skftool " << path << " VERB --help` shows a verb's options and arguments.\n";
    }
    std::cout << "\nEvery command also takes -q, -v and --help (see skftool --help).\n\nExit codes: " << kExitCodes
              << '\n';
}

void PrintManPage() {
    // SKFTOOL_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time. The .nf and .fi around the usage keep its line breaks, which roff would otherwise fill
    // into a paragraph.
    std::cout << ".TH SKFTOOL 1 \"\" \"skftool " SKFTOOL_VERSION "\" \"User Commands\"\n"
              << ".SH NAME\nskftool \\- drive a smart key through libTolvexSKF\n"
              << ".SH SYNOPSIS\n.nf\n" << Roff(kUsage) << ".fi\n"
              << ".SH DESCRIPTION\nskftool works on a USB key, or a virtual key kept in a state file, through the "
                 "libTolvexSKF library: device authentication, applications and PINs, files, containers and "
                 "certificates, SM2 and RSA keys, random numbers, SM3, SM4, MAC and HMAC.\n"
              << ".SS Conventions\n" << Roff(kConventions) << "\n"
              << ".SH GLOBAL OPTIONS\n";
    for (const Arg& arg : GlobalOptions()) std::cout << ".TP\n.B " << Roff(arg.Label()) << "\n" << Roff(arg.FullHelp()) << "\n";
    std::cout << ".SH OPTIONS OF EVERY COMMAND\n";
    for (const Arg& arg : CommonOptions()) std::cout << ".TP\n.B " << Roff(arg.Label()) << "\n" << Roff(arg.FullHelp()) << "\n";
    std::cout << ".SH COMMANDS\n";
    for (GroupFunction group : CommandGroups()) {
        std::cout << ".SS " << Roff(group().title) << " commands\n";
        for (const Command& command : group().commands) PrintManEntry(command.name, command);
    }
    std::cout << ".SH EXIT STATUS\n" << Roff(kExitCodes) << "\n"
              << ".SH ENVIRONMENT\n" << Roff(kEnvironment) << "\n"
              << ".SH EXAMPLES\n.nf\nskftool \\-\\-virtual list\n"
                 "skftool \\-\\-virtual sm2 gen \\-\\-app APP1 \\-\\-container 0\n.fi\n";
}

// One pass over the table collects three pieces: the command names, the branches that set $verbs,
// and the branches that set $options. The script text is then written around them.
void PrintBashCompletion() {
    std::string commands, nouns, cases;
    for (GroupFunction group : CommandGroups())
        for (const Command& command : group().commands) {
            commands += std::string(commands.empty() ? "" : " ") + command.name;
            if (command.verbs.empty()) {
                // A command without verbs is keyed by its name alone and gets no branch in
                // `nouns`, so $verbs stays empty for it in the script.
                CompletionCase(command.name, command, cases);
                continue;
            }
            std::string verbs;
            for (const Command& verb : command.verbs) {
                verbs += std::string(verbs.empty() ? "" : " ") + verb.name;
                CompletionCase(std::string(command.name) + " " + verb.name, verb, cases);
            }
            nouns += std::string("        ") + command.name + ") verbs=\"" + verbs + "\" ;;\n";
        }
    // A case pattern such as "--lib|--device": the options whose next word is their value. The
    // script steps over that word, so `--device K sm2` finds sm2 as the command and not K. At
    // least one option has to qualify, because an empty pattern is a syntax error in bash.
    std::string globalValues;
    for (const Arg& arg : GlobalOptions())
        if (arg.kind != ArgKind::kFlag && !arg.valueOptional) globalValues += (globalValues.empty() ? "" : "|") + ("--" + arg.name);
    // The script first finds the command and verb among the words before the cursor, then
    // completes global options and commands, then verbs, then the command's own options, and
    // otherwise file names. The word after a verbless command lands in $verb as well, but
    // ${verbs:+ $verb} adds it to the key only when the command has verbs, so the key still
    // matches.
    std::cout << "# bash completion for skftool (generated by skftool --generate-bash-completion)\n"
                 "_skftool() {\n"
                 "    local cur prev word command=\"\" verb=\"\" verbs=\"\" options=\"\" i\n"
                 "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                 "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                 "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
                 "        word=\"${COMP_WORDS[i]}\"\n"
                 "        if [[ -z \"$command\" ]]; then\n"
                 "            case \"$word\" in\n"
                 "                " << globalValues << ") ((i++)); continue ;;\n"
                 "                -*) continue ;;\n"
                 "            esac\n"
                 "            command=\"$word\"\n"
                 "        elif [[ -z \"$verb\" && \"$word\" != -* ]]; then\n"
                 "            verb=\"$word\"\n"
                 "        fi\n"
                 "    done\n"
                 "    if [[ -z \"$command\" ]]; then\n"
                 "        case \"$prev\" in\n"
              << ValueCases(GlobalOptions(), "            ")
              << "        esac\n"
                 "        if [[ \"$cur\" == -* ]]; then\n"
                 "            COMPREPLY=($(compgen -W \""
              << Words(GlobalOptions()) << " " << Words(CommonOptions())
              << "\" -- \"$cur\"))\n"
                 "        else\n"
                 "            COMPREPLY=($(compgen -W \""
              << commands
              << "\" -- \"$cur\"))\n"
                 "        fi\n"
                 "        return\n"
                 "    fi\n"
                 "    case \"$command\" in\n"
              << nouns
              << "    esac\n"
                 "    if [[ -n \"$verbs\" && -z \"$verb\" ]]; then\n"
                 "        if [[ \"$cur\" == -* ]]; then\n"
                 "            COMPREPLY=($(compgen -W \"--help -h\" -- \"$cur\"))\n"
                 "        else\n"
                 "            COMPREPLY=($(compgen -W \"$verbs\" -- \"$cur\"))\n"
                 "        fi\n"
                 "        return\n"
                 "    fi\n"
                 "    case \"$command${verbs:+ $verb}\" in\n"
              << cases
              << "    esac\n"
                 "    if [[ \"$cur\" == -* ]]; then\n"
                 "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
                 "    else\n"
                 "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                 "    fi\n"
                 "}\n"
                 "complete -F _skftool skftool\n";
}

}  // namespace skftool
