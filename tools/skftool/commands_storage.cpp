// Container commands: container ls|create|delete|type, cert import|export, gen sm2.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

constexpr ULONG kLargestCertificate = 2048;  // what a key slot holds
constexpr ULONG kLargestContainerIndex = 2;
constexpr size_t kSm2PublicKeySize = 64;
constexpr size_t kCoordinateSize = 32;
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";

// How the commands that change a container get the user's login.
#define PIN_HELP                                                                         \
    "Changing a container needs the user logged in: --pin PIN logs in first;\n"         \
    "without it the key's own login (skftool pin verify) is used, and the PIN is asked\n" \
    "for without echo (a line of standard input when it is no terminal) only when\n"     \
    "the key wants one."

// ---- options shared by the container commands ----

// A flag without a value, taken out of the arguments before the valued options are parsed.
bool TakeFlag(Arguments& arguments, const std::string& flag) {
    auto end = std::remove(arguments.begin(), arguments.end(), flag);
    bool found = end != arguments.end();
    arguments.erase(end, arguments.end());
    return found;
}

// --sign (the default) or --enc: the certificate or key pair a command works on.
bool TakeSignFlag(const char* command, Arguments& arguments) {
    bool sign = TakeFlag(arguments, "--sign");
    bool encrypt = TakeFlag(arguments, "--enc");
    if (sign && encrypt) throw UsageError(std::string(command) + ": --sign or --enc, not both");
    return !encrypt;
}

std::string ApplicationOption(const char* command, const ParsedArguments& parsed) {
    if (!parsed.Has("app"))
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    return parsed.Value("app");
}

// ---- the user PIN ----

void VerifyUserPin(HAPPLICATION application, Secret pin) {
    ULONG retry = 0;
    CheckPinResult("SKF_VerifyPIN", SKF(SKF_VerifyPIN)(application, ULONG{USER_TYPE}, pin.data(), &retry), retry);
}

// Runs an operation the key allows only to a logged-in user. With --pin the PIN is
// verified first; without, the key may still hold a login (skftool pin verify), so
// the PIN is asked for only when the key refuses.
void AsUser(const char* command, const ParsedArguments& parsed, HAPPLICATION application, const char* function,
            const std::function<ULONG()>& operation) {
    if (parsed.Has("pin")) VerifyUserPin(application, Secret(parsed.Value("pin")));
    ULONG code = operation();
    if (code == SAR_USER_NOT_LOGGED_IN && !parsed.Has("pin")) {
        VerifyUserPin(application, AskSecret(command, "User PIN"));
        code = operation();
    }
    Check(function, code);
}

// A container handle from SKF_OpenContainer, closed unless it was deleted.
class OpenedContainer {
public:
    OpenedContainer(HAPPLICATION application, const std::string& name) : name_(name) {
        Must(SKF(SKF_OpenContainer), application, name_.data(), &handle_);
    }
    ~OpenedContainer() {
        auto close = SKF(SKF_CloseContainer);
        if (handle_ && close.available()) close(handle_);
    }
    OpenedContainer(const OpenedContainer&) = delete;
    OpenedContainer& operator=(const OpenedContainer&) = delete;

    HCONTAINER handle() const { return handle_; }
    // A successful SKF_DeleteContainer freed the handle.
    void Forget() { handle_ = nullptr; }

private:
    std::string name_;
    HCONTAINER handle_ = nullptr;
};

// ---- container ----

int RunContainerList(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("container ls", arguments, {"app"});
    ExpectArgumentCount("container ls", parsed.positional, 0);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("container ls", parsed));
    for (const std::string& name : SplitNameList(FetchSized<char>(SKF(SKF_EnumContainer), application.handle())))
        std::cout << name << '\n';
    return kExitOk;
}

int RunContainerCreate(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("container create", arguments, {"app"});
    ExpectArgumentCount("container create", parsed.positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("container create", parsed));
    std::string name = parsed.positional[0];
    HCONTAINER container = nullptr;
    Must(SKF(SKF_CreateContainer), application.handle(), name.data(), &container);
    SKF(SKF_CloseContainer)(container);
    std::cout << name << " is free; it exists on the key once a key pair is generated in it\n";
    return kExitOk;
}

int RunContainerDelete(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("container delete", arguments, {"app", "pin"});
    ExpectArgumentCount("container delete", parsed.positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("container delete", parsed));
    OpenedContainer container(application.handle(), parsed.positional[0]);
    AsUser("container delete", parsed, application.handle(), "SKF_DeleteContainer",
           [&] { return SKF(SKF_DeleteContainer)(container.handle()); });
    container.Forget();
    std::cout << "container " << parsed.positional[0] << " deleted\n";
    return kExitOk;
}

