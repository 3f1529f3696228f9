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

#include "rsa_public_file.h"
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

namespace skftool {

namespace {

constexpr ULONG kRsaBits = 2048;
constexpr ULONG kSignatureSize = kRsaBits / 8;
constexpr ULONG kLargestContainerIndex = 2;
constexpr size_t kSessionKeySize = 16;
constexpr size_t kSm4Block = 16;

// ---- options ----

struct RsaOptions {
    std::string application;          // --app NAME
    std::optional<ULONG> container;   // --container N
    std::string hash = "sha256";      // --hash sha256|sm3
    std::string outputFile;           // --out FILE
    std::string publicKeyFile;        // --pubkey FILE
    std::string signatureFile;        // --signature FILE
    std::string wrappingKeyFile;      // --wrapping-key FILE
    bool pem = false;                 // --pem
    Arguments positional;
    ParsedArguments parsed;           // --pin, for the login
};

bool HasFlag(const Arguments& arguments, const char* flag) {
    for (const std::string& argument : arguments) {
        if (argument == "--") return false;
        if (argument == flag) return true;
    }
    return false;
}

// The RSA forms of the commands other groups share: "gen rsa", "sign --rsa", ...
bool ClaimsGen(const Arguments& arguments) { return !arguments.empty() && arguments[0] == "rsa"; }
bool ClaimsRsaFlag(const Arguments& arguments) { return HasFlag(arguments, "--rsa"); }

// The options and flags (names without the dashes) a command takes.
RsaOptions ParseRsaOptions(const char* command, const Arguments& arguments, const std::vector<std::string>& names,
                           const std::vector<std::string>& flags = {}) {
    ParsedArguments parsed = ParseOptions(command, arguments, names, flags);
    RsaOptions options;
    options.application = parsed.Value("app");
    if (parsed.Has("container"))
        options.container =
            ParseUnsigned(command, "the container index", parsed.Value("container"), kLargestContainerIndex);
    options.hash = parsed.Value("hash", options.hash);
    options.outputFile = parsed.Value("out");
    options.publicKeyFile = parsed.Value("pubkey");
    options.signatureFile = parsed.Value("signature");
    options.wrappingKeyFile = parsed.Value("wrapping-key");
    options.pem = parsed.Has("pem");
    options.positional = parsed.positional;
    options.parsed = std::move(parsed);
    return options;
}

// The application and the container the command works in.
ULONG RequireContainer(const char* command, const RsaOptions& options) {
    if (options.application.empty())
        throw UsageError(std::string(command) + ": --app NAME is required (see skftool " + command + " --help)");
    if (!options.container) throw UsageError(std::string(command) + ": --container N is required (N = 0, 1 or 2)");
    return *options.container;
}

std::string ContainerName(ULONG index) { return "Container" + std::to_string(index); }

// ---- libcrypto ----

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

ToolError CryptoFailure(const std::string& what) { return ToolError(kExitSkfFailed, what); }

// Keys in files are PEM, or DER when they do not look like PEM.
Pkey ReadKeyFile(const char* command, const std::string& path, bool privateKey) {
    std::vector<uint8_t> bytes = ReadFileBytes(command, path);
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw CryptoFailure("out of memory");
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key) {
        const unsigned char* der = bytes.data();
        key = privateKey ? d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size()))
                         : d2i_PUBKEY(nullptr, &der, static_cast<long>(bytes.size()));
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key)
        throw UsageError(std::string(command) + ": " + path + " is not a " + (privateKey ? "private" : "public") +
                         " key");
    if (!EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        throw UsageError(std::string(command) + ": " + path + " is not an RSA key");
    }
    return Pkey(key);
}

// A big-endian value of exactly `size` bytes; false when it does not fit.
bool KeyValue(const EVP_PKEY* key, const char* name, uint8_t* out, size_t size) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return false;
    bool fits = BN_bn2binpad(value, out, static_cast<int>(size)) == static_cast<int>(size);
    BN_clear_free(value);
    return fits;
}

