// Symmetric commands: random, digest, sm4, mac, hmac. Data comes from a file
// or standard input; results go out in hexadecimal, or as raw bytes with
// --format raw.
#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "api.h"
#include "commands.h"
#include "output.h"
#include "sm2_formats.h"

namespace skftool {

namespace {

// Runs random generation, SM3, SM4, CBC-MAC and HMAC on the key device and writes the result as
// hexadecimal or raw bytes. Handlers check their arguments and read the whole input into memory
// before connecting, so a usage error is reported without touching the device. The keyed commands
// first load the key with SKF_SetSymmKey, then follow the same course as digest: Init, Update in
// pieces, Final. The complete result goes to WriteResult last, so a failure on the way leaves no
// partial output.
constexpr ULONG kRandomPerCall = 128;           // the most SKF_GenRandom gives at once
// 1 << 20 is 1048576 bytes, which RunRandom draws in 8192 calls of 128.
constexpr ULONG kLargestRandomRequest = 1 << 20;
// Must stay a multiple of the SM4 block size, because RunSm4 cuts its data at this length: 4096
// bytes are 256 whole blocks.
constexpr size_t kUpdatePiece = 4096;            // bytes per Update call; the library splits further
constexpr size_t kSm4BlockSize = 16;
constexpr size_t kSm4KeySize = 16;
constexpr size_t kHmacKeySize = 32;

using Bytes = std::vector<uint8_t>;

// Key bytes from the command line, wiped when the command is done with them.
struct SecretBytes {
    // Taken by value and moved, so a temporary from ParseHexOf hands over its buffer and no second
    // copy of the key is left behind.
    explicit SecretBytes(Bytes value) : bytes(std::move(value)) {}
    // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on memory that is
    // about to be freed. As a destructor it also runs when an exception ends the command.
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // Without copies there is one buffer to wipe. The declared destructor and the deleted copies
    // also mean there is no move, so an object stays where it was created.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    Bytes bytes;
};

// A result in hexadecimal (the default) or, with --format raw, as bytes; raw bytes
// go to a terminal only when asked for, which --format raw is.
void WriteResult(const char* command, const ParsedArguments& parsed, const Bytes& data) {
    // Hexadecimal output ends in a newline and raw output does not: a 32-byte digest gives 65
    // characters in one form and exactly 32 bytes in the other.
    std::string format = parsed.Value("format");
    Output output(command, parsed.Value("out"));
    output.Write(format == "raw" ? std::string(data.begin(), data.end()) : ToHex(data) + "\n");
}

// The size is in bytes and the message doubles it for digits, so 16 asks for 32. The bytes may be
// a key of the wrong length, so they are wiped before the exception leaves; on success the caller
// takes over that duty.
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
void UpdateInPieces(const char* command, const SkfFunction<Pointer>& update, HANDLE handle, Bytes& data) {
    Progress progress(command, data.size());
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG size = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        Must(update, handle, data.data() + offset, size);
        progress.Advance(size);
    }
}

// An empty IV gives a length of 0 with all other fields zero, which is what ECB and a mac without
// --iv pass on. The copy does not check for room, so callers must pass either nothing or the 16
// bytes ParseHexOf has verified.
BLOCKCIPHERPARAM IvParam(const Bytes& iv) {
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    return param;
}

// ---- random ----

int RunRandom(Session& session, const ParsedArguments& parsed) {
    ULONG count = parsed.Number("count");
    ConnectedDevice device(ChooseDevice(session));
    Bytes random(count);
    Progress progress("random", count);
    // The last piece is whatever remains: a count of 300 is drawn as 128, 128 and 44. The count's
    // upper limit keeps the offset far from overflowing.
    for (ULONG offset = 0; offset < count; offset += kRandomPerCall) {
        ULONG piece = std::min(kRandomPerCall, count - offset);
        Must(SKF(SKF_GenRandom), device.handle(), random.data() + offset, piece);
        progress.Advance(piece);
    }
    WriteResult("random", parsed, random);
    return kExitOk;
}

// ---- digest ----

int RunDigest(Session& session, const ParsedArguments& parsed) {
    // Comparing the two flags for inequality catches exactly the cases where one is given without
    // the other.
    if (parsed.Has("pubkey") != parsed.Has("id"))
        throw UsageError("digest: --pubkey and --id go together (the signer's key and identity)");
    ECCPUBLICKEYBLOB publicKey{};
    bool withSigner = parsed.Has("pubkey");
    std::string keyFile = parsed.Value("pubkey");
    if (withSigner) publicKey = ParseSm2PublicKey("digest", keyFile, ReadFileBytes("digest", keyFile));
    // The SM2 identity hash stores this length in bits in a two-byte field. The 8191 bytes named
    // in the help make 65528 bits and fit; 8192 would make 65536 and would not.
    std::string id = parsed.Value("id");
    Bytes data = ReadInput(parsed);

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle hash;
    // Without a signer the key and identity are null and the length is 0, which gives plain SM3 of
    // the data. With one, the device puts the signer's hash in front of the data.
    Must(SKF(SKF_DigestInit), device.handle(), ULONG{SGD_SM3}, withSigner ? &publicKey : nullptr,
         withSigner ? reinterpret_cast<BYTE*>(id.data()) : nullptr, static_cast<ULONG>(id.size()), hash.out());
    UpdateInPieces("digest", SKF(SKF_DigestUpdate), hash.get(), data);
    Bytes digest(32);
    // Passes in the room available and comes back as the length written, to which the result is
    // then cut.
    ULONG length = static_cast<ULONG>(digest.size());
    Must(SKF(SKF_DigestFinal), hash.get(), digest.data(), &length);
    digest.resize(length);
    WriteResult("digest", parsed, digest);
    return kExitOk;
}

// ---- sm4 ----

int RunSm4(const char* command, bool encrypt, Session& session, const ParsedArguments& parsed) {
    if (parsed.Has("ecb") && parsed.Has("cbc")) throw UsageError(std::string(command) + ": --ecb or --cbc, not both");
    // --iv alone selects CBC, and no option at all selects ECB. The two checks that follow refuse
    // the contradictions: --cbc without --iv, and --ecb with it.
    bool cbc = parsed.Has("cbc") || (parsed.Has("iv") && !parsed.Has("ecb"));
    if (cbc && !parsed.Has("iv")) throw UsageError(std::string(command) + ": CBC needs --iv");
    if (!cbc && parsed.Has("iv")) throw UsageError(std::string(command) + ": ECB takes no --iv");
    SecretBytes key(ParseHexOf(command, "the key", parsed.Value("key"), kSm4KeySize));
    Bytes iv = cbc ? ParseHexOf(command, "the IV", parsed.Value("iv"), kSm4BlockSize) : Bytes();
    Bytes data = ReadInput(parsed);
    // Empty input passes, since 0 is a multiple of 16. The loop below then does not run and the
    // result is empty.
    if (data.size() % kSm4BlockSize != 0)
        throw UsageError(std::string(command) + ": the input is " + std::to_string(data.size()) +
                         " bytes, not a whole number of 16-byte blocks (nothing is padded)");

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle sessionKey;
    // The mode is fixed here, when the key is loaded, through the algorithm identifier; the Init
    // call adds only the IV.
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), static_cast<ULONG>(cbc ? SGD_SM4_CBC : SGD_SM4_ECB),
         sessionKey.out());
    auto update = encrypt ? SKF(SKF_EncryptUpdate) : SKF(SKF_DecryptUpdate);
    Must(encrypt ? SKF(SKF_EncryptInit) : SKF(SKF_DecryptInit), sessionKey.get(), IvParam(iv));
    // Held as SecretBytes because for decryption this is the plaintext, which is wiped like the
    // key.
    SecretBytes output(Bytes(data.size()));
    Progress progress(command, data.size());
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG size = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        // Set anew on each pass, as the call overwrites it. The output goes to the same offset as
        // the input, which works because each piece is whole blocks and SM4 without padding gives
        // back as many bytes as it takes.
        ULONG produced = size;
        Must(update, sessionKey.get(), data.data() + offset, size, output.bytes.data() + offset, &produced);
        progress.Advance(size);
    }
    // All the output has been produced by the Update calls, so Final gets no buffer and is told
    // there is no room; it only closes the operation.
    ULONG rest = 0;
    Must(encrypt ? SKF(SKF_EncryptFinal) : SKF(SKF_DecryptFinal), sessionKey.get(), nullptr, &rest);
    WriteResult(command, parsed, output.bytes);
    return kExitOk;
}

