// Key generation: `sm2 gen` and `rsa gen`. A container that already holds a key
// or a certificate is replaced only with --force, and everything the command
// needs (its output file above all: the key hands out an RSA public key only
// when it generates the pair) is checked before the first change on the key.
#include <iostream>
#include <string>

#include "api.h"
#include "commands.h"
#include "output.h"
#include "rsa_formats.h"
#include "rsa_public_file.h"
#include "sm2_formats.h"

namespace skftool {

namespace {

constexpr ULONG kLargestCertificate = 2048;

struct GenOptions {
    const ParsedArguments& parsed;
    std::string application;
    ULONG index = 0;
    bool force = false;

    explicit GenOptions(const ParsedArguments& arguments)
        : parsed(arguments),
          application(arguments.Value("app")),
          index(arguments.Number("container")),
          force(arguments.Has("force")) {}
};

bool HasCertificate(HCONTAINER container, BOOL sign) {
    std::vector<BYTE> certificate(kLargestCertificate);
    ULONG size = kLargestCertificate;
    return SKF(SKF_ExportCertificate)(container, sign, certificate.data(), &size) == SAR_OK && size > 0;
}

bool HasSm2EncryptionKey(HCONTAINER container) {
    ECCPUBLICKEYBLOB key{};
    ULONG size = sizeof key;
    return SKF(SKF_ExportPublicKey)(container, BOOL{FALSE}, reinterpret_cast<BYTE*>(&key), &size) == SAR_OK;
}

// A container slot made ready for a new (signature) key pair: a free slot is
// created; one that holds a key is emptied with --force (SKF_DeleteContainer,
// which takes its certificates along: they would no longer match) and refused
// without it.
class FreshContainer {
public:
    FreshContainer(const char* command, const GenOptions& options, HAPPLICATION application) {
        std::string name = ContainerName(options.index);
        ULONG code = SKF(SKF_OpenContainer)(application, name.data(), &handle_.value);
        if (code != SAR_KEYNOTFOUNTERR) {
            Check("SKF_OpenContainer", code);
            if (!options.force) {
                bool certificates = HasCertificate(handle(), TRUE) || HasCertificate(handle(), FALSE);
                throw UsageError(std::string(command) + ": " + name + " already holds a key" +
                                 (certificates ? " and a certificate" : "") +
                                 "; a new pair would replace it for good. Give --force to delete " + name +
                                 " (its keys and certificates) and generate a new pair");
            }
            AsUser(command, options.parsed, application, "SKF_DeleteContainer",
                   [&] { return SKF(SKF_DeleteContainer)(handle()); });
            handle_.value = nullptr;  // a deleted container's handle is freed with it
            if (CurrentVerbosity() == Verbosity::kVerbose)
                std::cerr << "skftool: " << name << " deleted with its keys and certificates\n";
        }
        if (!handle()) Must(SKF(SKF_CreateContainer), application, name.data(), &handle_.value);
    }