RSAPUBLICKEYBLOB PublicRecordOf(const EVP_PKEY* key, const std::string& origin) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    if (blob.BitLen % 8 != 0 || blob.BitLen / 8 > sizeof blob.Modulus ||
        !KeyValue(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, blob.BitLen / 8) ||
        !KeyValue(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent))
        throw ToolError(kExitUsage, origin + ": the key does not fit an RSA public-key record");
    return blob;
}

// The private-key record of a 2048-bit key, as the import expects it.
void PrivateRecordOf(const EVP_PKEY* key, const std::string& origin, RSAPRIVATEKEYBLOB& record) {
    std::memset(&record, 0, sizeof record);
    record.AlgID = SGD_RSA;
    record.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    constexpr size_t kHalf = kRsaBits / 16;
    bool ok = record.BitLen == kRsaBits &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_N, record.Modulus, kRsaBits / 8) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_E, record.PublicExponent, sizeof record.PublicExponent) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_D, record.PrivateExponent, kRsaBits / 8) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_FACTOR1, record.Prime1, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_FACTOR2, record.Prime2, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, record.Prime1Exponent, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, record.Prime2Exponent, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, record.Coefficient, kHalf);
    if (!ok) {
        OPENSSL_cleanse(&record, sizeof record);
        throw ToolError(kExitUsage, origin + ": the key must be a 2048-bit RSA key with its CRT values");
    }
}

// An OpenSSL key made from a public-key record.
Pkey PublicKeyOf(const RSAPUBLICKEYBLOB& blob) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(blob.Modulus, static_cast<int>(blob.BitLen / 8), nullptr),
                                                  BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(blob.PublicExponent, 4, nullptr), BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        throw CryptoFailure("cannot build the public key");
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw CryptoFailure("cannot build the public key");
    return Pkey(key);
}

// SubjectPublicKeyInfo, the form `openssl` reads with -pubin.
std::string PublicKeyPem(const RSAPUBLICKEYBLOB& blob) {
    Pkey key = PublicKeyOf(blob);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw CryptoFailure("cannot encode the public key");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string PublicKeyText(const RSAPUBLICKEYBLOB& blob) {
    std::ostringstream text;
    text << "RSA public key, " << blob.BitLen << " bits\n"
         << "modulus:  " << ToHex(blob.Modulus, blob.BitLen / 8) << '\n'
         << "exponent: " << ToHex(blob.PublicExponent, sizeof blob.PublicExponent) << '\n';
    return text.str();
}

// The DER DigestInfo prefixes of PKCS#1 (RFC 8017) and of SM3 (OID 1.2.156.10197.1.401).
struct HashKind {
    const char* name;
    const EVP_MD* (*md)();
    std::vector<uint8_t> digestInfoPrefix;
};

const HashKind& ChooseHash(const char* command, const std::string& name) {
    static const HashKind kinds[] = {
        {"sha256", EVP_sha256,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
        {"sm3", EVP_sm3,
         {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    };
    for (const HashKind& kind : kinds)
        if (name == kind.name) return kind;
    throw UsageError(std::string(command) + ": --hash must be sha256 or sm3, not \"" + name + "\"");
}

// What the key signs: the DigestInfo of the file's hash. The library adds only
// the padding, so the tool says which hash it was.
std::vector<uint8_t> DigestInfoOf(const HashKind& hash, const std::vector<uint8_t>& message) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, hash.md(), nullptr) != 1)
        throw CryptoFailure(std::string("cannot compute ") + hash.name);
    std::vector<uint8_t> info = hash.digestInfoPrefix;
    info.insert(info.end(), digest, digest + length);
    return info;
}

// A fresh SM4 key wrapped with PKCS#1 v1.5 under the container's public key, and
// the private-key record SM4-ECB encrypted under it, zero-filled to whole blocks.
struct WrappedKeyPair {
    std::vector<uint8_t> wrappedKey;
    std::vector<uint8_t> encryptedRecord;
};

WrappedKeyPair WrapForContainer(const RSAPUBLICKEYBLOB& wrappingKey, const RSAPRIVATEKEYBLOB& record) {
    uint8_t sessionKey[kSessionKeySize];
    std::vector<uint8_t> plain((sizeof record + kSm4Block - 1) / kSm4Block * kSm4Block, 0);
    WrappedKeyPair result;
    bool ok = RAND_bytes(sessionKey, sizeof sessionKey) == 1;
    if (ok) {
        Pkey key = PublicKeyOf(wrappingKey);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
        size_t length = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        result.wrappedKey.resize(length);
        ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_encrypt(ctx.get(), result.wrappedKey.data(), &length, sessionKey, sizeof sessionKey) == 1;
        result.wrappedKey.resize(length);
    }
    if (ok) {
        std::memcpy(plain.data(), &record, sizeof record);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        result.encryptedRecord.resize(plain.size());
        int written = 0, tail = 0;
        ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, sessionKey, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
             EVP_EncryptUpdate(ctx.get(), result.encryptedRecord.data(), &written, plain.data(),
                               static_cast<int>(plain.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx.get(), result.encryptedRecord.data() + written, &tail) == 1;
    }
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) throw CryptoFailure("cannot wrap the key pair");
    return result;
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
        }
    }
    ~TargetContainer() {
        auto close = SKF(SKF_CloseContainer);
        if (handle_ && close.available()) close(handle_);
    }
    TargetContainer(const TargetContainer&) = delete;
    TargetContainer& operator=(const TargetContainer&) = delete;

    HCONTAINER handle() const { return handle_; }