// The command table needs a handler that takes just the session and the arguments, so this and its
// decrypt twin fix the direction and the name used in messages.
int RunSm4Encrypt(Session& session, const ParsedArguments& parsed) {
    return RunSm4("sm4 encrypt", true, session, parsed);
}

int RunSm4Decrypt(Session& session, const ParsedArguments& parsed) {
    return RunSm4("sm4 decrypt", false, session, parsed);
}

// ---- mac ----

int RunMac(Session& session, const ParsedArguments& parsed) {
    SecretBytes key(ParseHexOf("mac", "the key", parsed.Value("key"), kSm4KeySize));
    // Left empty when --iv is absent, which IvParam turns into a zero IV of length 0. Unlike sm4,
    // the input needs no length check, as the MAC accepts data that does not fill its last block.
    Bytes iv = parsed.Has("iv") ? ParseHexOf("mac", "the IV", parsed.Value("iv"), kSm4BlockSize) : Bytes();
    Bytes data = ReadInput(parsed);

    ConnectedDevice device(ChooseDevice(session));
    // Locals are destroyed in reverse order, so the MAC handle goes before the session key it was
    // made from, and both before the device connection.
    ClosedHandle sessionKey, mac;
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), ULONG{SGD_SM4_CBC}, sessionKey.out());
    Must(SKF(SKF_MacInit), sessionKey.get(), IvParam(iv), mac.out());
    UpdateInPieces("mac", SKF(SKF_MacUpdate), mac.get(), data);
    Bytes result(16);
    ULONG length = static_cast<ULONG>(result.size());
    Must(SKF(SKF_MacFinal), mac.get(), result.data(), &length);
    result.resize(length);
    WriteResult("mac", parsed, result);
    return kExitOk;
}

