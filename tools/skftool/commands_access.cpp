// Access commands: applications, PINs and personalization (device
// authentication is in commands_devauth.cpp). PINs and keys come from an option or are asked for without
// echo (read as lines when standard input is no terminal); they are never printed.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

// Creates, lists, opens and deletes applications on a connected key, works with their PINs, and
// writes or shows the key's personalization. AccessCommands publishes the command table; each
// entry's run function reads its parsed options, collects its secrets before connecting, then
// calls the SKF library through scoped device and application handles. Results the user asked to
// see go to std::cout, while confirmations go through Say and vanish with -q. Calls that need
// prior device authentication have their return code judged by CheckNeedsDevAuth, and calls that
// present a PIN pass theirs to CheckPinResult together with the tries left.
constexpr size_t kPersonalizationBlockSize = 16;
// Used when --admin-retries or --user-retries is absent. It equals the upper bound, so those
// options can only lower the count; 0 is refused because the declared range starts at 1.
constexpr ULONG kDefaultRetries = 6;
constexpr ULONG kLargestRetries = 6;
// Applied only to the name in app create; open and delete take a name of any length and leave the
// verdict to the key.
constexpr size_t kLargestName = 31;
constexpr ULONG kKeyStatusNotAuthenticated = TOLVEX_SAR_KEY_STATUS_113;
// The order is a contract: RunPersonalize reads the options in this order and passes them to the
// library by index, so swapping two entries would send the texts in each other's place.
constexpr const char* kPersonalizationTexts[] = {"text1", "text2", "text3", "text4", "text5", "text6"};

// ---- shared pieces ----

ULONG PinType(const ParsedArguments& parsed) { return parsed.Value("type") == "admin" ? ADMIN_TYPE : USER_TYPE; }

// The returned word starts labels, prompts and messages, hence the capital letter. Anything but
// ADMIN_TYPE reads as the user, matching the fallback in PinType.
const char* PinTypeName(ULONG type) { return type == ADMIN_TYPE ? "Administrator" : "User"; }

// Creating and deleting applications: the key wants the device authenticated first.
void CheckNeedsDevAuth(const char* function, ULONG code) {
    // This one status is reported straight from DescribeSar with the SKF failure exit code. Every
    // other code, success included, is left to Check, so callers can pass their result here
    // unconditionally.
    if (code == kKeyStatusNotAuthenticated)
        throw ToolError(kExitSkfFailed, std::string(function) + " failed: " + DescribeSar(code));
    Check(function, code);
}

// Both counts come from the key. There is no separate locked flag: readers derive it from
// remaining being 0.
struct PinState {
    ULONG maximum = 0, remaining = 0;
    BOOL isDefault = FALSE;
};

PinState ReadPinInfo(HAPPLICATION application, ULONG type) {
    PinState state;
    Must(SKF(SKF_GetPINInfo), application, type, &state.maximum, &state.remaining, &state.isDefault);
    return state;
}

nlohmann::json PinJson(HAPPLICATION application, ULONG type) {
    PinState state = ReadPinInfo(application, type);
    // The comparison with FALSE turns the integer BOOL into a real JSON true or false; stored
    // directly it would appear as a number. A PIN with 0 of 6 tries left gives "remainingRetries":
    // 0 and "locked": true.
    return {{"maxRetries", state.maximum},
            {"remainingRetries", state.remaining},
            {"locked", state.remaining == 0},
            {"default", state.isDefault != FALSE}};
}

void PrintPinInfo(HAPPLICATION application, ULONG type) {
    PinState state = ReadPinInfo(application, type);
    ULONG maximum = state.maximum, remaining = state.remaining;
    BOOL isDefault = state.isDefault;
    // The label is padded to 19 columns, one more than "Administrator PIN:" with its 18
    // characters, so the values of both PINs line up with the "Application:" line of app open. The
    // plural follows the maximum, not the remainder: "1 of 6 tries left", but "0 of 1 try left,
    // locked".
    std::cout << std::left << std::setw(19) << (std::string(PinTypeName(type)) + " PIN:") << remaining << " of "
              << maximum << (maximum == 1 ? " try" : " tries") << " left" << (remaining == 0 ? ", locked" : "")
              << (isDefault ? ", default PIN" : "") << '\n';
}

// ---- app ----

