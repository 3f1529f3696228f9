// The options and arguments of a command, declared once in the command table.
// From the same declarations come the parser that reads every command line, each
// command's --help, the man page and the bash completion: an option cannot be
// accepted without being documented, nor documented without being accepted.
#ifndef SKFTOOL_CLI_H
#define SKFTOOL_CLI_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TolvexSKF.h"

namespace skftool {

using Arguments = std::vector<std::string>;

enum class ArgKind {
    kFlag,     // --NAME, no value
    kValue,    // any text, optionally of a checked length
    kEnum,     // one of `choices`
    kInteger,  // a number from `least` to `most`, decimal or 0x-hexadecimal
    kPath,     // a file; "-" is standard input or output
};

// One option (--NAME VALUE) or positional argument of a command.
struct Arg {
    std::string name;     // the option's name without dashes; also the key the command reads the value by
    ArgKind kind = ArgKind::kValue;
    std::string metavar;  // the value in usage lines: NAME, N, FILE (an enum shows its choices)
    std::string help;
    std::vector<std::string> choices;  // kEnum
    uint64_t least = 0, most = 0;      // kInteger: the range; kValue with `lengthChecked`: the length
    bool lengthChecked = false;
    std::string prefix;        // kInteger: also accepted after this word (Container1 for 1)
    bool positional = false;   // given by its place among the arguments
    bool alsoOption = false;   // positional that may be given as --NAME VALUE instead (FILE or --in FILE)
    bool required = false;
    bool confidential = false;  // a PIN or key: never repeated in a message
    std::string fallback;       // the default, shown in help and returned when the option is absent
    std::string what;           // how messages name it; default --NAME, or METAVAR for a positional
    char shortName = 0;         // -q for --quiet
    bool valueOptional = false;  // the value comes only as --NAME=VALUE; --NAME alone is allowed

    Arg Required() const;
    Arg Positional() const;
    Arg PositionalOrOption() const;
    Arg Default(const std::string& value) const;
    Arg What(const std::string& text) const;
    Arg Confidential() const;
    Arg Length(uint64_t shortest, uint64_t longest) const;
    Arg Prefix(const std::string& word) const;
    Arg Short(char letter) const;
    Arg OptionalValue() const;

    // A copy with one change: the declarations read as a chain, Value(...).Required().
    template <typename Change>
    Arg With(Change change) const {
        Arg arg = *this;
        change(arg);
        return arg;
    }

    // How a message calls it: --app, SIZE, "the PIN".
    std::string Subject() const;
    // As a usage line shows it: "--app NAME", "[--json]", "[--in] FILE".
    std::string Usage() const;
    // The left column of an option list: "--app NAME", "FILE, --in FILE".
    std::string Label() const;
    // The help with the range, choices and default the declaration gives.
    std::string FullHelp() const;
};

Arg Flag(const std::string& name, const std::string& help);
Arg Value(const std::string& name, const std::string& metavar, const std::string& help);
Arg Choice(const std::string& name, const std::vector<std::string>& choices, const std::string& help);
Arg Number(const std::string& name, const std::string& metavar, uint64_t least, uint64_t most, const std::string& help);
Arg File(const std::string& name, const std::string& metavar, const std::string& help);

// The declarations many commands share.
constexpr ULONG kLargestContainerIndex = 2;
constexpr size_t kLargestPin = 15;
Arg AppOption();        // --app NAME, required
Arg ContainerOption();  // --container N, 0 to 2 or ContainerN, required
// A PIN option: 1 to 15 characters, never shown; `what` names it in messages ("the user PIN").
Arg PinOption(const std::string& name, const std::string& what, const std::string& help);
// --pin for a command that uses a container's key: logged in first, else the key's own login.
Arg UserPinOption();
Arg JsonFlag();
Arg FormatOption(const std::vector<std::string>& formats, const std::string& help);  // default: the first
// The one input file of a command: FILE or --in FILE, "-" for standard input.
Arg InputFile(const std::string& metavar, const std::string& help);
// --out FILE: the result's file, standard output without it or with "-".
Arg OutputFile(const std::string& help);

// A command line read against a command's declarations. Every value has been
// checked against its kind and range when the command gets it.
class ParsedArguments {
public:
    ParsedArguments(std::string command, const std::vector<Arg>* args) : command_(std::move(command)), args_(args) {}
    ParsedArguments() = default;

    // Given on the command line (as an option or by its place).
    bool Has(const std::string& name) const { return values_.count(name) != 0 || flags_.count(name) != 0; }
    // The value given, else the declared default, else "".
    std::string Value(const std::string& name) const;
    // An integer's value, given or default.
    ULONG Number(const std::string& name) const;
    const std::string& command() const { return command_; }
    // The declaration of an argument of this command.
    const Arg& Declaration(const std::string& name) const;

private:
    friend ParsedArguments ParseArguments(const std::string&, const std::vector<Arg>&, const Arguments&, size_t*);
    friend ParsedArguments CheckValues(const std::string&, const std::vector<Arg>&, ParsedArguments);
    std::string command_;
    const std::vector<Arg>* args_ = nullptr;
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

// Reads `words` against `args`: "--name VALUE" and "--name=VALUE" anywhere, "--"
// ends the options, "-" alone is positional. An undeclared option, a missing or
// extra argument, a missing required option and a value outside its kind or range
// are usage errors naming the command. With `stop`, reading ends at the first
// positional word and its index is stored there (the options before a command).
ParsedArguments ParseArguments(const std::string& command, const std::vector<Arg>& args, const Arguments& words,
                               size_t* stop = nullptr);

// A number from `minimum` to `maximum`, decimal or 0x-hexadecimal; the message names the range.
ULONG ParseUnsigned(const char* command, const std::string& what, const std::string& text, ULONG minimum,
                    ULONG maximum);
// A text of `least` to `most` bytes; the message names the range and, unless the text is a secret, the text.
void ExpectLength(const std::string& command, const std::string& what, const std::string& text, size_t least,
                  size_t most, bool secret = false);

}  // namespace skftool

#endif
