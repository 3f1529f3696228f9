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

constexpr size_t kPersonalizationBlockSize = 16;
constexpr ULONG kDefaultRetries = 6;
constexpr ULONG kLargestRetries = 6;
constexpr size_t kLargestName = 31;
constexpr size_t kLargestPin = 15;
constexpr ULONG kKeyStatusNotAuthenticated = TOLVEX_SAR_KEY_STATUS_113;

// ---- shared pieces ----

ULONG ParsePinType(const char* command, const std::string& text) {
    if (text == "admin") return ADMIN_TYPE;
    if (text == "user") return USER_TYPE;
    throw UsageError(std::string(command) + ": PIN type must be admin or user, not \"" + text + "\"");
}

std::string RequiredApplication(const char* command, const ParsedArguments& parsed) {
    if (!parsed.Has("app"))
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    return parsed.Value("app");
}

const char* PinTypeName(ULONG type) { return type == ADMIN_TYPE ? "Administrator" : "User"; }

// Creating and deleting applications: the key wants the device authenticated first.
void CheckNeedsDevAuth(const char* function, ULONG code) {
    if (code == kKeyStatusNotAuthenticated)
        throw ToolError(kExitSkfFailed, std::string(function) + " failed: " + DescribeSar(code));
    Check(function, code);
}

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
    return {{"maxRetries", state.maximum},
            {"remainingRetries", state.remaining},
            {"locked", state.remaining == 0},
            {"default", state.isDefault != FALSE}};
}

void PrintPinInfo(HAPPLICATION application, ULONG type) {
    PinState state = ReadPinInfo(application, type);
    ULONG maximum = state.maximum, remaining = state.remaining;
    BOOL isDefault = state.isDefault;
    std::cout << std::left << std::setw(19) << (std::string(PinTypeName(type)) + " PIN:") << remaining << " of "
              << maximum << (maximum == 1 ? " try" : " tries") << " left" << (remaining == 0 ? ", locked" : "")
              << (isDefault ? ", default PIN" : "") << '\n';
}

// ---- app ----

DWORD ParseCreateRights(const std::string& text) {
    if (text == "admin") return SECURE_ADM_ACCOUNT;
    if (text == "user") return SECURE_USER_ACCOUNT;
    throw UsageError("app create: --file-rights must be admin or user, not \"" + text + "\"");
}

int RunAppCreate(Session& session, const Arguments& arguments) {
    ParsedArguments parsed =
        ParseOptions("app create", arguments, {"admin-pin", "user-pin", "admin-retries", "user-retries", "file-rights"});
    ExpectArgumentCount("app create", parsed.positional, 1);
    std::string name = parsed.positional[0];
    ExpectLength("app create", "the application name", name, 1, kLargestName);
    std::string defaultRetries = std::to_string(kDefaultRetries);
    ULONG adminRetries = ParseUnsigned("app create", "--admin-retries", parsed.Value("admin-retries", defaultRetries),
                                       1, kLargestRetries);
    ULONG userRetries = ParseUnsigned("app create", "--user-retries", parsed.Value("user-retries", defaultRetries), 1,
                                      kLargestRetries);
    DWORD rights = ParseCreateRights(parsed.Value("file-rights", "user"));
    Secret adminPin = SecretOption("app create", parsed, "admin-pin", "Administrator PIN of " + name, true);
    ExpectLength("app create", "the administrator PIN", adminPin.text(), 1, kLargestPin, true);
    Secret userPin = SecretOption("app create", parsed, "user-pin", "User PIN of " + name, true);
    ExpectLength("app create", "the user PIN", userPin.text(), 1, kLargestPin, true);
    ConnectedDevice device(ChooseDevice(session));
    HAPPLICATION application = nullptr;
    ULONG code = SKF(SKF_CreateApplication)(device.handle(), name.data(), adminPin.data(), adminRetries,
                                            userPin.data(), userRetries, rights, &application);
    CheckNeedsDevAuth("SKF_CreateApplication", code);
    SKF(SKF_CloseApplication)(application);
    Say() << "application " << name << " created\n";
    return kExitOk;
}

int RunAppList(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("app list", arguments, {}, {"json"});
    ExpectArgumentCount("app list", parsed.positional, 0);
    ConnectedDevice device(ChooseDevice(session));
    PrintNames(SplitNameList(FetchSized<char>(SKF(SKF_EnumApplication), device.handle())), "applications",
               parsed.Has("json"));
    return kExitOk;
}

int RunAppOpen(Session& session, const Arguments& arguments) {
    Arguments positional = ParseOptions("app open", arguments, {}).positional;
    ExpectArgumentCount("app open", positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, positional[0]);
    std::cout << "Application:       " << application.name() << '\n';
    PrintPinInfo(application.handle(), ADMIN_TYPE);
    PrintPinInfo(application.handle(), USER_TYPE);
    return kExitOk;
}