int RunAppCreate(Session& session, const ParsedArguments& parsed) {
    // A local copy, not const, because the SKF call takes the name through a mutable data()
    // pointer.
    std::string name = parsed.Value("name");
    ULONG adminRetries = parsed.Number("admin-retries");
    ULONG userRetries = parsed.Number("user-retries");
    DWORD rights = parsed.Value("file-rights") == "admin" ? SECURE_ADM_ACCOUNT : SECURE_USER_ACCOUNT;
    // The administrator PIN is obtained before the user PIN. When both options are missing and
    // standard input is a pipe, the first line is therefore the administrator's and the second the
    // user's; changing the order would break scripts.
    Secret adminPin = SecretOption("app create", parsed, "admin-pin", "Administrator PIN of " + name, true);
    Secret userPin = SecretOption("app create", parsed, "user-pin", "User PIN of " + name, true);
    ConnectedDevice device(ChooseDevice(session));
    HAPPLICATION application = nullptr;
    ULONG code = SKF(SKF_CreateApplication)(device.handle(), name.data(), adminPin.data(), adminRetries,
                                            userPin.data(), userRetries, rights, &application);
    CheckNeedsDevAuth("SKF_CreateApplication", code);
    // Creation also hands back an open application handle. Nothing more is done with it here, so
    // it is closed at once, and only after the check above has accepted the result.
    SKF(SKF_CloseApplication)(application);
    Say() << "application " << name << " created\n";
    return kExitOk;
}

int RunAppList(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    // Listing needs just the connected device: no application is opened and no PIN is involved.
    PrintNames(SplitNameList(FetchSized<char>(SKF(SKF_EnumApplication), device.handle())), "applications",
               parsed.Has("json"));
    return kExitOk;
}

int RunAppOpen(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    // Declared after the device, so it is destroyed first: the application is closed while its
    // device is still connected. The other commands that open an application keep the same order.
    OpenedApplication application(device, parsed.Value("name"));
    std::cout << "Application:       " << application.name() << '\n';
    PrintPinInfo(application.handle(), ADMIN_TYPE);
    PrintPinInfo(application.handle(), USER_TYPE);
    return kExitOk;
}

int RunAppDelete(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    std::string name = parsed.Value("name");
    ULONG code = SKF(SKF_DeleteApplication)(device.handle(), name.data());
    // Tested before the general check, which would report this code without the hint about the
    // first slot.
    if (code == SAR_INVALIDPARAMERR)
        throw ToolError(kExitSkfFailed, "SKF_DeleteApplication failed: " + DescribeSar(code) +
                                            "; the application in the key's first slot cannot be deleted");
    CheckNeedsDevAuth("SKF_DeleteApplication", code);
    Say() << "application " << name << " deleted\n";
    return kExitOk;
}

// ---- pin ----

int RunPinInfo(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("app");
    std::optional<ULONG> type;
    // Has must be asked first, since PinType maps everything but "admin" to the user. Leaving the
    // optional empty is what means both PINs.
    if (parsed.Has("type")) type = PinType(parsed);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    if (parsed.Has("json")) {
        nlohmann::json pins;
        // Each PIN that passes the filter becomes one member, so `user --json` prints only "user"
        // and no type prints both. A given type always matches one of the two, so the object is
        // never left null. The ULONG braces give the list a single element type.
        for (ULONG each : {ULONG{ADMIN_TYPE}, ULONG{USER_TYPE}})
            if (!type || *type == each) pins[each == ADMIN_TYPE ? "admin" : "user"] = PinJson(application.handle(), each);
        std::cout << pins.dump(2) << '\n';
        return kExitOk;
    }
    if (type) {
        PrintPinInfo(application.handle(), *type);
    } else {
        PrintPinInfo(application.handle(), ADMIN_TYPE);
        PrintPinInfo(application.handle(), USER_TYPE);
    }
    return kExitOk;
}

int RunPinVerify(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("app");
    ULONG type = PinType(parsed);
    // Asked for before the device is connected, so no handle is held while the user types.
    Secret pin = SecretOption("pin verify", parsed, "pin", std::string(PinTypeName(type)) + " PIN");
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    // Filled in by the key and handed on with the code, so that a refused PIN can be reported with
    // its remaining tries.
    ULONG retry = 0;
    ULONG code = SKF(SKF_VerifyPIN)(application.handle(), type, pin.data(), &retry);
    CheckPinResult("SKF_VerifyPIN", code, retry);
    Say() << PinTypeName(type) << " PIN verified\n";
    return kExitOk;
}

int RunPinChange(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("app");
    ULONG type = PinType(parsed);
    std::string typeName = PinTypeName(type);
    // Current PIN first, new PIN second: this is also the order of the lines when both are read
    // from a pipe. Only the new one is flagged as new, which makes a terminal ask for it twice.
    Secret oldPin = SecretOption("pin change", parsed, "old-pin", "Current " + typeName + " PIN");
    Secret newPin = SecretOption("pin change", parsed, "new-pin", "New " + typeName + " PIN", true);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    ULONG retry = 0;
    ULONG code = SKF(SKF_ChangePIN)(application.handle(), type, oldPin.data(), newPin.data(), &retry);
    CheckPinResult("SKF_ChangePIN", code, retry);
    Say() << typeName << " PIN changed\n";
    return kExitOk;
}

