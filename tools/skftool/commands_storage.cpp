// Container commands: container ls|create|delete|type, cert import|export, gen sm2.
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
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

// ---- options shared by the container commands ----

struct StorageOptions {
    std::string application;             // --app NAME
    std::optional<bool> sign;            // --sign / --enc
    std::string outputFile;              // --out FILE
    bool pem = false;                    // --pem
    std::optional<ULONG> containerIndex; // --container N
    Arguments positional;
};

// "--name VALUE" or "--name=VALUE" at arguments[i]; i moves past the value.
bool TakeOption(const char* command, const Arguments& arguments, size_t& i, const char* name, std::string& value) {
    const std::string& argument = arguments[i];
    size_t length = std::strlen(name);
    if (argument.compare(0, length, name) != 0) return false;
    if (argument.size() == length) {
        if (i + 1 == arguments.size()) throw UsageError(std::string(command) + ": " + name + " needs a value");
        value = arguments[++i];
    } else if (argument[length] == '=') {
        value = argument.substr(length + 1);
    } else {
        return false;
    }
    if (value.empty()) throw UsageError(std::string(command) + ": " + name + " needs a value");
    return true;
}

StorageOptions ParseStorageOptions(const char* command, const Arguments& arguments) {
    StorageOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        if (TakeOption(command, arguments, i, "--app", options.application)) {
        } else if (TakeOption(command, arguments, i, "--out", options.outputFile)) {
        } else if (TakeOption(command, arguments, i, "--container", value)) {
            options.containerIndex = ParseUnsigned(command, "the container index", value, kLargestContainerIndex);
        } else if (argument == "--sign" || argument == "--enc") {
            bool sign = argument == "--sign";
            if (options.sign && *options.sign != sign) throw UsageError(std::string(command) + ": --sign or --enc, not both");
            options.sign = sign;
        } else if (argument == "--pem") {
            options.pem = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            throw UsageError(std::string(command) + ": unknown option " + argument);
        } else {
            options.positional.push_back(argument);
        }
    }
    if (options.application.empty())
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    return options;
}

// The subcommand (first positional argument) and what follows it.
std::string TakeSubcommand(const char* command, StorageOptions& options) {
    if (options.positional.empty()) throw UsageError(std::string(command) + ": which one? (see skftool " + command + " --help)");
    std::string subcommand = options.positional.front();
    options.positional.erase(options.positional.begin());
    return subcommand;
}

void ExpectSubcommandArguments(const std::string& command, const StorageOptions& options, size_t count) {
    ExpectArgumentCount(command.c_str(), options.positional, count);
}

// ---- the application and the user PIN ----

// An application handle from SKF_OpenApplication, closed when it goes out of scope.
class OpenedApplication {
public:
    OpenedApplication(DEVHANDLE device, const std::string& name) : name_(name) {
        Must(SKF(SKF_OpenApplication), device, name_.data(), &handle_);
    }
    ~OpenedApplication() {
        auto close = SKF(SKF_CloseApplication);
        if (handle_ && close.available()) close(handle_);
    }
    OpenedApplication(const OpenedApplication&) = delete;
    OpenedApplication& operator=(const OpenedApplication&) = delete;

    HAPPLICATION handle() const { return handle_; }

private:
    std::string name_;
    HAPPLICATION handle_ = nullptr;
};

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

// The PIN never comes from the command line, where every local user could read
// it: from the terminal without echo, or else the first line of standard input.
std::string ReadUserPin() {
    std::string pin;
    if (isatty(STDIN_FILENO)) {
        std::cerr << "User PIN: " << std::flush;
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        std::getline(std::cin, pin);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    } else {
        std::getline(std::cin, pin);
    }
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    if (pin.empty()) throw UsageError("no user PIN given (type it at the prompt or pipe it to standard input)");
    return pin;
}

// Logs the user in to the application; what the key says about a wrong PIN ends the command.
void LogInUser(HAPPLICATION application) {
    std::string pin = ReadUserPin();
    ULONG retries = 0;
    ULONG code = SKF(SKF_VerifyPIN)(application, ULONG{USER_TYPE}, pin.data(), &retries);
    std::fill(pin.begin(), pin.end(), '\0');
    if (code == SAR_PIN_INCORRECT)
        throw ToolError(kExitSkfFailed, "SKF_VerifyPIN failed: " + DescribeSar(code) + " (" + std::to_string(retries) +
                                            " tries left)");
    Check("SKF_VerifyPIN", code);
}

// ---- container ----

