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
    // The name as typed on the command line. It is turned into an open handle only after the
    // command has read its input and built what it will send.
    std::string application;
    // Only the number is kept here. ContainerName turns it into the name the SKF calls use, and
    // the messages use the same name.
    ULONG index = 0;
};

// Reads both options without checking them here, so it must run only for verbs that declare
// AppOption and ContainerOption. Verify declares neither and doesn't call it.
ContainerChoice RequireContainer(const ParsedArguments& parsed) {
    return {parsed.Value("app"), parsed.Number("container")};
}

// ---- the key ----

// ContainerN to put a key pair in: opened when its slot holds a key, created when
// the slot is free (the container exists on the key once it holds a key).
class TargetContainer {
public:
    // Tries to open first and treats only SAR_KEYNOTFOUNTERR as a free slot to create. Any other
    // failure goes to Check instead of leading to a create. heldKey_ becomes true on the open path
    // alone, so a container made here reports false. The name is a local string because the calls
    // take a mutable character pointer.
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
    // Drops the result of the close, since a destructor has nobody to report it to. available() is
    // asked first so that a library lacking this function doesn't turn cleanup into a second
    // error.
    ~TargetContainer() {
        auto close = SKF(SKF_CloseContainer);
        if (handle_ && close.available()) close(handle_);
    }
    // A copy would hold the same handle, and both destructors would close it.
    TargetContainer(const TargetContainer&) = delete;
    TargetContainer& operator=(const TargetContainer&) = delete;

    HCONTAINER handle() const { return handle_; }
    // Tells what the slot held when this object was constructed. It doesn't change when a pair is
    // generated or imported later, so the import command can rely on it for its --force decision.
    bool heldKey() const { return heldKey_; }

private:
    HCONTAINER handle_ = nullptr;
    bool heldKey_ = false;
};

// ---- rsa sign ----

int RunSignRsa(Session& session, const ParsedArguments& parsed) {
    ContainerChoice choice = RequireContainer(parsed);
    const HashKind& hash = ChooseHash("rsa sign", parsed.Value("hash"));
    std::string format = parsed.Value("format");
    // The message is read and hashed on the host before any device is opened. The key receives
    // just the finished DigestInfo, however large the file is.
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadInput(parsed));
    Output output("rsa sign", parsed.Value("out"));
    // Only the raw form is binary. Settling this before the device is opened means a refused
    // destination costs no login and no private-key operation.
    output.RefuseBinaryOnTerminal(format == "raw", parsed.Has("format"));

    // Each object is built from the one before it, and C++ destroys them in reverse, so the
    // container closes before its application and the application before the device.
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, choice.application);
    OpenedContainer container(application.handle(), ContainerName(choice.index));
    std::vector<uint8_t> signature(kRsaSignatureSize);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
    // resize below uses to trim the vector.
    ULONG length = kRsaSignatureSize;
    // The call is passed as a lambda so that AsUser can run it together with the login it needs.
    // It captures by reference, so the buffers and the container must stay alive until AsUser
    // returns.
    AsUser("rsa sign", parsed, application.handle(), "SKF_RSASignData", [&] {
        return SKF(SKF_RSASignData)(container.handle(), digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), &length);
    });
    signature.resize(length);
    // Hex is text and gets a closing newline. Raw output must be exactly the signature bytes,
    // because one extra byte would make it fail verification.
    output.Write(format == "hex" ? ToHex(signature) + "\n" : std::string(signature.begin(), signature.end()));
    return kExitOk;
}

// ---- rsa verify ----

// A signature file holds the raw bytes, or their hexadecimal form as sign writes it.
std::vector<uint8_t> ReadSignature(const std::string& path) {
    // The size alone decides the form. A raw RSA-2048 signature has 256 bytes, while its hex form
    // has 512 digits plus the newline that sign adds, 513 bytes in all, so it falls through to
    // ParseHex.
    std::vector<uint8_t> bytes = ReadFileBytes("rsa verify", path);
    if (bytes.size() == kRsaSignatureSize) return bytes;
    return ParseHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Needs no application, container or login: the public key comes from a file and the device handle
// is enough. All three inputs are read and parsed before the device is connected, so a bad file is
// reported without touching the key.
int RunVerifyRsa(Session& session, const ParsedArguments& parsed) {
    const HashKind& hash = ChooseHash("rsa verify", parsed.Value("hash"));
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadInput(parsed));
    std::string keyFile = parsed.Value("pubkey");
    RSAPUBLICKEYBLOB blob = PublicRecordOf(ReadKeyFile("rsa verify", keyFile, false).get(), keyFile);
    std::vector<uint8_t> signature = ReadSignature(parsed.Value("signature"));

    ConnectedDevice device(ChooseDevice(session));
    ULONG code = SKF(SKF_RSAVerify)(device.handle(), &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), static_cast<ULONG>(signature.size()));
    // A rejected signature gets its own exit code so that scripts can tell it from a device error.
    // This test must stay ahead of Check, which would otherwise report SAR_FAIL as an ordinary SKF
    // failure.
    if (code == SAR_FAIL) throw ToolError(kExitVerifyFailed, "rsa verify: the signature is NOT valid");
    Check("SKF_RSAVerify", code);
    Say() << "signature valid\n";
    return kExitOk;
}

// ---- rsa pubkey ----

// A certificate as the key keeps it: DER, or PEM text as it was imported.
X509* ParseCertificate(const uint8_t* bytes, ULONG length) {
    // d2i_X509 moves the pointer it is given, so it works on a copy and bytes still marks the
    // start for the PEM attempt. DER starts with the SEQUENCE tag 0x30 and PEM text with '-'
    // (0x2D), so PEM fails the first parse. The caller owns the result, which is null when neither
    // form parses.
    const unsigned char* der = bytes;
    if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(length))) return certificate;
    Bio bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// After generation the key keeps an RSA public key only inside the container's