int RunPinUnblock(Session& session, const ParsedArguments& parsed) {
    std::string name = parsed.Value("app");
    // There is no PIN type here: the administrator PIN is the authority and the user PIN is what
    // gets replaced. The tries reported after a failure therefore concern the administrator PIN.
    Secret adminPin = SecretOption("pin unblock", parsed, "admin-pin", "Administrator PIN");
    Secret userPin = SecretOption("pin unblock", parsed, "new-user-pin", "New user PIN", true);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    ULONG retry = 0;
    ULONG code = SKF(SKF_UnblockPIN)(application.handle(), adminPin.data(), userPin.data(), &retry);
    CheckPinResult("SKF_UnblockPIN", code, retry);
    Say() << "user PIN unblocked\n";
    return kExitOk;
}

int RunPinClear(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // Takes no PIN type, so it acts on the application as a whole rather than on one login.
    Must(SKF(SKF_ClearSecureState), application.handle());
    Say() << "secure state cleared\n";
    return kExitOk;
}

// ---- personalization ----

int RunPersonalize(Session& session, const ParsedArguments& parsed) {
    ULONG word = parsed.Number("word");
    // The cast loses nothing, because the option is declared with the range 0 to 255.
    BYTE byte = static_cast<BYTE>(parsed.Number("byte"));
    Secret blockText = SecretOption("personalize", parsed, "block", "Personalization block (32 hexadecimal digits)");
    std::vector<uint8_t> block = ParseHex(blockText.text());
    // The library receives a bare pointer without a length, so the size has to be right before the
    // call. 32 digits decode to 16 bytes; 30 digits give 15 and end the command before the key is
    // touched.
    if (block.size() != kPersonalizationBlockSize)
        throw UsageError("personalize: the block must be 16 bytes (32 hexadecimal digits)");
    std::vector<std::string> texts;
    for (const char* text : kPersonalizationTexts) texts.push_back(parsed.Value(text));
    ConnectedDevice device(ChooseDevice(session));
    ULONG code = SKF(TolvexSKF_PersonalizeDevice)(device.handle(), block.data(), texts[0].data(), texts[1].data(),
                                                  texts[2].data(), texts[3].data(), texts[4].data(),
                                                  texts[5].data(), word, byte);
    // The decoded block is a plain vector that does not wipe itself as a Secret does. It is
    // cleansed before the code is checked, because the check may throw and would skip this step.
    OPENSSL_cleanse(block.data(), block.size());
    CheckNeedsDevAuth("TolvexSKF_PersonalizeDevice", code);
    Say() << "device personalized\n";
    return kExitOk;
}

int RunPersonalization(Session& session, const ParsedArguments&) {
    ConnectedDevice device(ChooseDevice(session));
    PERSONALIZATIONSTATUS status{};
    Must(SKF(TolvexSKF_GetPersonalizationStatus), device.handle(), &status);
    // The byte is widened to unsigned because a stream prints a BYTE as a character: 65 would come
    // out as "A".
    std::cout << "Personalized: " << (status.Personalized ? "yes" : "no") << '\n'
              << "Word:         " << status.Word << '\n'
              << "Byte:         " << static_cast<unsigned>(status.Byte) << '\n'
              << "Data:\n";
    // sizeof covers the whole array, so the dump shows the complete data field whether or not the
    // key is personalized.
    HexDump(std::cout, status.Data, sizeof status.Data);
    return kExitOk;
}

}  // namespace

OpenedApplication::OpenedApplication(const ConnectedDevice& device, const std::string& name) : name_(name) {
    // Uses the member copy of the name, whose data() is mutable. If opening throws, the destructor
    // does not run, so there is never a half-opened application to close.
    Must(SKF(SKF_OpenApplication), device.handle(), name_.data(), &handle_);
}

OpenedApplication::~OpenedApplication() {
    // An exception leaving a destructor would end the program, so the function's availability is
    // tested before the call and the result of closing is ignored.
    auto close = SKF(SKF_CloseApplication);
    if (handle_ && close.available()) close(handle_);
}

// The PIN type a pin verb works on: admin or user.
static Arg PinTypeArg(bool required) {
    // Limiting the choice to these two words is what lets PinType treat everything except "admin"
    // as the user.
    Arg type = Choice("type", {"admin", "user"}, "the PIN: the administrator's or the user's").What(
        "the PIN type").Positional();
    // pin info passes false, since leaving the type out there means both PINs; verify and change
    // need exactly one.
    return required ? type.Required() : type;
}