int RunAppDelete(Session& session, const Arguments& arguments) {
    Arguments positional = ParseOptions("app delete", arguments, {}).positional;
    ExpectArgumentCount("app delete", positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    std::string name = positional[0];
    ULONG code = SKF(SKF_DeleteApplication)(device.handle(), name.data());
    if (code == SAR_INVALIDPARAMERR)
        throw ToolError(kExitSkfFailed, "SKF_DeleteApplication failed: " + DescribeSar(code) +
                                            "; the application in the key's first slot cannot be deleted");
    CheckNeedsDevAuth("SKF_DeleteApplication", code);
    Say() << "application " << name << " deleted\n";
    return kExitOk;
}

// ---- pin ----

int RunPinInfo(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pin info", arguments, {"app"}, {"json"});
    ExpectArgumentRange("pin info", parsed.positional, 0, 1);
    std::string name = RequiredApplication("pin info", parsed);
    std::optional<ULONG> type;
    if (!parsed.positional.empty()) type = ParsePinType("pin info", parsed.positional[0]);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    if (parsed.Has("json")) {
        nlohmann::json pins;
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

int RunPinVerify(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pin verify", arguments, {"app", "pin"});
    ExpectArgumentCount("pin verify", parsed.positional, 1);
    std::string name = RequiredApplication("pin verify", parsed);
    ULONG type = ParsePinType("pin verify", parsed.positional[0]);
    Secret pin = SecretOption("pin verify", parsed, "pin", std::string(PinTypeName(type)) + " PIN");
    ExpectLength("pin verify", "the PIN", pin.text(), 1, kLargestPin, true);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    ULONG retry = 0;
    ULONG code = SKF(SKF_VerifyPIN)(application.handle(), type, pin.data(), &retry);
    CheckPinResult("SKF_VerifyPIN", code, retry);
    Say() << PinTypeName(type) << " PIN verified\n";
    return kExitOk;
}

int RunPinChange(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pin change", arguments, {"app", "old-pin", "new-pin"});
    ExpectArgumentCount("pin change", parsed.positional, 1);
    std::string name = RequiredApplication("pin change", parsed);
    ULONG type = ParsePinType("pin change", parsed.positional[0]);
    std::string typeName = PinTypeName(type);
    Secret oldPin = SecretOption("pin change", parsed, "old-pin", "Current " + typeName + " PIN");
    ExpectLength("pin change", "the current PIN", oldPin.text(), 1, kLargestPin, true);
    Secret newPin = SecretOption("pin change", parsed, "new-pin", "New " + typeName + " PIN", true);
    ExpectLength("pin change", "the new PIN", newPin.text(), 1, kLargestPin, true);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    ULONG retry = 0;
    ULONG code = SKF(SKF_ChangePIN)(application.handle(), type, oldPin.data(), newPin.data(), &retry);
    CheckPinResult("SKF_ChangePIN", code, retry);
    Say() << typeName << " PIN changed\n";
    return kExitOk;
}

int RunPinUnblock(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pin unblock", arguments, {"app", "admin-pin", "new-user-pin"});
    ExpectArgumentCount("pin unblock", parsed.positional, 0);
    std::string name = RequiredApplication("pin unblock", parsed);
    Secret adminPin = SecretOption("pin unblock", parsed, "admin-pin", "Administrator PIN");
    ExpectLength("pin unblock", "the administrator PIN", adminPin.text(), 1, kLargestPin, true);
    Secret userPin = SecretOption("pin unblock", parsed, "new-user-pin", "New user PIN", true);
    ExpectLength("pin unblock", "the new user PIN", userPin.text(), 1, kLargestPin, true);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, name);
    ULONG retry = 0;
    ULONG code = SKF(SKF_UnblockPIN)(application.handle(), adminPin.data(), userPin.data(), &retry);
    CheckPinResult("SKF_UnblockPIN", code, retry);
    Say() << "user PIN unblocked\n";
    return kExitOk;
}

int RunPinClear(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pin clear", arguments, {"app"});
    ExpectArgumentCount("pin clear", parsed.positional, 0);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, RequiredApplication("pin clear", parsed));
    Must(SKF(SKF_ClearSecureState), application.handle());
    Say() << "secure state cleared\n";
    return kExitOk;
}

// ---- personalization ----

int RunPersonalize(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("personalize", arguments, {"block", "word", "byte"});
    ExpectArgumentCount("personalize", parsed.positional, 6);
    ULONG word = ParseUnsigned("personalize", "--word", parsed.Value("word", "0"), 0, 0xFFFFFFFF);
    BYTE byte = static_cast<BYTE>(ParseUnsigned("personalize", "--byte", parsed.Value("byte", "0"), 0, 255));
    Secret blockText = SecretOption("personalize", parsed, "block", "Personalization block (32 hexadecimal digits)");
    std::vector<uint8_t> block = ParseHex(blockText.text());
    if (block.size() != kPersonalizationBlockSize)
        throw UsageError("personalize: the block must be 16 bytes (32 hexadecimal digits)");
    Arguments texts = parsed.positional;
    ConnectedDevice device(ChooseDevice(session));
    ULONG code = SKF(TolvexSKF_PersonalizeDevice)(device.handle(), block.data(), texts[0].data(), texts[1].data(),
                                                  texts[2].data(), texts[3].data(), texts[4].data(),
                                                  texts[5].data(), word, byte);
    OPENSSL_cleanse(block.data(), block.size());
    CheckNeedsDevAuth("TolvexSKF_PersonalizeDevice", code);
    Say() << "device personalized\n";
    return kExitOk;
}

int RunPersonalization(Session& session, const Arguments& arguments) {
    ExpectArgumentCount("personalization", arguments, 0);
    ConnectedDevice device(ChooseDevice(session));
    PERSONALIZATIONSTATUS status{};
    Must(SKF(TolvexSKF_GetPersonalizationStatus), device.handle(), &status);
    std::cout << "Personalized: " << (status.Personalized ? "yes" : "no") << '\n'
              << "Word:         " << status.Word << '\n'
              << "Byte:         " << static_cast<unsigned>(status.Byte) << '\n'
              << "Data:\n";
    HexDump(std::cout, status.Data, sizeof status.Data);
    return kExitOk;
}

}  // namespace

