/*
 * Builds the declarations of a command's options and arguments, renders them as usage and help
 * text, and reads a command line against them. The factory functions make an Arg, and the chained
 * setters return changed copies. ParseArguments sorts the words into named values, bare flags and
 * positional words, matches the positional words to their declarations, and passes the result
 * through CheckValues. Commands then read values by name, and a name without a given value falls
 * back to its declaration. Bad user input is thrown as UsageError, an undeclared name as
 * std::logic_error.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "api.h"

namespace skftool {

// ---- declarations ----

Arg Arg::Required() const { return With([](Arg& arg) { arg.required = true; }); }
Arg Arg::Positional() const { return With([](Arg& arg) { arg.positional = true; }); }
Arg Arg::PositionalOrOption() const { return With([](Arg& arg) { arg.positional = arg.alsoOption = true; }); }
Arg Arg::Default(const std::string& value) const { return With([&](Arg& arg) { arg.fallback = value; }); }
Arg Arg::What(const std::string& text) const { return With([&](Arg& arg) { arg.what = text; }); }
Arg Arg::Confidential() const { return With([](Arg& arg) { arg.confidential = true; }); }
Arg Arg::Prefix(const std::string& word) const { return With([&](Arg& arg) { arg.prefix = word; }); }
Arg Arg::Short(char letter) const { return With([&](Arg& arg) { arg.shortName = letter; }); }
Arg Arg::OptionalValue() const { return With([](Arg& arg) { arg.valueOptional = true; }); }

// Length and Number share `least` and `most`, so one argument can have a numeric range or a
// checked length, but not both.
Arg Arg::Length(uint64_t shortest, uint64_t longest) const {
    return With([&](Arg& arg) {
        arg.lengthChecked = true;
        arg.least = shortest;
        arg.most = longest;
    });
}

namespace {

// `last` goes before the final item and `separator` between the others, so with two items only
// `last` appears: ", " and " or " give "a or b" and "a, b or c".
std::string Join(const std::vector<std::string>& items, const std::string& separator, const std::string& last) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? last : separator) + items[i];
    return text;
}

std::string RangeText(uint64_t least, uint64_t most) {
    return least == most ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(most);
}

}  // namespace

std::string Arg::Subject() const {
    if (!what.empty()) return what;
    return positional ? metavar : "--" + name;
}

std::string Arg::Usage() const {
    std::string option = shortName && kind == ArgKind::kFlag ? std::string("-") + shortName : "--" + name;
    std::string text;
    if (kind == ArgKind::kFlag)
        text = option;
    else if (valueOptional)
        text = option + "[=" + metavar + "]";
    else if (positional)
        text = alsoOption ? "[" + option + "] " + metavar : metavar;
    else
        text = option + " " + metavar;
    return required ? text : "[" + text + "]";
}

std::string Arg::Label() const {
    std::string option = "--" + name;
    if (shortName) option = std::string("-") + shortName + ", " + option;
    if (kind == ArgKind::kFlag) return option;
    if (valueOptional) return option + "[=" + metavar + "]";
    if (positional) return alsoOption ? metavar + ", " + option + " " + metavar : metavar;
    return option + " " + metavar;
}

// For ContainerOption the notes are "0 to 2, or Container0 to Container2" and "required", which
// gives "the container (0 to 2, or Container0 to Container2; required)". A positional argument
// gets no "required" note.
std::string Arg::FullHelp() const {
    std::vector<std::string> notes;
    if (kind == ArgKind::kInteger) {
        std::string range = RangeText(least, most);
        if (!prefix.empty()) range += ", or " + prefix + std::to_string(least) + " to " + prefix + std::to_string(most);
        notes.push_back(range);
    }
    if (lengthChecked) notes.push_back(RangeText(least, most) + (most == 1 ? " character" : " characters"));
    if (!fallback.empty()) notes.push_back("default " + fallback);
    if (required && !positional) notes.push_back("required");
    return notes.empty() ? help : help + " (" + Join(notes, "; ", "; ") + ")";
}

Arg Flag(const std::string& name, const std::string& help) {
    Arg arg;
    arg.name = name;
    arg.kind = ArgKind::kFlag;
    arg.help = help;
    return arg;
}

Arg Value(const std::string& name, const std::string& metavar, const std::string& help) {
    Arg arg;
    arg.name = name;
    arg.kind = ArgKind::kValue;
    arg.metavar = metavar;
    arg.help = help;
    return arg;
}

Arg Choice(const std::string& name, const std::vector<std::string>& choices, const std::string& help) {
    Arg arg = Value(name, Join(choices, "|", "|"), help);
    arg.kind = ArgKind::kEnum;
    arg.choices = choices;
    return arg;
}

// Both bounds are inclusive and are cast to ULONG when a value is checked, so they must fit that
// type.
Arg Number(const std::string& name, const std::string& metavar, uint64_t least, uint64_t most,
           const std::string& help) {
    Arg arg = Value(name, metavar, help);
    arg.kind = ArgKind::kInteger;
    arg.least = least;
    arg.most = most;
    return arg;
}

Arg File(const std::string& name, const std::string& metavar, const std::string& help) {
    Arg arg = Value(name, metavar, help);
    arg.kind = ArgKind::kPath;
    return arg;
}

Arg AppOption() { return Value("app", "NAME", "the application").Required(); }

Arg ContainerOption() {
    return Number("container", "N", 0, kLargestContainerIndex, "the container").Prefix("Container").What(
        "the container").Required();
}

Arg PinOption(const std::string& name, const std::string& what, const std::string& help) {
    // Confidential() makes the length check leave the entered text out of its message, which then
    // gives the range and the entered length.
    return Value(name, "PIN", help).Length(1, kLargestPin).Confidential().What(what);
}

Arg UserPinOption() {
    return PinOption("pin", "the PIN",
                     "the user PIN, logged in first; without it the key's own login (skftool pin verify) is "
                     "used, and the PIN is asked for only when the key wants one");
}

Arg JsonFlag() { return Flag("json", "print the result as JSON"); }

// `formats` must not be empty, since front() supplies the default.
Arg FormatOption(const std::vector<std::string>& formats, const std::string& help) {
    return Choice("format", formats, help).Default(formats.front());
}

Arg InputFile(const std::string& metavar, const std::string& help) {
    return File("in", metavar, help + " (\"-\": standard input)").PositionalOrOption();
}

Arg OutputFile(const std::string& help) {
    return File("out", "FILE", help + " (default, or \"-\": standard output)");
}

// ---- checks ----

ULONG ParseUnsigned(const char* command, const std::string& what, const std::string& text, ULONG minimum,
                    ULONG maximum) {
    // Decimal, or hexadecimal with 0x; never octal, so "010" is ten.
    bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would fail a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, hexadecimal ? 16 : 10);
    // strtoull itself takes a sign and wraps a negative number, so "-1" would become the largest
    // value. The test on `end` refuses trailing text such as "12x", and also a bare "0x", which is
    // read as decimal and stops at the x. Empty text needs its own test because `end` then points
    // at the terminator.
    bool valid = !text.empty() && text[0] != '-' && text[0] != '+' && *end == '\0' && errno == 0 &&
                 value >= minimum && value <= maximum;
    if (!valid)
        throw UsageError(std::string(command) + ": " + what + " must be a number from " + std::to_string(minimum) +
                         " to " + std::to_string(maximum) + ", not \"" + text + "\"");
    return static_cast<ULONG>(value);
}

void ExpectLength(const std::string& command, const std::string& what, const std::string& text, size_t least,
                  size_t most, bool secret) {
    // size() counts bytes, so five three-byte UTF-8 characters already fill a limit of 15. A NUL
    // is refused because the text would end there when passed on as a C string.
    if (text.size() >= least && text.size() <= most && text.find('\0') == std::string::npos) return;
    throw UsageError(command + ": " + what + " must have " + RangeText(least, most) + " characters, not " +
                     std::to_string(text.size()) + (secret ? "" : " (\"" + text + "\")"));
}

namespace {

std::string Prefixed(const std::string& command, const std::string& message) {
    return command.empty() ? message : command + ": " + message;
}

std::string SeeHelp(const std::string& command) {
    return " (see skftool " + (command.empty() ? "" : command + " ") + "--help)";
}

// An integer argument's value; the message names the range (and the prefixed form).
ULONG IntegerOf(const std::string& command, const Arg& arg, const std::string& text) {
    // rfind with position 0 tests only the start of the text. With the prefix Container,
    // "Container1" and "1" both leave "1", while "Container" alone leaves nothing and is refused
    // below.
    std::string number = !arg.prefix.empty() && text.rfind(arg.prefix, 0) == 0 ? text.substr(arg.prefix.size()) : text;
    if (arg.prefix.empty())
        return ParseUnsigned(command.c_str(), arg.Subject(), number, static_cast<ULONG>(arg.least),
                             static_cast<ULONG>(arg.most));
    // An argument with a prefix takes decimal digits only, not 0x. At most nine digits pass, which
    // keeps std::stoull from throwing on overflow.
    bool digits = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number.size() < 10;
    if (digits && std::stoull(number) >= arg.least && std::stoull(number) <= arg.most)
        return static_cast<ULONG>(std::stoull(number));
    throw UsageError(Prefixed(command, arg.Subject() + " must be " + RangeText(arg.least, arg.most) + " (or " +
                                          arg.prefix + std::to_string(arg.least) + " to " + arg.prefix +
                                          std::to_string(arg.most) + "), not \"" + text + "\""));
}

void CheckValue(const std::string& command, const Arg& arg, const std::string& text) {
    switch (arg.kind) {
        case ArgKind::kInteger:
            IntegerOf(command, arg, text);
            break;
        case ArgKind::kEnum:
            for (const std::string& choice : arg.choices)
                if (text == choice) return;
            throw UsageError(Prefixed(command, arg.Subject() + " must be " + Join(arg.choices, ", ", " or ") +
                                                   ", not \"" + text + "\""));
        case ArgKind::kValue:
            if (arg.lengthChecked) ExpectLength(command, arg.Subject(), text, arg.least, arg.most, arg.confidential);
            break;
        case ArgKind::kPath:
            if (text.empty()) throw UsageError(Prefixed(command, arg.Subject() + " needs a file name"));
            break;
        case ArgKind::kFlag:
            break;
    }
}

const Arg* FindOption(const std::vector<Arg>& args, const std::string& word) {
    for (const Arg& arg : args) {
        if (arg.positional && !arg.alsoOption) continue;
        if (word == "--" + arg.name || (arg.shortName && word == std::string("-") + arg.shortName)) return &arg;
    }
    return nullptr;
}

}  // namespace

// Each value given checked against its declaration's kind and range.
ParsedArguments CheckValues(const std::string& command, const std::vector<Arg>& args, ParsedArguments parsed);

// ---- parsed arguments ----

const Arg& ParsedArguments::Declaration(const std::string& name) const {
    if (args_)
        for (const Arg& arg : *args_)
            if (arg.name == name) return arg;
    // Asking for an undeclared name is a mistake in the program, not in the user's input, hence no
    // UsageError. A default-constructed object ends here too, as its args_ is null.
    throw std::logic_error(command_ + ": no argument " + name + " is declared");
}

// A flag, or an option given without its optional value, is in flags_ and not in values_, so the
// fallback is returned; Has() tells it from an absent one.
std::string ParsedArguments::Value(const std::string& name) const {
    auto found = values_.find(name);
    return found != values_.end() ? found->second : Declaration(name).fallback;
}

// The declared default is converted by the same path, so it must satisfy the range too. An integer
// that is absent and has no default throws here, since "" is not a number.
ULONG ParsedArguments::Number(const std::string& name) const {
    return IntegerOf(command_, Declaration(name), Value(name));
}

ParsedArguments ParseArguments(const std::string& command, const std::vector<Arg>& args, const Arguments& words,
                               size_t* stop) {
    // `parsed` keeps a pointer to `args`, not a copy, so the declarations must outlive the result.
    ParsedArguments parsed(command, &args);
    auto refuse = [&](const std::string& message) { return UsageError(Prefixed(command, message)); };
    Arguments placed;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--" && !stop) {
            placed.insert(placed.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (stop) {
                *stop = i;
                return CheckValues(command, args, std::move(parsed));
            }
            placed.push_back(word);
            continue;
        }
        // Only the first "=" splits, so "--out=a=b" gives the value "a=b". A word with a single
        // dash is not split and must match as a whole.
        size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        std::string spelled = word.substr(0, equals);
        const Arg* arg = FindOption(args, spelled);
        if (!arg) throw refuse("unknown option " + spelled + SeeHelp(command));
        // A repeated flag is accepted; further down, a repeated option with a value is refused,
        // whichever form it was first given in.
        bool given = parsed.Has(arg->name);
        if (arg->kind == ArgKind::kFlag) {
            if (equals != std::string::npos) throw refuse(spelled + " takes no value");
            parsed.flags_.insert(arg->name);
            continue;
        }
        if (given) throw refuse(spelled + " is given more than once");
        if (equals != std::string::npos) {
            parsed.values_[arg->name] = word.substr(equals + 1);
        } else if (arg->valueOptional) {
            // Recorded like a flag: Has() is true while Value() returns the default.
            parsed.flags_.insert(arg->name);
        } else {
            // The next word is taken whatever it starts with, so "--out -" works.
            if (++i == words.size()) throw refuse(spelled + " needs a value");
            parsed.values_[arg->name] = words[i];
        }
    }
    // Reading up to the command name leaves no positional words to assign, and required options
    // are not tested on this path.
    if (stop) {
        *stop = words.size();
        return CheckValues(command, args, std::move(parsed));
    }

    // The positional arguments not given as options take the words in order.
    std::vector<const Arg*> slots;
    size_t least = 0;
    bool placedAsOption = false;
    for (const Arg& arg : args) {
        if (!arg.positional) continue;
        // An argument already given as an option takes no slot, so the words go to the remaining
        // positional declarations.
        if (parsed.Has(arg.name)) {
            placedAsOption = true;
            continue;
        }
        slots.push_back(&arg);
        if (arg.required) ++least;
    }
    if (placed.size() > slots.size() && placedAsOption)
        throw refuse("a file given as an option is not given again as an argument" + SeeHelp(command));
    // With one optional file declared, the words "a b" give two placed words for one slot and a
    // `least` of 0: "expected 0 to 1 argument, got 2".
    if (placed.size() < least || placed.size() > slots.size()) {
        size_t most = slots.size();
        throw refuse("expected " + RangeText(least, most) + " argument" + (most == 1 ? "" : "s") + ", got " +
                     std::to_string(placed.size()) + SeeHelp(command));
    }
    for (size_t i = 0; i < placed.size(); ++i) parsed.values_[slots[i]->name] = placed[i];

    std::vector<std::string> missing;
    for (const Arg& arg : args)
        if (arg.required && !arg.positional && !parsed.Has(arg.name)) missing.push_back(arg.Label());
    if (!missing.empty())
        throw refuse(Join(missing, ", ", " and ") + (missing.size() == 1 ? " is" : " are") + " required" +
                     SeeHelp(command));

    return CheckValues(command, args, std::move(parsed));
}

ParsedArguments CheckValues(const std::string& command, const std::vector<Arg>& args, ParsedArguments parsed) {
    // Defaults are not in values_ and so are not tested here. Testing count() first also keeps
    // operator[] from adding an empty entry that Has() would report as given. The first error
    // follows the order of the declarations, not of the command line.
    for (const Arg& arg : args)
        if (parsed.values_.count(arg.name)) CheckValue(command, arg, parsed.values_[arg.name]);
    return parsed;
}

}  // namespace skftool