private:
    HCONTAINER handle_ = nullptr;
};

// The key's work for a container is the user's: logged in with --pin, the key's
// own login, or the PIN asked for when the key wants one.
void AsContainerUser(const char* command, const RsaOptions& options, const OpenedApplication& application,
                     const char* function, const std::function<ULONG()>& operation) {
    AsUser(command, options.parsed, application.handle(), function, operation);
}

RSAPUBLICKEYBLOB GenerateInContainer(const char* command, const RsaOptions& options,
                                     const OpenedApplication& application, HCONTAINER container) {
    RSAPUBLICKEYBLOB blob{};
    AsContainerUser(command, options, application, "SKF_GenRSAKeyPair",
                    [&] { return SKF(SKF_GenRSAKeyPair)(container, kRsaBits, &blob); });
    return blob;
}

// ---- gen rsa ----

// The key hands an RSA public key out only now: keep it in the application's
// file of RSA public keys, where the PKCS#11 module finds it too.
void StoreRsaPublicKeyRecord(const OpenedApplication& application, ULONG index, const RSAPUBLICKEYBLOB& blob) {
    const FunctionTable& f = Functions();
    tolvex::SkfFileCalls calls{f.SKF_CreateFile, f.SKF_ReadFile, f.SKF_WriteFile};
    if (!calls.createFile || !calls.readFile || !calls.writeFile)
        throw ToolError(kExitNotLoaded, "the file functions are not available in this library build");
    Check("SKF_WriteFile", tolvex::StoreRsaPublicKey(calls, application.handle(), index, blob));
}

int RunGenRsa(Session& session, const Arguments& arguments) {
    RsaOptions options = ParseRsaOptions("gen", arguments, {"app", "pin", "container", "out"});
    ExpectArgumentCount("gen rsa", options.positional, 1);
    ULONG index = RequireContainer("gen", options);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    TargetContainer container(application.handle(), index);
    RSAPUBLICKEYBLOB blob = GenerateInContainer("gen rsa", options, application, container.handle());
    StoreRsaPublicKeyRecord(application, index, blob);
    WriteOutput(options.outputFile, PublicKeyPem(blob));
    return kExitOk;
}

// ---- sign --rsa ----

int RunSignRsa(Session& session, const Arguments& arguments) {
    RsaOptions options = ParseRsaOptions("sign", arguments, {"app", "pin", "container", "hash", "out"}, {"rsa"});
    ExpectArgumentCount("sign", options.positional, 1);
    ULONG index = RequireContainer("sign", options);
    const HashKind& hash = ChooseHash("sign", options.hash);
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadFileBytes("sign", options.positional[0]));

    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    OpenedContainer container(application.handle(), ContainerName(index));
    std::vector<uint8_t> signature(kSignatureSize);
    ULONG length = kSignatureSize;
    AsContainerUser("sign", options, application, "SKF_RSASignData", [&] {
        return SKF(SKF_RSASignData)(container.handle(), digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), &length);
    });
    signature.resize(length);
    WriteOutput(options.outputFile,
                options.outputFile.empty() ? ToHex(signature) + "\n" : std::string(signature.begin(), signature.end()));
    return kExitOk;
}