OpenedApplication::OpenedApplication(const ConnectedDevice& device, const std::string& name) : name_(name) {
    Must(SKF(SKF_OpenApplication), device.handle(), name_.data(), &handle_);
}

OpenedApplication::~OpenedApplication() {
    auto close = SKF(SKF_CloseApplication);
    if (handle_ && close.available()) close(handle_);
}

const CommandGroup& AccessCommands() {
    static const CommandGroup group{
        "Access",
        {
            {"app", "list|create|open|delete ...",
             "List, create, open or delete applications.\n"
             "  app list [--json]        the applications on the key (SKF_EnumApplication)\n"
             "  app create NAME [--admin-pin PIN] [--user-pin PIN] [--admin-retries N]\n"
             "                  [--user-retries N] [--file-rights admin|user]\n"
             "                           a new application (SKF_CreateApplication): NAME 1 to\n"
             "                           31 characters, PINs 1 to 15, retries 1 to 6\n"
             "                           (default 6), file rights default user. PINs missing\n"
             "                           from the options are asked for without echo. The\n"
             "                           key wants device authentication first (devauth).\n"
             "  app open NAME            opens it and shows its PINs' state (SKF_OpenApplication)\n"
             "  app delete NAME          deletes it (SKF_DeleteApplication); the application in\n"
             "                           the key's first slot cannot be deleted",
             nullptr,
             {{"list", RunAppList}, {"create", RunAppCreate}, {"open", RunAppOpen}, {"delete", RunAppDelete}}},
            {"pin", "info|verify|change|unblock|clear --app APP ...",
             "Work with the PINs of an application.\n"
             "  pin info --app APP [admin|user] [--json]\n"
             "                                     tries left and whether the PIN is the default\n"
             "  pin verify --app APP admin|user [--pin PIN]\n"
             "                                     logs the PIN in (SKF_VerifyPIN); the key keeps\n"
             "                                     the login for later commands\n"
             "  pin change --app APP admin|user [--old-pin PIN] [--new-pin PIN]   (SKF_ChangePIN)\n"
             "  pin unblock --app APP [--admin-pin PIN] [--new-user-pin PIN]\n"
             "                                     sets a new user PIN with the administrator\n"
             "                                     PIN (SKF_UnblockPIN)\n"
             "  pin clear --app APP                forgets the logins (SKF_ClearSecureState)\n"
             "PINs have 1 to 15 characters. PINs missing from the options are asked for\n"
             "without echo, or read one per line from standard input when it is no\n"
             "terminal. PINs are never printed. A wrong PIN costs a try; the message says\n"
             "how many are left, read after the key answered.",
             nullptr,
             {{"info", RunPinInfo},
              {"verify", RunPinVerify},
              {"change", RunPinChange},
              {"unblock", RunPinUnblock},
              {"clear", RunPinClear}}},
            {"personalize", "TEXT1..TEXT6 [OPTIONS]",
             "Personalize the key.\n"
             "  personalize TEXT1 TEXT2 TEXT3 TEXT4 TEXT5 TEXT6 [--block HEX] [--word N] [--byte N]\n"
             "Sends the six texts (1 to 31, 31, 15, 31, 15 and 15 characters), the 16-byte\n"
             "block, the word and the byte to the key (TolvexSKF_PersonalizeDevice). The\n"
             "block comes from --block or is asked for without echo; word and byte default\n"
             "to 0. The key wants device authentication first.",
             RunPersonalize},
            {"personalization", "",
             "Show the key's personalization status.\n"
             "Prints whether the key is personalized, the word, the byte and the 80 data\n"
             "bytes of its status record (TolvexSKF_GetPersonalizationStatus).",
             RunPersonalization},
        },
    };
    return group;
}

}  // namespace skftool
