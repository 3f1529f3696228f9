// Symmetric commands: random, digest, sm4, mac, hmac. Data comes from a file
// or standard input; results go out in hexadecimal, or as raw bytes with --raw.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

constexpr ULONG kRandomPerCall = 128;           // the most SKF_GenRandom gives at once
constexpr ULONG kLargestRandomRequest = 1 << 20;
constexpr size_t kUpdatePiece = 4096;            // bytes per Update call; the library splits further
constexpr size_t kSm4BlockSize = 16;
constexpr size_t kSm4KeySize = 16;
constexpr size_t kHmacKeySize = 32;
constexpr size_t kSm2CoordinateSize = 32;

using Bytes = std::vector<uint8_t>;

// Key bytes from the command line, wiped when the command is done with them.
struct SecretBytes {
    explicit SecretBytes(Bytes value) : bytes(std::move(value)) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    Bytes bytes;
};

// A handle that SKF_CloseHandle closes when it goes out of scope.
class ClosedHandle {
public:
    ClosedHandle() = default;
    ~ClosedHandle() {
        auto close = SKF(SKF_CloseHandle);
        if (handle_ && close.available()) close(handle_);
    }
    ClosedHandle(const ClosedHandle&) = delete;
    ClosedHandle& operator=(const ClosedHandle&) = delete;

    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// The options a command takes: flags without a value, options with one
// ("--name VALUE" or "--name=VALUE"), and the positional arguments.
struct FlagsAndOptions {
    std::set<std::string> flags;
    std::map<std::string, std::string> values;
    Arguments positional;

    bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
    std::string Value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

FlagsAndOptions ParseFlagsAndOptions(const char* command, const Arguments& arguments,
                                     const std::set<std::string>& flags, const std::set<std::string>& valued) {
    FlagsAndOptions parsed;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(argument);
            continue;
        }
        size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        if (flags.count(name) && equals == std::string::npos) {
            parsed.flags.insert(name);
        } else if (valued.count(name)) {
            if (equals != std::string::npos) {
                parsed.values[name] = argument.substr(equals + 1);
            } else if (++i < arguments.size()) {
                parsed.values[name] = arguments[i];
            } else {
                throw UsageError(std::string(command) + ": " + name + " needs a value");
            }
        } else {
            throw UsageError(std::string(command) + ": unknown option " + argument + " (see skftool " + command +
                             " --help)");
        }
    }
    return parsed;
}

// The one input file of a command, or standard input when none (or "-") is named.
Bytes ReadInput(const char* command, const Arguments& positional) {
    if (positional.size() > 1) throw UsageError(std::string(command) + ": at most one input file");
    if (positional.empty() || positional[0] == "-") {
        return Bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::ifstream file(positional[0], std::ios::binary);
    if (!file) throw UsageError(std::string(command) + ": cannot read " + positional[0]);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteOutput(const Bytes& data, bool raw) {
    if (raw)
        std::cout.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    else
        std::cout << ToHex(data) << '\n';
    std::cout.flush();
}

Bytes ParseHexOf(const char* command, const char* what, const std::string& text, size_t size) {
    Bytes bytes = ParseHex(text);
    if (bytes.size() != size) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw UsageError(std::string(command) + ": " + what + " must be " + std::to_string(size) + " bytes (" +
                         std::to_string(2 * size) + " hexadecimal digits)");
    }
    return bytes;
}

// Feeds data to an Update function in pieces its length argument can carry.
template <typename Pointer>
void UpdateInPieces(const SkfFunction<Pointer>& update, HANDLE handle, Bytes& data) {
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG size = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        Must(update, handle, data.data() + offset, size);
    }
}

BLOCKCIPHERPARAM IvParam(const Bytes& iv) {
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    return param;
}

// ---- random ----

int RunRandom(Session& session, const Arguments& arguments) {
    FlagsAndOptions parsed = ParseFlagsAndOptions("random", arguments, {"--raw"}, {});
    ExpectArgumentCount("random", parsed.positional, 1);
    ULONG count = ParseUnsigned("random", "the byte count", parsed.positional[0], kLargestRandomRequest);
    if (count == 0) throw UsageError("random: ask for at least one byte");
    ConnectedDevice device(ChooseDevice(session));
    Bytes random(count);
    for (ULONG offset = 0; offset < count; offset += kRandomPerCall)
        Must(SKF(SKF_GenRandom), device.handle(), random.data() + offset, std::min(kRandomPerCall, count - offset));
    WriteOutput(random, parsed.Has("--raw"));
    return kExitOk;
}

// ---- digest ----