// ---- verify --rsa ----

// A signature file holds the raw bytes, or their hexadecimal form as sign prints it.
std::vector<uint8_t> ReadSignature(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes("verify", path);
    if (bytes.size() == kSignatureSize) return bytes;
    return ParseHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int RunVerifyRsa(Session& session, const Arguments& arguments) {
    RsaOptions options = ParseRsaOptions("verify", arguments, {"pubkey", "signature", "hash"}, {"rsa"});
    ExpectArgumentCount("verify", options.positional, 1);
    if (options.publicKeyFile.empty() || options.signatureFile.empty())
        throw UsageError("verify: --pubkey FILE and --signature FILE are required");
    const HashKind& hash = ChooseHash("verify", options.hash);
    std::vector<uint8_t> digestInfo = DigestInfoOf(hash, ReadFileBytes("verify", options.positional[0]));
    RSAPUBLICKEYBLOB blob =
        PublicRecordOf(ReadKeyFile("verify", options.publicKeyFile, false).get(), options.publicKeyFile);
    std::vector<uint8_t> signature = ReadSignature(options.signatureFile);

    ConnectedDevice device(ChooseDevice(session));
    ULONG code = SKF(SKF_RSAVerify)(device.handle(), &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                                    signature.data(), static_cast<ULONG>(signature.size()));
    if (code == SAR_FAIL)
        throw ToolError(kExitSkfFailed, "signature NOT valid (SKF_RSAVerify: " + DescribeSar(code) + ")");
    Check("SKF_RSAVerify", code);
    std::cout << "signature valid\n";
    return kExitOk;
}

// ---- pubkey --rsa ----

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
                                        "only when it generates the pair (skftool gen rsa ... --out FILE)");
}

int RunPubkeyRsa(Session& session, const Arguments& arguments) {
    RsaOptions options = ParseRsaOptions("pubkey", arguments, {"app", "container", "out"}, {"rsa", "pem"});
    ExpectArgumentCount("pubkey", options.positional, 0);
    ULONG index = RequireContainer("pubkey", options);
    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    OpenedContainer container(application.handle(), ContainerName(index));
    RSAPUBLICKEYBLOB blob = PublicKeyFromCertificate(container.handle(), index);
    WriteOutput(options.outputFile, options.pem ? PublicKeyPem(blob) : PublicKeyText(blob));
    return kExitOk;
}

// ---- rsa-import ----

// The private-key record, wiped however the command ends.
struct PrivateRecord {
    RSAPRIVATEKEYBLOB value;
    PrivateRecord() = default;
    PrivateRecord(const PrivateRecord&) = delete;
    PrivateRecord& operator=(const PrivateRecord&) = delete;
    ~PrivateRecord() { OPENSSL_cleanse(&value, sizeof value); }
};

int RunRsaImport(Session& session, const Arguments& arguments) {
    RsaOptions options = ParseRsaOptions("rsa-import", arguments, {"app", "pin", "container", "wrapping-key"});
    ExpectArgumentCount("rsa-import", options.positional, 1);
    ULONG index = RequireContainer("rsa-import", options);
    const std::string& keyFile = options.positional[0];
    PrivateRecord record;
    PrivateRecordOf(ReadKeyFile("rsa-import", keyFile, true).get(), keyFile, record.value);

    ConnectedDevice device(ChooseDevice(session));
    OpenedApplication application(device, options.application);
    TargetContainer container(application.handle(), index);
    // The key unwraps with the container's own private key. Without a wrapping key
    // given, the container gets a fresh pair to receive the import, which then
    // replaces it.
    RSAPUBLICKEYBLOB wrappingKey =
        options.wrappingKeyFile.empty()
            ? GenerateInContainer("rsa-import", options, application, container.handle())
            : PublicRecordOf(ReadKeyFile("rsa-import", options.wrappingKeyFile, false).get(), options.wrappingKeyFile);
    WrappedKeyPair wrapped = WrapForContainer(wrappingKey, record.value);
    AsContainerUser("rsa-import", options, application, "SKF_ImportRSAKeyPair", [&] {
        return SKF(SKF_ImportRSAKeyPair)(container.handle(), ULONG{SGD_SM4_ECB}, wrapped.wrappedKey.data(),
                                         static_cast<ULONG>(wrapped.wrappedKey.size()),
                                         wrapped.encryptedRecord.data(),
                                         static_cast<ULONG>(wrapped.encryptedRecord.size()));
    });
    std::cout << "RSA-2048 key pair from " << keyFile << " imported into " << ContainerName(index) << '\n';
    return kExitOk;
}

}  // namespace