// ---- hmac ----

int RunHmac(Session& session, const ParsedArguments& parsed) {
    // The key must be exactly 32 bytes; shorter or longer HMAC keys are refused and not padded or
    // hashed down.
    SecretBytes key(ParseHexOf("hmac", "the key", parsed.Value("key"), kHmacKeySize));
    Bytes data = ReadInput(parsed);

    ConnectedDevice device(ChooseDevice(session));
    ClosedHandle sessionKey, hmac;
    // The HMAC key is loaded through the same call as an SM4 key; the identifier tells the device
    // what it is for.
    Must(SKF(SKF_SetSymmKey), device.handle(), key.bytes.data(), ULONG{SGD_HMAC_KEY}, sessionKey.out());
    Must(SKF(SKF_HMACInit), sessionKey.get(), hmac.out());
    UpdateInPieces("hmac", SKF(SKF_HMACUpdate), hmac.get(), data);
    Bytes result(32);
    ULONG length = static_cast<ULONG>(result.size());
    Must(SKF(SKF_HMACFinal), hmac.get(), result.data(), &length);
    result.resize(length);
    WriteResult("hmac", parsed, result);
    return kExitOk;
}


// WriteResult compares against "raw" and treats any other value as hexadecimal, so a new choice
// added here needs a branch there.
Arg ResultFormat() { return FormatOption({"hex", "raw"}, "the result's form: hexadecimal, or the bytes as they are"); }