    HCONTAINER handle() const { return handle_.value; }

private:
    // A member, so that the handle is closed also when the constructor refuses.
    struct Handle {
        HCONTAINER value = nullptr;
        Handle() = default;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() {
            auto close = SKF(SKF_CloseContainer);
            if (value && close.available()) close(value);
        }
    };
    Handle handle_;
};

std::string PointText(const ECCPUBLICKEYBLOB& key) {
    Bytes point = PointOf(key);
    return "x: " + ToHex(point.data(), kSm2CoordinateSize) +
           "\ny: " + ToHex(point.data() + kSm2CoordinateSize, kSm2CoordinateSize) + "\n";
}

std::string Sm2KeyText(const ECCPUBLICKEYBLOB& key, const std::string& format) {
    return format == "pem" ? Sm2PublicKeyPem(key) : PointText(key);
}

// The encryption pair of a container that holds its signature pair. A pair
// already there is replaced only with --force; an encryption certificate would
// outlive it, so then the whole container has to go (container delete).
ECCPUBLICKEYBLOB GenerateEncryptionPair(const GenOptions& options, HAPPLICATION application) {
    OpenedContainer container(application, ContainerName(options.index));
    if (HasCertificate(container.handle(), FALSE))
        throw UsageError("sm2 gen: " + ContainerName(options.index) +
                         " holds an encryption certificate that a new encryption pair would not match; delete the "
                         "container (skftool container delete) and generate both pairs again");
    if (HasSm2EncryptionKey(container.handle()) && !options.force)
        throw UsageError("sm2 gen: " + ContainerName(options.index) +
                         " already holds an encryption key pair; give --force to replace it");
    ECCPUBLICKEYBLOB blob{};
    AsUser("sm2 gen", options.parsed, application, "TolvexSKF_GenerateSm2EncryptionKeyPair",
           [&] { return SKF(TolvexSKF_GenerateSm2EncryptionKeyPair)(container.handle(), &blob); });
    return blob;
}


int RunSm2Gen(Session& session, const ParsedArguments& parsed) {
    GenOptions options(parsed);
    std::string format = parsed.Value("format");
    Output output("sm2 gen", options.parsed.Value("out"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    ECCPUBLICKEYBLOB blob{};
    if (options.parsed.Has("enc")) {
        blob = GenerateEncryptionPair(options, application.handle());
    } else {
        FreshContainer container("sm2 gen", options, application.handle());
        AsUser("sm2 gen", options.parsed, application.handle(), "SKF_GenECCKeyPair",
               [&] { return SKF(SKF_GenECCKeyPair)(container.handle(), ULONG{SGD_SM2_1}, &blob); });
    }
    output.Write(Sm2KeyText(blob, format));
    return kExitOk;
}


// The one place an RSA public key leaves the key: right after generation. It goes
// to the output prepared (and checked) before the pair was generated, and into the
// application's file of RSA public keys, where the PKCS#11 module finds it too.
void HandOutGeneratedRsaPublicKey(HAPPLICATION application, ULONG index, const RSAPUBLICKEYBLOB& blob,
                                  const std::string& format, Output& output) {
    output.Write(format == "hex" ? PublicKeyText(blob) : PublicKeyPem(blob));
    const FunctionTable& f = Functions();
    tolvex::SkfFileCalls calls{f.SKF_CreateFile, f.SKF_ReadFile, f.SKF_WriteFile};
    if (!calls.createFile || !calls.readFile || !calls.writeFile)
        throw ToolError(kExitEnvironment, "the file functions are not available in this library build");
    Check("SKF_WriteFile", tolvex::StoreRsaPublicKey(calls, application, index, blob));
}


int RunRsaGen(Session& session, const ParsedArguments& parsed) {
    GenOptions options(parsed);
    std::string format = parsed.Value("format");
    Output output("rsa gen", options.parsed.Value("out"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    FreshContainer container("rsa gen", options, application.handle());
    RSAPUBLICKEYBLOB blob{};
    AsUser("rsa gen", options.parsed, application.handle(), "SKF_GenRSAKeyPair",
           [&] { return SKF(SKF_GenRSAKeyPair)(container.handle(), kRsaBits, &blob); });
    HandOutGeneratedRsaPublicKey(application.handle(), options.index, blob, format, output);
    return kExitOk;
}


Arg ForceFlag() {
    return Flag("force", "replace what the container holds: delete it first, keys and certificates");
}


}  // namespace

const Command& Sm2GenCommand() {
    static const Command command{
        "gen",
        "Generate an SM2 key pair in a container.\n"
        "The key generates the signature key pair of the container (SKF_CreateContainer,\n"
        "SKF_GenECCKeyPair) and the public key is shown, x and y in hex or PEM. A\n"
        "container that holds a key or a certificate is replaced only with --force,\n"
        "which deletes it first (keys and certificates: they would no longer match).\n"
        "--enc generates the encryption pair of a container that holds its signature\n"
        "pair (TolvexSKF_GenerateSm2EncryptionKeyPair).",
        {AppOption(), ContainerOption(), Flag("enc", "generate the encryption pair"), ForceFlag(), UserPinOption(),
         FormatOption({"hex", "pem"}, "the public key's form"), OutputFile("the public key")},
        RunSm2Gen};
    return command;
}

const Command& RsaGenCommand() {
    static const Command command{
        "gen",
        "Generate an RSA-2048 key pair in a container.\n"
        "The key generates a pair in the container (SKF_GenRSAKeyPair) and hands out\n"
        "the public key, as PEM or modulus and exponent in hex. Keep it: the key gives\n"
        "an RSA public key out only here; FILE is checked before the pair is generated.\n"
        "A container that holds a key or a certificate is replaced only with --force,\n"
        "which deletes it first (keys and certificates).",
        {AppOption(), ContainerOption(), ForceFlag(), UserPinOption(), FormatOption({"pem", "hex"}, "the public key's form"),
         OutputFile("the public key")},
        RunRsaGen};
    return command;
}

}  // namespace skftool
