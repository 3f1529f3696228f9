// RSA commands: key generation in a container, signing and verifying with a
// DigestInfo the tool builds, the public key of a container's certificate, and
// the import of a key pair wrapped for the container the way a provisioning
// tool wraps it.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "api.h"
#include "commands.h"
#include "output.h"
#include "rsa_formats.h"

namespace skftool {

namespace {

// ---- options ----

// The application and container of a command that uses a container's key.
struct ContainerChoice {
    std::string application;
    ULONG index = 0;
};

ContainerChoice RequireContainer(const char* command, const ParsedArguments& parsed) {
    if (!parsed.Has("app"))
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    if (!parsed.Has("container")) throw UsageError(std::string(command) + ": --container N is required (N = 0, 1 or 2)");
    return {parsed.Value("app"), ParseContainerIndex(command, parsed.Value("container"))};
}

// ---- the key ----

// ContainerN to put a key pair in: opened when its slot holds a key, created when
// the slot is free (the container exists on the key once it holds a key).
class TargetContainer {
public:
    TargetContainer(HAPPLICATION application, ULONG index) {
        std::string name = ContainerName(index);
        ULONG code = SKF(SKF_OpenContainer)(application, name.data(), &handle_);
        if (code == SAR_KEYNOTFOUNTERR) {
            Must(SKF(SKF_CreateContainer), application, name.data(), &handle_);
        } else {
            Check("SKF_OpenContainer", code);
            heldKey_ = true;
        }
    }
    ~TargetContainer() {
        auto close = SKF(SKF_CloseContainer);
        if (handle_ && close.available()) close(handle_);
    }
    TargetContainer(const TargetContainer&) = delete;
    TargetContainer& operator=(const TargetContainer&) = delete;

    HCONTAINER handle() const { return handle_; }
    bool heldKey() const { return heldKey_; }

private:
    HCONTAINER handle_ = nullptr;
    bool heldKey_ = false;
};

// ---- rsa sign ----

int RunSignRsa(Session& session, const Arguments& arguments) {
    ParsedArguments parsed =
        ParseOptions("rsa sign", arguments, {"app", "pin", "container", "hash", "out", "format"});
    ExpectArgumentCount("rsa sign", parsed.positional, 1);
    ContainerChoice choice = RequireContainer("rsa sign", parsed);
    const HashKind& hash = ChooseHash("rsa sign", parsed.Value("hash", "sha256"));
    std::string format = ChooseFormat("rsa sign", parsed, {"raw", "hex"});
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadFileBytes("rsa sign", parsed.positional[0]));
    Output output("rsa sign", parsed.Value("out"));
    output.RefuseBinaryOnTerminal(format == "raw", parsed.Has("format"));

    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, choice.application);
    OpenedContainer container(application.handle(), ContainerName(choice.index));
    std::vector<uint8_t> signature(kRsaSignatureSize);
    ULONG length = kRsaSignatureSize;
    AsUser("rsa sign", parsed, application.handle(), "SKF_RSASignData", [&] {
        return SKF(SKF_RSASignData)(container.handle(), digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), &length);
    });
    signature.resize(length);
    output.Write(format == "hex" ? ToHex(signature) + "\n" : std::string(signature.begin(), signature.end()));
    return kExitOk;
}

// ---- rsa verify ----

// A signature file holds the raw bytes, or their hexadecimal form as sign writes it.
std::vector<uint8_t> ReadSignature(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes("rsa verify", path);
    if (bytes.size() == kRsaSignatureSize) return bytes;
    return ParseHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int RunVerifyRsa(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("rsa verify", arguments, {"pubkey", "signature", "hash"});
    ExpectArgumentCount("rsa verify", parsed.positional, 1);
    if (!parsed.Has("pubkey") || !parsed.Has("signature"))
        throw UsageError("rsa verify: --pubkey FILE and --signature FILE are required");
    const HashKind& hash = ChooseHash("rsa verify", parsed.Value("hash", "sha256"));
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadFileBytes("rsa verify", parsed.positional[0]));
    std::string keyFile = parsed.Value("pubkey");
    RSAPUBLICKEYBLOB blob = PublicRecordOf(ReadKeyFile("rsa verify", keyFile, false).get(), keyFile);
    std::vector<uint8_t> signature = ReadSignature(parsed.Value("signature"));

    ConnectedDevice device(ChooseDevice(session));
    ULONG code = SKF(SKF_RSAVerify)(device.handle(), &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), static_cast<ULONG>(signature.size()));
    if (code == SAR_FAIL) throw ToolError(kExitVerifyFailed, "rsa verify: the signature is NOT valid");
    Check("SKF_RSAVerify", code);
    Say() << "signature valid\n";
    return kExitOk;
}