const char* ContainerTypeName(ULONG type) {
    switch (type) {
        case 1: return "RSA";
        case 2: return "ECC";
        default: return "unknown";
    }
}

int RunContainerType(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("container type", arguments, {"app"});
    ExpectArgumentCount("container type", parsed.positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("container type", parsed));
    OpenedContainer container(application.handle(), parsed.positional[0]);
    ULONG type = 0;
    Must(SKF(SKF_GetContainerType), container.handle(), &type);
    std::cout << type << " (" << ContainerTypeName(type) << ")\n";
    return kExitOk;
}

int RunContainer(Session& session, const Arguments& arguments) {
    return RunSubcommand("container",
                         {{"ls", RunContainerList},
                          {"create", RunContainerCreate},
                          {"delete", RunContainerDelete},
                          {"type", RunContainerType}},
                         session, arguments);
}

// ---- cert ----

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("cert import: cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Only what the key would hand back again: a DER structure or a PEM certificate
// block. Anything else would import but could never be exported.
void CheckCertificateFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    size_t beginLength = std::strlen(kPemBegin);
    bool der = !bytes.empty() && bytes[0] == 0x30;
    bool pem = bytes.size() >= beginLength && std::memcmp(bytes.data(), kPemBegin, beginLength) == 0;
    if (!der && !pem) throw UsageError("cert import: " + path + " is neither a DER nor a PEM certificate");
    if (bytes.size() > kLargestCertificate)
        throw UsageError("cert import: " + path + " has " + std::to_string(bytes.size()) +
                         " bytes; a key holds at most " + std::to_string(kLargestCertificate));
}

int RunCertImport(Session& session, const Arguments& arguments) {
    Arguments rest = arguments;
    BOOL sign = TakeSignFlag("cert import", rest);
    ParsedArguments parsed = ParseOptions("cert import", rest, {"app", "pin"});
    ExpectArgumentCount("cert import", parsed.positional, 2);
    const std::string& path = parsed.positional[1];
    std::vector<uint8_t> certificate = ReadFileBytes(path);
    CheckCertificateFile(path, certificate);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("cert import", parsed));
    OpenedContainer container(application.handle(), parsed.positional[0]);
    AsUser("cert import", parsed, application.handle(), "SKF_ImportCertificate", [&] {
        return SKF(SKF_ImportCertificate)(container.handle(), sign, certificate.data(),
                                          static_cast<ULONG>(certificate.size()));
    });
    std::cout << (sign ? "signature" : "encryption") << " certificate of " << parsed.positional[0] << " imported ("
              << certificate.size() << " bytes)\n";
    return kExitOk;
}

// The library reads the whole certificate from the key even to report its size, so
// one call with room for the largest certificate a key holds replaces the size query.
std::vector<BYTE> ExportCertificate(HCONTAINER container, BOOL sign) {
    std::vector<BYTE> certificate(kLargestCertificate);
    ULONG size = kLargestCertificate;
    Must(SKF(SKF_ExportCertificate), container, sign, certificate.data(), &size);
    certificate.resize(size);
    return certificate;
}

void WriteOutput(const std::string& path, const std::string& bytes) {
    if (path.empty() || path == "-") {
        std::cout << bytes << std::flush;
        return;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!(file << bytes)) throw ToolError(kExitSkfFailed, "cannot write " + path);
}

int RunCertExport(Session& session, const Arguments& arguments) {
    Arguments rest = arguments;
    BOOL sign = TakeSignFlag("cert export", rest);
    bool pem = TakeFlag(rest, "--pem");
    ParsedArguments parsed = ParseOptions("cert export", rest, {"app", "out"});
    ExpectArgumentCount("cert export", parsed.positional, 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("cert export", parsed));
    OpenedContainer container(application.handle(), parsed.positional[0]);
    std::vector<BYTE> certificate = ExportCertificate(container.handle(), sign);
    std::ostringstream text;
    bool der = !certificate.empty() && certificate[0] == 0x30;
    if (pem && der)
        WritePem(text, "CERTIFICATE", certificate.data(), certificate.size());
    else
        text.write(reinterpret_cast<const char*>(certificate.data()), static_cast<std::streamsize>(certificate.size()));
    WriteOutput(parsed.Value("out"), text.str());
    return kExitOk;
}

int RunCert(Session& session, const Arguments& arguments) {
    return RunSubcommand("cert", {{"import", RunCertImport}, {"export", RunCertExport}}, session, arguments);
}

// ---- gen ----