// certificates: the signature certificate's, else the encryption certificate's.
RSAPUBLICKEYBLOB PublicKeyFromCertificate(HCONTAINER container, ULONG index) {
    auto exportCertificate = SKF(SKF_ExportCertificate);
    // A missing, empty or unreadable certificate, or one whose key isn't RSA, just moves on to the
    // next flag. With an SM2 signature certificate and an RSA encryption certificate, the second
    // pass returns the key.
    for (BOOL signFlag : {TRUE, FALSE}) {
        ULONG length = 0;
        // The null buffer asks for the size only. The second call then fills a vector of that size
        // and updates length to what was really written.
        if (exportCertificate(container, signFlag, nullptr, &length) != SAR_OK || length == 0) continue;
        std::vector<uint8_t> certificate(length);
        if (exportCertificate(container, signFlag, certificate.data(), &length) != SAR_OK) continue;
        std::unique_ptr<X509, decltype(&X509_free)> x509(ParseCertificate(certificate.data(), length), X509_free);
        // X509_get0_pubkey lends a pointer owned by the certificate. It must not be freed here,
        // and the record has to be built while x509 is still in scope.
        EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
        if (key && EVP_PKEY_is_a(key, "RSA")) return PublicRecordOf(key, "the certificate");
    }
    throw ToolError(kExitSkfFailed, ContainerName(index) +
                                        " has no certificate with an RSA key; the key hands out an RSA public key "
                                        "only when it generates the pair (skftool rsa gen ... --out FILE)");
}

// Reads only a certificate, so unlike sign and import it goes through no AsUser call and declares
// no PIN option.
int RunPubkeyRsa(Session& session, const ParsedArguments& parsed) {
    ContainerChoice choice = RequireContainer(parsed);
    std::string format = parsed.Value("format");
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
    // Declaring the copy constructor suppresses the implicit default one, so it is asked for here.
    // It leaves value uninitialized, so PrivateRecordOf must fill it before use.
    PrivateRecord() = default;
    PrivateRecord(const PrivateRecord&) = delete;
    PrivateRecord& operator=(const PrivateRecord&) = delete;
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
    // away. As a destructor it also runs when a later step throws.
    ~PrivateRecord() { OPENSSL_cleanse(&value, sizeof value); }
};

int RunRsaImport(Session& session, const ParsedArguments& parsed) {
    ContainerChoice choice = RequireContainer(parsed);
    std::string keyFile = parsed.Value("in");
    PrivateRecord record;
    // The key object from ReadKeyFile is a temporary that ends with this statement, so the record
    // has to hold everything needed later. Both files are parsed before the device is opened, so a
    // bad one leaves the container untouched.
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
        // This public half is needed right away: it is the key the import is wrapped to.
        // Generation has to come before WrapForContainer, and the same container must then receive
        // the import.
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


// Shared by sign and verify so that their defaults can't drift apart. A signature made without
// --hash also verifies without it.
Arg HashOption() { return Choice("hash", {"sha256", "sm3"}, "the digest in the DigestInfo").Default("sha256"); }

}  // namespace

const CommandGroup& RsaCommands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const CommandGroup group{
        "RSA",
        {
            {"rsa",
             "RSA-2048 keys in a container.\n"
             "A private key works only for a logged-in user: --pin PIN logs in first;\n"
             "without it the key's own login (skftool pin verify) is used, and the PIN is\n"
             "asked for (without echo, or a line of standard input) only when the key wants one.",
             {},
             nullptr,
             {RsaGenCommand(),
              {"pubkey",
               "The RSA public key of a container's certificate (SKF_ExportCertificate).\n"
               "The signature certificate's key, else the encryption certificate's.",
               {AppOption(), ContainerOption(), FormatOption({"hex", "pem"}, "the public key's form"),
                OutputFile("the public key")},
               RunPubkeyRsa},
              {"sign",
               "Sign a file with PKCS#1 v1.5 padding (SKF_RSASignData).\n"
               "Hashes FILE and builds the DigestInfo the key signs; the 256-byte signature\n"
               "is written raw (not to a terminal) or in hex. For SHA-256,\n"
               "`openssl dgst -sha256 -verify PUB.pem -signature SIG FILE` checks it.",
               {AppOption(), ContainerOption(), HashOption(), FormatOption({"raw", "hex"}, "the signature's form"),
                UserPinOption(), OutputFile("the signature"), InputFile("FILE", "the message").Required()},
               RunSignRsa},
              {"verify",
               "Verify a signature on the key (SKF_RSAVerify).\n"
               "Prints \"signature valid\"; exit code 4 when it is not.",
               {File("pubkey", "PUB", "the signer's public key (PEM or DER)").Required(),
                File("signature", "SIG", "the signature (raw or hex)").Required(), HashOption(),
                InputFile("FILE", "the message").Required()},
               RunVerifyRsa},
              {"import",
               "Import a 2048-bit RSA private key into a container (SKF_ImportRSAKeyPair).\n"
               "Wraps KEY for the container: a fresh SM4 key encrypted to the container's\n"
               "RSA public key PUB, the record SM4-ECB encrypted under it. Without\n"
               "--wrapping-key the container first generates a pair to receive the import;\n"
               "a pair it holds then needs --force.",
               {AppOption(), ContainerOption(),
                File("wrapping-key", "PUB", "the container's RSA public key (PEM or DER)"),
                Flag("force", "replace the pair the container holds"), UserPinOption(),
                InputFile("KEY", "the private key (PEM or DER)").Required()},
               RunRsaImport}}},
        },
    };
    return group;
}

}  // namespace skftool
