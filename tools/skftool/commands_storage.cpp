// Container commands: container ls|create|delete|type, cert import|export.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api.h"
#include "commands.h"
#include "output.h"
#include "sm2_formats.h"

namespace skftool {

namespace {

// Handles the container and certificate subcommands, and the table at the end ties each one to its
// arguments. A handler opens device, application and, where needed, container as local objects,
// each built from the one before, so they are released in reverse order even when an exception
// ends the command. Import parses the file and compares its key with the container's before
// storing the raw bytes. Export and info read those bytes back and look at the first one to tell
// DER from PEM. The limit below bounds both what import accepts and the buffer export offers.
constexpr ULONG kLargestCertificate = 2048;  // what a key slot holds

// ---- options shared by the container commands ----

// --sign (the default) or --enc: the certificate or key pair a command works on.
bool SignChosen(const char* command, const ParsedArguments& parsed) {
    // The command name serves only as the prefix of the message. With neither flag the result is
    // true, so the signature side is the default.
    if (parsed.Has("sign") && parsed.Has("enc")) throw UsageError(std::string(command) + ": --sign or --enc, not both");
    return !parsed.Has("enc");
}

// A container named on the command line: ContainerN, or N alone.
std::string ContainerArgument(const ParsedArguments& parsed) {
    // A single digit gets the prefix, so "2" becomes "Container2". Anything else, such as
    // "Container2" or "12", passes through unchanged. The range 0 to 2 is not enforced here: "7"
    // becomes "Container7", and it is left to the SKF call to find no such container.
    std::string text = parsed.Value("name");
    bool digit = text.size() == 1 && text[0] >= '0' && text[0] <= '9';
    return digit ? "Container" + text : text;
}

// The cert commands name their container by the numeric --container option, while the container
// commands take it as a positional name through ContainerArgument.
std::string ChosenContainer(const ParsedArguments& parsed) { return ContainerName(parsed.Number("container")); }

// ---- container ----

int RunContainerList(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    // The enumeration yields one buffer holding all the names, which has to be split before
    // printing.
    PrintNames(SplitNameList(FetchSized<char>(SKF(SKF_EnumContainer), application.handle())), "containers",
               parsed.Has("json"));
    return kExitOk;
}

int RunContainerCreate(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    std::string name = ContainerArgument(parsed);
    // A bare handle is enough here because it is closed two lines further on. OpenedContainer
    // would not fit: it opens a container by name, and this one is only being created.
    HCONTAINER container = nullptr;
    Must(SKF(SKF_CreateContainer), application.handle(), name.data(), &container);
    SKF(SKF_CloseContainer)(container);
    Say() << name << " is free; it exists on the key once a key pair is generated in it\n";
    return kExitOk;
}

// Deletion works on an open handle, so the container is opened first, and a name that cannot be
// opened fails before AsUser is reached.
int RunContainerDelete(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    OpenedContainer container(application.handle(), ContainerArgument(parsed));
    AsUser("container delete", parsed, application.handle(), "SKF_DeleteContainer",
           [&] { return SKF(SKF_DeleteContainer)(container.handle()); });
    // The container behind the handle no longer exists, so the wrapper has to be told before its
    // destructor runs. The call stands after the deletion so that an exception from AsUser skips
    // it and leaves the wrapper in charge of a container that still exists.
    container.Forget();
    Say() << "container " << ContainerArgument(parsed) << " deleted\n";
    return kExitOk;
}

// Values other than 1 and 2 are not an error. RunContainerType prints the number next to this
// text, so an unexpected 0 shows up as "0 (unknown)".
const char* ContainerTypeName(ULONG type) {
    switch (type) {
        case 1: return "RSA";
        case 2: return "ECC";
        default: return "unknown";
    }
}

int RunContainerType(Session& session, const ParsedArguments& parsed) {
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    OpenedContainer container(application.handle(), ContainerArgument(parsed));
    ULONG type = 0;
    Must(SKF(SKF_GetContainerType), container.handle(), &type);
    std::cout << type << " (" << ContainerTypeName(type) << ")\n";
    return kExitOk;
}

// ---- cert ----

// ---- cert import: exactly one certificate, for the container's key ----

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// An empty range counts as blank. ParseOneCertificate relies on this helper twice: one byte at a
// time to step over leading blanks, and once for whatever follows the PEM block.
bool OnlyBlanks(const uint8_t* data, size_t size) {
    return std::all_of(data, data + size, [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// One X.509 certificate, DER or a single PEM block; the key stores the bytes as
// given, so anything else (a chain, text around the block, a bare key) would be
// stored and later break cert export and container type.
X509Ptr ParseOneCertificate(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Builds the exception but does not throw it. The callers write "throw refuse(...)", which
    // keeps the exits visible in the code. The path only appears in the message, which is why
    // export and info can pass a container name instead.
    auto refuse = [&](const std::string& why) { return UsageError("cert import: " + path + " " + why); };
    // Checked first, so that the narrowing casts of the size to long and int below cannot lose
    // anything. 2048 bytes pass, 2049 are refused.
    if (bytes.size() > kLargestCertificate)
        throw refuse("has " + std::to_string(bytes.size()) + " bytes; a key holds at most " +
                     std::to_string(kLargestCertificate));
    // d2i_X509 moves this pointer past what it has read, so it must be a copy and not the only
    // reference to the start of the data.
    const unsigned char* der = bytes.data();
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())), X509_free);
    if (certificate) {
        // After a successful parse the pointer must stand exactly at the end. A 900-byte
        // certificate followed by one newline leaves it at 900 of 901 bytes and is refused, since
        // that newline would be stored as well.
        if (der != bytes.data() + bytes.size()) throw refuse("has bytes after its DER certificate");
        return certificate;
    }
    // The BIO reads from the vector's memory without copying it, so bytes must stay alive and
    // unchanged while the BIO is in use. Empty input never gets as far as reading from it, because
    // the check of the first line below refuses it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  BIO_free);
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    // The PEM reader skips any text ahead of the first BEGIN line and also accepts other
    // certificate labels, so the beginning is checked by hand. Only blanks may come before the
    // marker.
    size_t start = 0;
    while (start < bytes.size() && OnlyBlanks(&bytes[start], 1)) ++start;
    // The length test comes first: it keeps memcmp inside the data and avoids indexing at the end
    // when the input is all blanks. The array's size includes the terminating zero, hence the
    // minus one: 28 - 1 = 27 characters are compared.
    if (bytes.size() - start < sizeof kBegin - 1 || std::memcmp(&bytes[start], kBegin, sizeof kBegin - 1) != 0)
        throw refuse("is not one X.509 certificate (DER, or one PEM CERTIFICATE block)");
    certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw refuse("holds a PEM block that is not a valid X.509 certificate");
    // What the PEM reader has not consumed is still in the BIO. Trailing newlines are accepted,
    // but a second block, as in a chain file, is not blank and is refused.
    const uint8_t* rest = nullptr;
    long restSize = BIO_get_mem_data(bio.get(), reinterpret_cast<char**>(const_cast<uint8_t**>(&rest)));
    if (restSize > 0 && !OnlyBlanks(rest, static_cast<size_t>(restSize)))
        throw refuse("holds more than one certificate, or text after it; give exactly one");
    return certificate;
}

// The certificate must carry the container's key where the key shows it: an SM2
// container hands out its public keys; of an RSA container only the kind can be checked.
void CheckCertificateKey(const std::string& path, X509* certificate, HCONTAINER container, BOOL sign,
                         const std::string& containerName) {
    // The key is borrowed from the certificate and must not be freed here; it is valid as long as
    // the certificate is.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) throw UsageError("cert import: " + path + " holds no readable public key");
    // The probe asks for the signature key even when an encryption certificate is being imported,
    // because success is what marks the container as SM2. With --sign the same answer is then used
    // for the comparison, without a second call.
    ECCPUBLICKEYBLOB signatureKey{};
    ULONG size = sizeof signatureKey;
    bool sm2Container = SKF(SKF_ExportPublicKey)(container, BOOL{TRUE}, reinterpret_cast<BYTE*>(&signatureKey),
                                                &size) == SAR_OK;
    const char* which = sign ? "signature" : "encryption";
    if (!sm2Container) {
        if (!EVP_PKEY_is_a(key, "RSA"))
            throw UsageError("cert import: " + containerName + " holds an RSA key, but " + path +
                             " carries another kind of key");
        return;
    }
    ECCPUBLICKEYBLOB containerKey = signatureKey;
    if (!sign) {
        // The size argument goes in as the room available and comes back as the length written, so
        // it is set again before the second call.
        size = sizeof containerKey;
        if (SKF(SKF_ExportPublicKey)(container, BOOL{FALSE}, reinterpret_cast<BYTE*>(&containerKey), &size) != SAR_OK)
            throw UsageError("cert import: " + containerName +
                             " has no encryption key pair for an encryption certificate (skftool sm2 gen --enc)");
    }
    // An empty point means the certificate's key is not SM2. Testing that separately gives the
    // user a message about the kind of key and not about a mismatch.
    Bytes point = Sm2PointOfKey(key);
    if (point.empty())
        throw UsageError("cert import: " + containerName + " holds an SM2 key, but " + path +
                         " carries another kind of key");
    if (point != PointOf(containerKey))
        throw UsageError("cert import: the public key in " + path + " is not the " + which + " key of " +
                         containerName + " (skftool sm2 pubkey shows it)");
}

// The options and the file are checked before the device is opened, and the key comparison runs
// before AsUser, so an unsuitable certificate is turned away before the import call is attempted.
// What goes to the key is the file's own bytes, not a re-encoding, so a PEM file stays PEM on the
// key.
int RunCertImport(Session& session, const ParsedArguments& parsed) {
    BOOL sign = SignChosen("cert import", parsed) ? TRUE : FALSE;
    std::string containerName = ChosenContainer(parsed);
    std::string path = InputName(parsed);
    std::vector<uint8_t> certificate = ReadInput(parsed);
    X509Ptr parsedCertificate = ParseOneCertificate(path, certificate);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    OpenedContainer container(application.handle(), containerName);
    CheckCertificateKey(path, parsedCertificate.get(), container.handle(), sign, containerName);
    AsUser("cert import", parsed, application.handle(), "SKF_ImportCertificate", [&] {
        return SKF(SKF_ImportCertificate)(container.handle(), sign, certificate.data(),
                                          static_cast<ULONG>(certificate.size()));
    });
    Say() << (sign ? "signature" : "encryption") << " certificate of " << containerName << " imported ("
          << certificate.size() << " bytes)\n";
    return kExitOk;
}

// The library reads the whole certificate from the key even to report its size, so
// one call with room for the largest certificate a key holds replaces the size query.
std::vector<BYTE> ExportCertificate(HCONTAINER container, BOOL sign) {
    std::vector<BYTE> certificate(kLargestCertificate);
    // Tells the library how much room there is. On return it holds the actual length, to which the
    // vector is then cut.
    ULONG size = kLargestCertificate;
    Must(SKF(SKF_ExportCertificate), container, sign, certificate.data(), &size);
    certificate.resize(size);
    return certificate;
}

int RunCertExport(Session& session, const ParsedArguments& parsed) {
    BOOL sign = SignChosen("cert export", parsed) ? TRUE : FALSE;
    std::string containerName = ChosenContainer(parsed);
    std::string format = parsed.Value("format");
    Output output("cert export", parsed.Value("out"));
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    OpenedContainer container(application.handle(), containerName);
    std::vector<BYTE> certificate = ExportCertificate(container.handle(), sign);
    // 0x30 is the tag that opens a DER sequence, and so every DER certificate; PEM text starts
    // with a dash, or with blanks that import lets through. The test for empty comes first so that
    // element 0 is not read from an empty vector.
    bool storedAsPem = certificate.empty() || certificate[0] != 0x30;
    // Without --format the certificate goes out as it was stored.
    bool pem = parsed.Has("format") ? format == "pem" : storedAsPem;
    output.RefuseBinaryOnTerminal(!pem, parsed.Has("format"));
    std::ostringstream text;
    // There are three cases. When the wanted form is the stored one, which includes every run
    // without --format, the bytes go out untouched. DER on the key with --format pem is wrapped,
    // and PEM on the key with --format der is parsed and encoded again.
    if (pem == storedAsPem) {
        text.write(reinterpret_cast<const char*>(certificate.data()), static_cast<std::streamsize>(certificate.size()));
    } else if (pem) {
        WritePem(text, "CERTIFICATE", certificate.data(), certificate.size());
    } else {
        X509Ptr x509 = ParseOneCertificate(containerName, certificate);
        // Given a null pointer, i2d_X509 allocates the buffer itself. It has to be released with
        // OPENSSL_free, after its content has been copied into the stream.
        unsigned char* der = nullptr;
        int length = i2d_X509(x509.get(), &der);
        if (length <= 0) throw ToolError(kExitSkfFailed, "cert export: cannot encode the certificate as DER");
        text.write(reinterpret_cast<const char*>(der), length);
        OPENSSL_free(der);
    }
    output.Write(text.str());
    return kExitOk;
}

// ---- cert info ----

std::string NameText(const X509_NAME* name) {
    // The text belongs to the BIO, so it is copied into the string before the BIO goes away. Only
    // a negative result is a failure, as an empty name is valid. The RFC 2253 form also escapes
    // bytes above 127, which keeps the text plain ASCII for the JSON output.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// A time that OpenSSL cannot print becomes an empty string, so one bad field does not stop the
// rest of the certificate from being shown.
std::string TimeText(const ASN1_TIME* time) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

int RunCertInfo(Session& session, const ParsedArguments& parsed) {
    BOOL sign = SignChosen("cert info", parsed) ? TRUE : FALSE;
    std::string containerName = ChosenContainer(parsed);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, parsed.Value("app"));
    OpenedContainer container(application.handle(), containerName);
    std::vector<BYTE> certificate = ExportCertificate(container.handle(), sign);
    // Parsing throws when the data is empty or not a single certificate, so everything below,
    // including the look at certificate[0], can count on at least one byte.
    X509Ptr x509 = ParseOneCertificate(containerName, certificate);
    EVP_PKEY* key = X509_get0_pubkey(x509.get());
    // The null test must come first, since the later tests use the key. An RSA key gets its size
    // attached, for example "RSA-2048".
    std::string keyKind = !key ? "unknown"
                          : IsSm2Key(key) ? "SM2"
                          : EVP_PKEY_is_a(key, "RSA") ? "RSA-" + std::to_string(EVP_PKEY_get_bits(key))
                                                      : "other";
    // Borrowed from the certificate. Its data holds the magnitude with the most significant byte
    // first; the sign is kept elsewhere and does not appear in the output.
    const ASN1_INTEGER* serialNumber = X509_get0_serialNumber(x509.get());
    // Both outputs are fed from this object, so they cannot disagree. The default nlohmann object
    // sorts its keys, so --json lists them alphabetically and not in the order written here.
    nlohmann::json info{
        {"container", containerName},
        {"certificate", sign ? "signature" : "encryption"},
        {"subject", NameText(X509_get_subject_name(x509.get()))},
        {"issuer", NameText(X509_get_issuer_name(x509.get()))},
        {"serialNumber", ToHex(serialNumber->data, static_cast<size_t>(serialNumber->length))},
        {"notBefore", TimeText(X509_get0_notBefore(x509.get()))},
        {"notAfter", TimeText(X509_get0_notAfter(x509.get()))},
        {"publicKey", keyKind},
        {"storedAs", certificate[0] == 0x30 ? "DER" : "PEM"},
        {"size", certificate.size()},
    };
    if (parsed.Has("json")) {
        std::cout << info.dump(2) << '\n';
        return kExitOk;
    }
    std::cout << "Subject:       " << info["subject"].get<std::string>() << '\n'
              << "Issuer:        " << info["issuer"].get<std::string>() << '\n'
              << "Serial number: " << info["serialNumber"].get<std::string>() << '\n'
              << "Not before:    " << info["notBefore"].get<std::string>() << '\n'
              << "Not after:     " << info["notAfter"].get<std::string>() << '\n'
              << "Public key:    " << keyKind << '\n'
              << "Stored as:     " << info["storedAs"].get<std::string>() << ", " << certificate.size() << " bytes\n";
    return kExitOk;
}

}  // namespace


// The name "name" must match the lookup in ContainerArgument. The range in the help text is a
// description and not a check.
static Arg ContainerNameArg() {
    return Value("name", "CONTAINER", "the container: Container0 to Container2, or 0 to 2").Positional().Required();
}

// That --sign is the default is decided in SignChosen, by the absence of --enc; the flag itself
// mainly lets the user say so explicitly.
static Arg SignFlag() { return Flag("sign", "the signature certificate (the default)"); }
static Arg EncFlag() { return Flag("enc", "the encryption certificate"); }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The container and cert entries have no arguments and a null handler of their own,
// because the work is done by their subcommands. Argument names here must match the strings the
// handlers pass to Has, Value and Number.
const CommandGroup& StorageCommands() {
    static const CommandGroup group{
        "Container",
        {
            {"container",
             "List, create and delete containers, and show their type.\n"
             "Containers are the key slots Container0, Container1 and Container2 of an\n"
             "application.",
             {},
             nullptr,
             {{"ls", "The containers that hold a key (SKF_EnumContainer).", {AppOption(), JsonFlag()},
               RunContainerList},
              {"create",
               "Check that a container is free (SKF_CreateContainer); it exists on the key\n"
               "once a key pair is generated in it (sm2 gen, rsa gen).",
               {ContainerNameArg(), AppOption()},
               RunContainerCreate},
              {"delete", "Delete a container with its keys and certificates (SKF_DeleteContainer).",
               {ContainerNameArg(), AppOption(), UserPinOption()},
               RunContainerDelete},
              {"type", "1 (RSA) or 2 (ECC), from the container's certificate (SKF_GetContainerType).",
               {ContainerNameArg(), AppOption()},
               RunContainerType}}},
            {"cert",
             "Import or export a container's certificate.",
             {},
             nullptr,
             {{"import",
               "Store a certificate in a container (SKF_ImportCertificate).\n"
               "FILE holds exactly one X.509 certificate, DER or one PEM block, of at most\n"
               "2048 bytes, whose public key is the container's key (checked for SM2 keys;\n"
               "for an RSA container, that it carries an RSA key).",
               {AppOption(), ContainerOption(), SignFlag(), EncFlag(), UserPinOption(),
                InputFile("FILE", "the certificate").Required()},
               RunCertImport},
              {"export",
               "Write a container's certificate (SKF_ExportCertificate).\n"
               "Without --format it goes out as it was stored. DER is not written to a\n"
               "terminal unless asked for.",
               {AppOption(), ContainerOption(), SignFlag(), EncFlag(),
                Choice("format", {"der", "pem"}, "the certificate's form"), OutputFile("the certificate")},
               RunCertExport},
              {"info", "Subject, issuer, serial number, validity and key of a container's certificate.",
               {AppOption(), ContainerOption(), SignFlag(), EncFlag(), JsonFlag()},
               RunCertInfo}}},
        },
    };
    return group;
}

}  // namespace skftool