// The length in the help text is not enforced here; each handler checks it through ParseHexOf.
Arg SymmetricKey(const char* help) { return Value("key", "HEX", help).Confidential().Required(); }

// Not marked as required, because these commands read standard input when no file is given.
Arg DataFile() { return InputFile("FILE", "the data"); }

// Encrypt and decrypt share this list, so their options cannot drift apart.
std::vector<Arg> Sm4Args() {
    return {SymmetricKey("the 16-byte key in hexadecimal"),
            Value("iv", "HEX", "the 16-byte IV in hexadecimal, for CBC"),
            Flag("ecb", "electronic codebook, no IV (the default without --iv)"),
            Flag("cbc", "cipher block chaining with --iv (the default with --iv)"), ResultFormat(),
            OutputFile("the result"), DataFile()};
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. Only sm4
// has subcommands, hence its empty argument list and null handler; the other entries run their
// handler directly.
const CommandGroup& SymCommands() {
    static const CommandGroup group{
        "Random numbers, digests, SM4, MAC and HMAC",
        {
            {"random",
             "Draw N random bytes from the key.\n"
             "Bytes from the key's random generator (SKF_GenRandom, at most 128 per call;\n"
             "larger counts take several calls).",
             {Number("count", "N", 1, kLargestRandomRequest, "the number of bytes").What("the byte count")
                  .Positional().Required(),
              ResultFormat(), OutputFile("the bytes")},
             RunRandom},
            {"digest",
             "SM3 digest computed on the key.\n"
             "Hashes FILE, or standard input, with SM3 on the key (SKF_DigestInit,\n"
             "SKF_DigestUpdate, SKF_DigestFinal). With --pubkey and --id the digest is the\n"
             "one an SM2 signature covers: SM3(Z || data), Z computed from the signer's\n"
             "public key and identity.",
             {File("pubkey", "FILE", "the signer's public key: a PEM SubjectPublicKeyInfo of an SM2 key"),
              Value("id", "ID", "the signer's identity, 1 to 8191 bytes"), ResultFormat(), OutputFile("the digest"),
              DataFile()},
             RunDigest},
            {"sm4",
             "SM4 encryption or decryption on the key.\n"
             "Encrypts or decrypts FILE, or standard input, with the 16-byte key\n"
             "(SKF_SetSymmKey, SKF_EncryptInit/SKF_DecryptInit, the Update and Final\n"
             "functions). Nothing is padded: the input must be a whole number of 16-byte blocks.",
             {},
             nullptr,
             {{"encrypt", "Encrypt with SM4 on the key.", Sm4Args(), RunSm4Encrypt},
              {"decrypt", "Decrypt with SM4 on the key.", Sm4Args(), RunSm4Decrypt}}},
            {"mac",
             "SM4 CBC-MAC computed on the key.\n"
             "The 16-byte MAC of FILE, or standard input; the data is zero-padded to whole\n"
             "blocks (SKF_MacInit, SKF_MacUpdate, SKF_MacFinal).",
             {SymmetricKey("the 16-byte key in hexadecimal"),
              Value("iv", "HEX", "the 16-byte IV in hexadecimal (default zero)"), ResultFormat(),
              OutputFile("the MAC"), DataFile()},
             RunMac},
            {"hmac",
             "HMAC-SM3 computed on the key.\n"
             "The 32-byte HMAC-SM3 of FILE, or standard input (SKF_HMACInit,\n"
             "SKF_HMACUpdate, SKF_HMACFinal).",
             {SymmetricKey("the 32-byte key in hexadecimal"), ResultFormat(), OutputFile("the HMAC"), DataFile()},
             RunHmac},
        },
    };
    return group;
}

}  // namespace skftool