void PrintPublicKey(const uint8_t* x, const uint8_t* y) {
    std::cout << "x: " << ToHex(x, kCoordinateSize) << '\n' << "y: " << ToHex(y, kCoordinateSize) << '\n';
}

// The signature pair, through the provisioning call that addresses the slot by number.
void GenerateSignaturePair(const ParsedArguments& parsed, HAPPLICATION application, BYTE index) {
    BYTE publicKey[kSm2PublicKeySize] = {};
    AsUser("gen sm2", parsed, application, "TolvexSKF_GenerateSm2Container",
           [&] { return SKF(TolvexSKF_GenerateSm2Container)(application, index, publicKey); });
    PrintPublicKey(publicKey, publicKey + kCoordinateSize);
}

// The encryption pair of a container that holds its signature pair.
void GenerateEncryptionPair(const ParsedArguments& parsed, HAPPLICATION application, BYTE index) {
    OpenedContainer container(application, "Container" + std::to_string(index));
    ECCPUBLICKEYBLOB blob{};
    AsUser("gen sm2", parsed, application, "TolvexSKF_GenerateSm2EncryptionKeyPair",
           [&] { return SKF(TolvexSKF_GenerateSm2EncryptionKeyPair)(container.handle(), &blob); });
    constexpr size_t kPadding = sizeof blob.XCoordinate - kCoordinateSize;
    PrintPublicKey(blob.XCoordinate + kPadding, blob.YCoordinate + kPadding);
}

int RunGenSm2(Session& session, const Arguments& arguments) {
    Arguments rest = arguments;
    bool sign = TakeSignFlag("gen sm2", rest);
    ParsedArguments parsed = ParseOptions("gen sm2", rest, {"app", "pin", "container"});
    ExpectArgumentCount("gen sm2", parsed.positional, 0);
    if (!parsed.Has("container")) throw UsageError("gen sm2: --container N is required");
    BYTE index = static_cast<BYTE>(
        ParseUnsigned("gen sm2", "the container index", parsed.Value("container"), kLargestContainerIndex));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, ApplicationOption("gen sm2", parsed));
    if (sign)
        GenerateSignaturePair(parsed, application.handle(), index);
    else
        GenerateEncryptionPair(parsed, application.handle(), index);
    return kExitOk;
}

int RunGen(Session& session, const Arguments& arguments) {
    return RunSubcommand("gen", {{"sm2", RunGenSm2}}, session, arguments);
}

}  // namespace

const CommandGroup& StorageCommands() {
    static const CommandGroup group{
        "Container",
        {
            {"container", "ls|create|delete|type",
             "List, create and delete containers, and show their type.\n"
             "  container ls --app APP            the containers that hold a key (SKF_EnumContainer)\n"
             "  container create NAME --app APP   checks that NAME is free (SKF_CreateContainer);\n"
             "                                    the container exists on the key once a key\n"
             "                                    pair is generated in it (gen sm2)\n"
             "  container delete NAME --app APP [--pin PIN]\n"
             "                                    deletes its keys and certificates\n"
             "                                    (SKF_DeleteContainer)\n"
             "  container type NAME --app APP     1 (RSA) or 2 (ECC), from its certificate\n"
             "                                    (SKF_GetContainerType)\n"
             "Containers are the key slots Container0, Container1 and Container2 of the\n"
             "application APP.\n" PIN_HELP,
             RunContainer},
            {"cert", "import|export ...",
             "Import or export a container's certificate.\n"
             "  cert import NAME FILE --app APP [--sign|--enc] [--pin PIN]\n"
             "                    stores the DER or PEM certificate in FILE (at most 2048\n"
             "                    bytes) in container NAME (SKF_ImportCertificate)\n"
             "  cert export NAME --app APP [--sign|--enc] [--out FILE] [--pem]\n"
             "                    writes the stored certificate, as it was stored, to\n"
             "                    standard output or FILE; --pem writes a DER certificate\n"
             "                    as PEM (SKF_ExportCertificate)\n"
             "--sign (the default) is the signature certificate, --enc the encryption one.\n"
             PIN_HELP,
             RunCert},
            {"gen", "sm2 --container N ...",
             "Have the key generate an SM2 key pair for a container.\n"
             "  gen sm2 --container N --app APP [--enc] [--pin PIN]\n"
             "Generates the signature key pair of container N (0 to 2) of the application\n"
             "APP and prints its public key, x and y in hexadecimal\n"
             "(TolvexSKF_GenerateSm2Container); the container then exists. With --enc it\n"
             "generates the second, encryption key pair of a container that holds its\n"
             "signature pair (TolvexSKF_GenerateSm2EncryptionKeyPair).\n" PIN_HELP,
             RunGen},
        },
    };
    return group;
}

}  // namespace skftool