// ---- rsa pubkey ----

// A certificate as the key keeps it: DER, or PEM text as it was imported.
X509* ParseCertificate(const uint8_t* bytes, ULONG length) {
    const unsigned char* der = bytes;
    if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(length))) return certificate;
    Bio bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// After generation the key keeps an RSA public key only inside the container's
// certificates: the signature certificate's, else the encryption certificate's.
RSAPUBLICKEYBLOB PublicKeyFromCertificate(HCONTAINER container, ULONG index) {
    auto exportCertificate = SKF(SKF_ExportCertificate);
    for (BOOL signFlag : {TRUE, FALSE}) {
        ULONG length = 0;
        if (exportCertificate(container, signFlag, nullptr, &length) != SAR_OK || length == 0) continue;
        std::vector<uint8_t> certificate(length);
        if (exportCertificate(container, signFlag, certificate.data(), &length) != SAR_OK) continue;
        std::unique_ptr<X509, decltype(&X509_free)> x509(ParseCertificate(certificate.data(), length), X509_free);
        EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
        if (key && EVP_PKEY_is_a(key, "RSA")) return PublicRecordOf(key, "the certificate");
    }
    throw ToolError(kExitSkfFailed, ContainerName(index) +
                                        " has no certificate with an RSA key; the key hands out an RSA public key "
                                        "only when it generates the pair (skftool rsa gen ... --out FILE)");
}

int RunPubkeyRsa(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("rsa pubkey", arguments, {"app", "container", "out", "format"});
    ExpectArgumentCount("rsa pubkey", parsed.positional, 0);
    ContainerChoice choice = RequireContainer("rsa pubkey", parsed);
    std::string format = ChooseFormat("rsa pubkey", parsed, {"hex", "pem"});
    Output output("rsa pubkey", parsed.Value("out"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, choice.application);
    OpenedContainer container(application.handle(), ContainerName(choice.index));
    RSAPUBLICKEYBLOB blob = PublicKeyFromCertificate(container.handle(), choice.index);
    output.Write(format == "pem" ? PublicKeyPem(blob) : PublicKeyText(blob));
    return kExitOk;
}

// ---- rsa import ----

// The private-key record, wiped however the command ends.
struct PrivateRecord {
    RSAPRIVATEKEYBLOB value;
    PrivateRecord() = default;
    PrivateRecord(const PrivateRecord&) = delete;
    PrivateRecord& operator=(const PrivateRecord&) = delete;
    ~PrivateRecord() { OPENSSL_cleanse(&value, sizeof value); }
};

int RunRsaImport(Session& session, const Arguments& arguments) {
    ParsedArguments parsed =
        ParseOptions("rsa import", arguments, {"app", "pin", "container", "wrapping-key"}, {"force"});
    ExpectArgumentCount("rsa import", parsed.positional, 1);
    ContainerChoice choice = RequireContainer("rsa import", parsed);
    const std::string& keyFile = parsed.positional[0];
    PrivateRecord record;
    PrivateRecordOf(ReadKeyFile("rsa import", keyFile, true).get(), keyFile, record.value);
    std::optional<RSAPUBLICKEYBLOB> wrappingKey;
    if (parsed.Has("wrapping-key")) {
        std::string wrappingFile = parsed.Value("wrapping-key");
        wrappingKey = PublicRecordOf(ReadKeyFile("rsa import", wrappingFile, false).get(), wrappingFile);
    }

    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, choice.application);
    TargetContainer container(application.handle(), choice.index);
    // The key unwraps with the container's own private key. Without a wrapping key
    // given, the container gets a fresh pair to receive the import, which then
    // replaces it: a pair the container holds is lost either way, so that takes --force.
    if (!wrappingKey && container.heldKey() && !parsed.Has("force"))
        throw UsageError("rsa import: " + ContainerName(choice.index) +
                         " already holds a key; give --force to replace it, or --wrapping-key with its public key");
    if (!wrappingKey) {
        RSAPUBLICKEYBLOB fresh{};
        AsUser("rsa import", parsed, application.handle(), "SKF_GenRSAKeyPair",
               [&] { return SKF(SKF_GenRSAKeyPair)(container.handle(), kRsaBits, &fresh); });
        wrappingKey = fresh;
    }
    WrappedKeyPair wrapped = WrapForContainer(*wrappingKey, record.value);
    AsUser("rsa import", parsed, application.handle(), "SKF_ImportRSAKeyPair", [&] {
        return SKF(SKF_ImportRSAKeyPair)(container.handle(), ULONG{SGD_SM4_ECB}, wrapped.wrappedKey.data(),
                                         static_cast<ULONG>(wrapped.wrappedKey.size()),
                                         wrapped.encryptedRecord.data(),
                                         static_cast<ULONG>(wrapped.encryptedRecord.size()));
    });
    Say() << "RSA-2048 key pair from " << keyFile << " imported into " << ContainerName(choice.index) << '\n';
    return kExitOk;
}

}  // namespace