// The SM2 public key of a PEM SubjectPublicKeyInfo file, as the record the library reads.
ECCPUBLICKEYBLOB ReadSm2PublicKey(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (!file) throw UsageError("digest: cannot read " + path);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    if (!key) throw UsageError("digest: " + path + " holds no PEM public key");
    char group[32] = {};
    size_t groupLength = 0;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    bool sm2 = EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) == 1 && std::string(group) == "SM2";
    bool ok = sm2 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
              BN_bn2binpad(x, blob.XCoordinate + kSm2CoordinateSize, kSm2CoordinateSize) == kSm2CoordinateSize &&
              BN_bn2binpad(y, blob.YCoordinate + kSm2CoordinateSize, kSm2CoordinateSize) == kSm2CoordinateSize;
    BN_free(x);
    BN_free(y);
    EVP_PKEY_free(key);
    if (!sm2) throw UsageError("digest: " + path + " is not an SM2 public key");
    if (!ok) throw UsageError("digest: cannot read the point of the SM2 public key in " + path);
    return blob;
}

int RunDigest(Session& session, const Arguments& arguments) {
    FlagsAndOptions parsed = ParseFlagsAndOptions("digest", arguments, {"--raw"}, {"--pubkey", "--id"});
    if (parsed.Has("--pubkey") != parsed.Has("--id"))
        throw UsageError("digest: --pubkey and --id go together (the signer's key and identity)");
    ECCPUBLICKEYBLOB publicKey{};
    bool withSigner = parsed.Has("--pubkey");
    if (withSigner) publicKey = ReadSm2PublicKey(parsed.Value("--pubkey"));
    std::string id = parsed.Value("--id");
    Bytes data = ReadInput("digest", parsed.positional);

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle hash;
    Must(SKF(SKF_DigestInit), device.handle(), ULONG{SGD_SM3}, withSigner ? &publicKey : nullptr,
         withSigner ? reinterpret_cast<BYTE*>(id.data()) : nullptr, static_cast<ULONG>(id.size()), hash.out());
    UpdateInPieces(SKF(SKF_DigestUpdate), hash.get(), data);
    Bytes digest(32);
    ULONG length = static_cast<ULONG>(digest.size());
    Must(SKF(SKF_DigestFinal), hash.get(), digest.data(), &length);
    digest.resize(length);
    WriteOutput(digest, parsed.Has("--raw"));
    return kExitOk;
}

// ---- sm4 ----

int RunSm4(Session& session, const Arguments& arguments) {
    FlagsAndOptions parsed = ParseFlagsAndOptions("sm4", arguments, {"--raw", "--ecb", "--cbc"}, {"--key", "--iv"});
    if (parsed.positional.empty() || (parsed.positional[0] != "encrypt" && parsed.positional[0] != "decrypt"))
        throw UsageError("sm4: say encrypt or decrypt (see skftool sm4 --help)");
    bool encrypt = parsed.positional[0] == "encrypt";
    if (!parsed.Has("--key")) throw UsageError("sm4: --key is required");
    if (parsed.Has("--ecb") && parsed.Has("--cbc")) throw UsageError("sm4: --ecb or --cbc, not both");
    bool cbc = parsed.Has("--cbc") || (parsed.Has("--iv") && !parsed.Has("--ecb"));
    if (cbc && !parsed.Has("--iv")) throw UsageError("sm4: CBC needs --iv");
    if (!cbc && parsed.Has("--iv")) throw UsageError("sm4: ECB takes no --iv");
    SecretBytes key(ParseHexOf("sm4", "the key", parsed.Value("--key"), kSm4KeySize));
    Bytes iv = cbc ? ParseHexOf("sm4", "the IV", parsed.Value("--iv"), kSm4BlockSize) : Bytes();
    Bytes data = ReadInput("sm4", Arguments(parsed.positional.begin() + 1, parsed.positional.end()));
    if (data.size() % kSm4BlockSize != 0)
        throw UsageError("sm4: the input is " + std::to_string(data.size()) +
                         " bytes, not a whole number of 16-byte blocks (nothing is padded)");

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle sessionKey;
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), static_cast<ULONG>(cbc ? SGD_SM4_CBC : SGD_SM4_ECB),
         sessionKey.out());
    auto update = encrypt ? SKF(SKF_EncryptUpdate) : SKF(SKF_DecryptUpdate);
    Must(encrypt ? SKF(SKF_EncryptInit) : SKF(SKF_DecryptInit), sessionKey.get(), IvParam(iv));
    SecretBytes output(Bytes(data.size()));
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG size = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        ULONG produced = size;
        Must(update, sessionKey.get(), data.data() + offset, size, output.bytes.data() + offset, &produced);
    }
    ULONG rest = 0;
    Must(encrypt ? SKF(SKF_EncryptFinal) : SKF(SKF_DecryptFinal), sessionKey.get(), nullptr, &rest);
    WriteOutput(output.bytes, parsed.Has("--raw"));
    return kExitOk;
}

// ---- mac ----