void ContainerList(HAPPLICATION application) {
    for (const std::string& name : SplitNameList(FetchSized<char>(SKF(SKF_EnumContainer), application)))
        std::cout << name << '\n';
}

void ContainerCreate(HAPPLICATION application, std::string name) {
    HCONTAINER container = nullptr;
    Must(SKF(SKF_CreateContainer), application, name.data(), &container);
    SKF(SKF_CloseContainer)(container);
    std::cout << name << " is free; it exists on the key once a key pair is generated in it\n";
}

void ContainerDelete(HAPPLICATION application, const std::string& name) {
    OpenedContainer container(application, name);
    LogInUser(application);
    Must(SKF(SKF_DeleteContainer), container.handle());
    container.Forget();
}

const char* ContainerTypeName(ULONG type) {
    switch (type) {
        case 1: return "RSA";
        case 2: return "ECC";
        default: return "unknown";
    }
}

void ContainerType(HAPPLICATION application, const std::string& name) {
    OpenedContainer container(application, name);
    ULONG type = 0;
    Must(SKF(SKF_GetContainerType), container.handle(), &type);
    std::cout << type << " (" << ContainerTypeName(type) << ")\n";
}

int RunContainer(Session& session, const Arguments& arguments) {
    StorageOptions options = ParseStorageOptions("container", arguments);
    std::string subcommand = TakeSubcommand("container", options);
    if (subcommand != "ls" && subcommand != "create" && subcommand != "delete" && subcommand != "type")
        throw UsageError("container: unknown subcommand " + subcommand + " (ls, create, delete or type)");
    ExpectSubcommandArguments("container " + subcommand, options, subcommand == "ls" ? 0 : 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device.handle(), options.application);
    if (subcommand == "ls") ContainerList(application.handle());
    if (subcommand == "create") ContainerCreate(application.handle(), options.positional[0]);
    if (subcommand == "delete") ContainerDelete(application.handle(), options.positional[0]);
    if (subcommand == "type") ContainerType(application.handle(), options.positional[0]);
    return kExitOk;
}

// ---- cert ----

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What the key would hand back: one DER structure or one PEM certificate block.
// Anything else would import but could never be exported, so it is refused here.
void CheckCertificateFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    bool der = !bytes.empty() && bytes[0] == 0x30;
    bool pem = bytes.size() >= std::strlen(kPemBegin) && std::memcmp(bytes.data(), kPemBegin, std::strlen(kPemBegin)) == 0;
    if (!der && !pem) throw UsageError("cert import: " + path + " is neither a DER nor a PEM certificate");
    if (bytes.size() > kLargestCertificate)
        throw UsageError("cert import: " + path + " has " + std::to_string(bytes.size()) + " bytes; a key holds at most " +
                         std::to_string(kLargestCertificate));
}

void CertImport(HAPPLICATION application, const StorageOptions& options) {
    const std::string& path = options.positional[1];
    std::vector<uint8_t> certificate = ReadFileBytes(path);
    CheckCertificateFile(path, certificate);
    OpenedContainer container(application, options.positional[0]);
    LogInUser(application);
    Must(SKF(SKF_ImportCertificate), container.handle(), BOOL{options.sign.value_or(true)}, certificate.data(),
         static_cast<ULONG>(certificate.size()));
}

void WriteOutput(const StorageOptions& options, const std::string& bytes) {
    if (options.outputFile.empty()) {
        std::cout << bytes << std::flush;
        return;
    }
    std::ofstream file(options.outputFile, std::ios::binary | std::ios::trunc);
    if (!(file << bytes)) throw ToolError(kExitSkfFailed, "cannot write " + options.outputFile);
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

void CertExport(HAPPLICATION application, const StorageOptions& options) {
    OpenedContainer container(application, options.positional[0]);
    std::vector<BYTE> certificate = ExportCertificate(container.handle(), BOOL{options.sign.value_or(true)});
    std::ostringstream text;
    bool der = !certificate.empty() && certificate[0] == 0x30;
    if (options.pem && der)
        WritePem(text, "CERTIFICATE", certificate.data(), certificate.size());
    else
        text.write(reinterpret_cast<const char*>(certificate.data()), static_cast<std::streamsize>(certificate.size()));
    WriteOutput(options, text.str());
}

int RunCert(Session& session, const Arguments& arguments) {
    StorageOptions options = ParseStorageOptions("cert", arguments);
    std::string subcommand = TakeSubcommand("cert", options);
    if (subcommand != "import" && subcommand != "export")
        throw UsageError("cert: unknown subcommand " + subcommand + " (import or export)");
    ExpectSubcommandArguments("cert " + subcommand, options, subcommand == "import" ? 2 : 1);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device.handle(), options.application);
    if (subcommand == "import") CertImport(application.handle(), options);
    if (subcommand == "export") CertExport(application.handle(), options);
    return kExitOk;
}