// What the commands that use a container's key need, for their help texts.
#define SKFTOOL_RSA_ACCESS_HELP                                                              \
    "\nOptions: --app NAME (required), the application to work in; --pin PIN logs the\n"   \
    "user in first, otherwise the key's own login (skftool pin verify) is used and the\n" \
    "PIN is asked for (without echo, or a line of standard input) only when the key\n"    \
    "wants one."

const CommandGroup& RsaCommands() {
    static const CommandGroup group{
        "RSA",
        {
            {"gen", "rsa --app NAME --container N [--out FILE]",
             "Generate an RSA-2048 key pair in a container.\n"
             "The key generates the pair in ContainerN (N = 0, 1 or 2; created when its slot\n"
             "is free) and hands out the public key, printed as PEM or written to FILE\n"
             "(SKF_GenRSAKeyPair). Keep it: the key gives an RSA public key out only here."
             SKFTOOL_RSA_ACCESS_HELP,
             RunGenRsa, ClaimsGen},
            {"sign", "--rsa --app NAME --container N [--hash H] [--out SIG] FILE",
             "Sign a file with a container's RSA key.\n"
             "Hashes FILE with H (sha256, the default, or sm3), builds the DigestInfo and has\n"
             "the key sign it with PKCS#1 v1.5 padding (SKF_RSASignData). The 256-byte\n"
             "signature is printed in hexadecimal, or written raw to SIG; for SHA-256,\n"
             "`openssl dgst -sha256 -verify PUB.pem -signature SIG FILE` checks it."
             SKFTOOL_RSA_ACCESS_HELP,
             RunSignRsa, ClaimsRsaFlag},
            {"verify", "--rsa --pubkey PUB --signature SIG [--hash H] FILE",
             "Verify an RSA signature of a file.\n"
             "Checks the signature in SIG (raw, or hexadecimal as sign prints it) of FILE\n"
             "with the RSA-2048 public key in PUB (PEM or DER) and H as for sign\n"
             "(SKF_RSAVerify, which the library does in software). Prints \"signature\n"
             "valid\"; an invalid signature exits with 1.",
             RunVerifyRsa, ClaimsRsaFlag},
            {"pubkey", "--rsa --app NAME --container N [--pem] [--out FILE]",
             "Show the RSA public key of a container's certificate.\n"
             "After generation the key keeps an RSA public key only inside the container's\n"
             "certificates: the key of the signature certificate (else of the encryption\n"
             "certificate) is shown as modulus and exponent, or as PEM with --pem, on\n"
             "standard output or in FILE (SKF_ExportCertificate).",
             RunPubkeyRsa, ClaimsRsaFlag},
            {"rsa-import", "--app NAME --container N [--wrapping-key PUB] KEY",
             "Import an RSA-2048 key pair into a container.\n"
             "Reads the private key KEY (PEM or DER), wraps it for the container the way a\n"
             "provisioning tool does (a fresh SM4 key encrypted to the container's RSA public\n"
             "key, the private-key record SM4-ECB encrypted under it) and imports it\n"
             "(SKF_ImportRSAKeyPair); the imported pair replaces the container's pair. PUB is\n"
             "the public key of the pair the container holds; without it the container first\n"
             "generates a pair to receive the import."
             SKFTOOL_RSA_ACCESS_HELP,
             RunRsaImport},
        },
    };
    return group;
}

#undef SKFTOOL_RSA_ACCESS_HELP

}  // namespace skftool