int RunMac(Session& session, const Arguments& arguments) {
    FlagsAndOptions parsed = ParseFlagsAndOptions("mac", arguments, {"--raw"}, {"--key", "--iv"});
    if (!parsed.Has("--key")) throw UsageError("mac: --key is required");
    SecretBytes key(ParseHexOf("mac", "the key", parsed.Value("--key"), kSm4KeySize));
    Bytes iv = parsed.Has("--iv") ? ParseHexOf("mac", "the IV", parsed.Value("--iv"), kSm4BlockSize) : Bytes();
    Bytes data = ReadInput("mac", parsed.positional);

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle sessionKey, mac;
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), ULONG{SGD_SM4_CBC}, sessionKey.out());
    Must(SKF(SKF_MacInit), sessionKey.get(), IvParam(iv), mac.out());
    UpdateInPieces(SKF(SKF_MacUpdate), mac.get(), data);
    Bytes result(16);
    ULONG length = static_cast<ULONG>(result.size());
    Must(SKF(SKF_MacFinal), mac.get(), result.data(), &length);
    result.resize(length);
    WriteOutput(result, parsed.Has("--raw"));
    return kExitOk;
}

// ---- hmac ----

int RunHmac(Session& session, const Arguments& arguments) {
    FlagsAndOptions parsed = ParseFlagsAndOptions("hmac", arguments, {"--raw"}, {"--key"});
    if (!parsed.Has("--key")) throw UsageError("hmac: --key is required");
    SecretBytes key(ParseHexOf("hmac", "the key", parsed.Value("--key"), kHmacKeySize));
    Bytes data = ReadInput("hmac", parsed.positional);

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle sessionKey, hmac;
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), ULONG{SGD_HMAC_KEY}, sessionKey.out());
    Must(SKF(SKF_HMACInit), sessionKey.get(), hmac.out());
    UpdateInPieces(SKF(SKF_HMACUpdate), hmac.get(), data);
    Bytes result(32);
    ULONG length = static_cast<ULONG>(result.size());
    Must(SKF(SKF_HMACFinal), hmac.get(), result.data(), &length);
    result.resize(length);
    WriteOutput(result, parsed.Has("--raw"));
    return kExitOk;
}

}  // namespace

const CommandGroup& SymCommands() {
    static const CommandGroup group{
        "Random numbers, digests, SM4, MAC and HMAC",
        {
            {"random", "N [--raw]",
             "Draw N random bytes from the key.\n"
             "Prints N bytes from the key's random generator (SKF_GenRandom, at most 128\n"
             "per call; larger counts take several calls) in hexadecimal, or as they are\n"
             "with --raw.",
             RunRandom},
            {"digest", "[--pubkey FILE --id ID] [FILE] [--raw]",
             "SM3 digest computed on the key.\n"
             "Hashes FILE, or standard input, with SM3 on the key (SKF_DigestInit,\n"
             "SKF_DigestUpdate, SKF_DigestFinal). With --pubkey and --id the digest is the\n"
             "one an SM2 signature covers: SM3(Z || data), Z computed from the signer's\n"
             "public key (a PEM SubjectPublicKeyInfo file of an SM2 key) and the identity\n"
             "ID (text, 1 to 8191 bytes). Output in hexadecimal, or raw with --raw.",
             RunDigest},
            {"sm4", "encrypt|decrypt --key HEX [--iv HEX] [--ecb|--cbc] [FILE] [--raw]",
             "SM4 encryption or decryption on the key.\n"
             "Encrypts or decrypts FILE, or standard input, with the 16-byte key HEX\n"
             "(SKF_SetSymmKey, SKF_EncryptInit/SKF_DecryptInit, the Update and Final\n"
             "functions). --cbc (the default when --iv is given) chains with the 16-byte\n"
             "IV; --ecb (the default otherwise) takes no IV. Nothing is padded: the input\n"
             "must be a whole number of 16-byte blocks. Output in hexadecimal, or raw with\n"
             "--raw.",
             RunSm4},
            {"mac", "--key HEX [--iv HEX] [FILE] [--raw]",
             "SM4 CBC-MAC computed on the key.\n"
             "The 16-byte MAC of FILE, or standard input, with the 16-byte key HEX and the\n"
             "16-byte IV (zero without --iv); the data is zero-padded to whole blocks\n"
             "(SKF_MacInit, SKF_MacUpdate, SKF_MacFinal). Output in hexadecimal, or raw\n"
             "with --raw.",
             RunMac},
            {"hmac", "--key HEX [FILE] [--raw]",
             "HMAC-SM3 computed on the key.\n"
             "The 32-byte HMAC-SM3 of FILE, or standard input, with the 32-byte key HEX\n"
             "(SKF_HMACInit, SKF_HMACUpdate, SKF_HMACFinal). Output in hexadecimal, or raw\n"
             "with --raw.",
             RunHmac},
        },
    };
    return group;
}

}  // namespace skftool