// ---- gen ----

void PrintPublicKey(const uint8_t* x, const uint8_t* y) {
    std::cout << "x: " << ToHex(x, kCoordinateSize) << '\n' << "y: " << ToHex(y, kCoordinateSize) << '\n';
}

// The signature pair, through the provisioning call that addresses the slot by number.
void GenerateSignaturePair(HAPPLICATION application, BYTE index) {
    BYTE publicKey[kSm2PublicKeySize] = {};
    Must(SKF(TolvexSKF_GenerateSm2Container), application, index, publicKey);
    PrintPublicKey(publicKey, publicKey + kCoordinateSize);
}

// The encryption pair of a container that holds its signature pair.
void GenerateEncryptionPair(HAPPLICATION application, BYTE index) {
    OpenedContainer container(application, "Container" + std::to_string(index));
    ECCPUBLICKEYBLOB blob{};
    Must(SKF(TolvexSKF_GenerateSm2EncryptionKeyPair), container.handle(), &blob);
    constexpr size_t kPadding = sizeof blob.XCoordinate - kCoordinateSize;
    PrintPublicKey(blob.XCoordinate + kPadding, blob.YCoordinate + kPadding);
}

int RunGen(Session& session, const Arguments& arguments) {
    StorageOptions options = ParseStorageOptions("gen", arguments);
    std::string algorithm = TakeSubcommand("gen", options);
    if (algorithm != "sm2") throw UsageError("gen: unknown key type " + algorithm + " (sm2)");
    ExpectSubcommandArguments("gen sm2", options, 0);
    if (!options.containerIndex) throw UsageError("gen sm2: --container N is required");
    BYTE index = static_cast<BYTE>(*options.containerIndex);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device.handle(), options.application);
    LogInUser(application.handle());
    if (options.sign.value_or(true))
        GenerateSignaturePair(application.handle(), index);
    else
        GenerateEncryptionPair(application.handle(), index);
    return kExitOk;
}

}  // namespace

const CommandGroup& StorageCommands() {
    static const CommandGroup group{
        "Container",
        {
            {"container", "ls|create|delete|type [NAME]",
             "List, create, delete containers and show their type.\n"
             "Options: --app APP (required): the application to work in.\n"
             "Containers are the key slots Container0, Container1 and Container2.\n"
             "  ls           the containers that hold a key (SKF_EnumContainer)\n"
             "  create NAME  check that NAME is free (SKF_CreateContainer); the container\n"
             "               exists on the key once a key pair is generated in it\n"
             "  delete NAME  delete the container's keys and certificates\n"
             "               (SKF_DeleteContainer; asks for the user PIN)\n"
             "  type NAME    1 (RSA) or 2 (ECC), from its certificate (SKF_GetContainerType)\n"
             "The user PIN is read from the terminal without echo, or else from the first\n"
             "line of standard input; it is never taken from the command line.",
             RunContainer},
            {"cert", "import|export NAME [FILE] ...",
             "Import or export a container's certificate.\n"
             "Options: --app APP (required), --sign | --enc, --out FILE, --pem.\n"
             "  import NAME FILE  store the DER or PEM certificate in FILE (at most 2048\n"
             "                    bytes) in container NAME (SKF_ImportCertificate; asks for\n"
             "                    the user PIN)\n"
             "  export NAME       write the stored certificate to standard output or to\n"
             "                    --out FILE, as it was stored; --pem writes a DER\n"
             "                    certificate as PEM (SKF_ExportCertificate)\n"
             "--sign (the default) chooses the signature certificate, --enc the encryption\n"
             "certificate.",
             RunCert},
            {"gen", "sm2 --container N ...",
             "Have the key generate an SM2 key pair for a container.\n"
             "Options: --container N and --app APP (required), --enc.\n"
             "Generates the signature key pair of container N (0 to 2) of the application\n"
             "APP and prints its public key x and y in hexadecimal\n"
             "(TolvexSKF_GenerateSm2Container). With --enc it generates the second,\n"
             "encryption key pair of a container that holds its signature pair\n"
             "(TolvexSKF_GenerateSm2EncryptionKeyPair). Asks for the user PIN.",
             RunGen},
        },
    };
    return group;
}

}  // namespace skftool