// What the commands that use a container's key need, for their help texts.
#define SKFTOOL_RSA_ACCESS_HELP                                                              \
    "\n--app NAME and --container N (0 to 2, or ContainerN) name the container; --pin PIN\n" \
    "logs the user in first, otherwise the key's own login (skftool pin verify) is used\n"  \
    "and the PIN is asked for (without echo, or a line of standard input) only when the\n"  \
    "key wants one."

const CommandGroup& RsaCommands() {
    static const CommandGroup group{
        "RSA",
        {
            {"rsa", "gen|pubkey|sign|verify|import ...",
             "RSA-2048 keys in a container.\n"
             "  rsa gen --app APP --container N [--force] [--format pem|hex] [--out FILE]\n"
             "        the key generates a pair in container N (SKF_GenRSAKeyPair) and hands\n"
             "        out the public key, as PEM (default) or modulus and exponent in hex, to\n"
             "        standard output or FILE. Keep it: the key gives an RSA public key out\n"
             "        only here; FILE is checked before the pair is generated. A container\n"
             "        that holds a key or a certificate is replaced only with --force, which\n"
             "        deletes it first (keys and certificates).\n"
             "  rsa pubkey --app APP --container N [--format hex|pem] [--out FILE]\n"
             "        the RSA public key of the container's certificate (signature, else\n"
             "        encryption) (SKF_ExportCertificate)\n"
             "  rsa sign --app APP --container N [--hash sha256|sm3] [--format raw|hex]\n"
             "           [--out SIG] FILE\n"
             "        hashes FILE, builds the DigestInfo and has the key sign it with PKCS#1\n"
             "        v1.5 padding (SKF_RSASignData); the 256-byte signature is written raw\n"
             "        (default; not to a terminal) or in hex. For SHA-256,\n"
             "        `openssl dgst -sha256 -verify PUB.pem -signature SIG FILE` checks it.\n"
             "  rsa verify --pubkey PUB --signature SIG [--hash sha256|sm3] FILE\n"
             "        checks SIG (raw or hex) over FILE with the public key in PUB (PEM or\n"
             "        DER) (SKF_RSAVerify); prints \"signature valid\", exit code 4 when not.\n"
             "  rsa import --app APP --container N [--wrapping-key PUB] [--force] KEY\n"
             "        wraps the 2048-bit private key KEY (PEM or DER) for the container (a\n"
             "        fresh SM4 key encrypted to the container's RSA public key PUB, the\n"
             "        record SM4-ECB encrypted under it) and imports it\n"
             "        (SKF_ImportRSAKeyPair). Without PUB the container first generates a\n"
             "        pair to receive the import; a pair it holds then needs --force."
             SKFTOOL_RSA_ACCESS_HELP,
             nullptr,
             {{"gen", RunRsaGen},
              {"pubkey", RunPubkeyRsa},
              {"sign", RunSignRsa},
              {"verify", RunVerifyRsa},
              {"import", RunRsaImport}}},
        },
    };
    return group;
}

#undef SKFTOOL_RSA_ACCESS_HELP

}  // namespace skftool