const CommandGroup& AccessCommands() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Option names here must match the strings the run functions look up: renaming
    // "admin-pin", for example, means changing RunAppCreate and RunPinUnblock too. Nouns have a
    // null run and list verbs; personalize and personalization run directly.
    static const CommandGroup group{
        "Access",
        {
            {"app",
             "List, create, open or delete applications.",
             {},
             nullptr,
             {{"list", "The applications on the key (SKF_EnumApplication).", {JsonFlag()}, RunAppList},
              {"create",
               "Create an application (SKF_CreateApplication).\n"
               "PINs missing from the options are asked for without echo, twice on a\n"
               "terminal. The key wants device authentication first (skftool devauth).",
               {Value("name", "NAME", "the new application's name").Length(1, kLargestName).What(
                    "the application name").Positional().Required(),
                PinOption("admin-pin", "the administrator PIN", "the administrator PIN"),
                PinOption("user-pin", "the user PIN", "the user PIN"),
                Number("admin-retries", "N", 1, kLargestRetries, "wrong administrator PINs before it locks")
                    .Default(std::to_string(kDefaultRetries)),
                Number("user-retries", "N", 1, kLargestRetries, "wrong user PINs before it locks")
                    .Default(std::to_string(kDefaultRetries)),
                Choice("file-rights", {"admin", "user"}, "who may create files in it").Default("user")},
               RunAppCreate},
              {"open",
               "Open an application and show its PINs' state (SKF_OpenApplication).",
               {Value("name", "NAME", "the application").Positional().Required()},
               RunAppOpen},
              {"delete",
               "Delete an application (SKF_DeleteApplication).\n"
               "The application in the key's first slot cannot be deleted; the key wants\n"
               "device authentication first.",
               {Value("name", "NAME", "the application").Positional().Required()},
               RunAppDelete}}},
            {"pin",
             "Work with the PINs of an application.\n"
             "PINs missing from the options are asked for without echo, or read one per\n"
             "line from standard input when it is no terminal. PINs are never printed. A\n"
             "wrong PIN costs a try; the message says how many are left, read after the\n"
             "key answered.",
             {},
             nullptr,
             {{"info", "Tries left, and whether the PIN is the default (SKF_GetPINInfo).",
               {AppOption(), PinTypeArg(false), JsonFlag()}, RunPinInfo},
              {"verify",
               "Log the PIN in (SKF_VerifyPIN); the key keeps the login for later commands.",
               {AppOption(), PinTypeArg(true), PinOption("pin", "the PIN", "the PIN")},
               RunPinVerify},
              {"change", "Change a PIN (SKF_ChangePIN); a new PIN is asked twice on a terminal.",
               {AppOption(), PinTypeArg(true), PinOption("old-pin", "the current PIN", "the current PIN"),
                PinOption("new-pin", "the new PIN", "the new PIN")},
               RunPinChange},
              {"unblock", "Set a new user PIN with the administrator PIN (SKF_UnblockPIN).",
               {AppOption(), PinOption("admin-pin", "the administrator PIN", "the administrator PIN"),
                PinOption("new-user-pin", "the new user PIN", "the new user PIN")},
               RunPinUnblock},
              {"clear", "Forget the logins of the application (SKF_ClearSecureState).", {AppOption()},
               RunPinClear}}},
            {"personalize",
             "Personalize the key.\n"
             "Sends the six texts, the 16-byte block, the word and the byte to the key\n"
             "(TolvexSKF_PersonalizeDevice). The block is asked for without echo when\n"
             "--block is absent. The key wants device authentication first.",
             {Value("text1", "TEXT1", "the first text, 1 to 31 characters").Positional().Required(),
              Value("text2", "TEXT2", "the second text, up to 31 characters").Positional().Required(),
              Value("text3", "TEXT3", "the third text, up to 15 characters").Positional().Required(),
              Value("text4", "TEXT4", "the fourth text, up to 31 characters").Positional().Required(),
              Value("text5", "TEXT5", "the fifth text, up to 15 characters").Positional().Required(),
              Value("text6", "TEXT6", "the sixth text, up to 15 characters").Positional().Required(),
              Value("block", "HEX", "the personalization block, 16 bytes in hexadecimal").Confidential(),
              Number("word", "N", 0, 0xFFFFFFFF, "the word").Default("0"),
              Number("byte", "N", 0, 255, "the byte").Default("0")},
             RunPersonalize},
            {"personalization",
             "Show the key's personalization status.\n"
             "Prints whether the key is personalized, the word, the byte and the 80 data\n"
             "bytes of its status record (TolvexSKF_GetPersonalizationStatus).",
             {},
             RunPersonalization},
        },
    };
    return group;
}

}  // namespace skftool
