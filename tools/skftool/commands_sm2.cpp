// SM2 commands: pubkey, sign, verify, encrypt, decrypt, import-envelope, agree.
// Keys, signatures and ciphertexts are read and written in the forms OpenSSL
// uses (sm2_formats.h), so the key's work can be checked with `openssl`.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "api.h"
#include "commands.h"
#include "output.h"
#include "sm2_formats.h"

namespace skftool {

namespace {

constexpr ULONG kLargestContainerIndex = 2;
constexpr size_t kUpdatePiece = 4096;        // bytes per SKF_DigestUpdate; the library splits further
constexpr size_t kLargestPlaintext = 128;    // what one SM2 encryption on the key takes
constexpr size_t kSessionKeyCheckSize = 16;  // one SM4 block
constexpr const char* kDefaultId = "1234567812345678";

// ---- arguments ----

std::string Required(const char* command, const ParsedArguments& parsed, const char* option, const char* meaning) {
    if (!parsed.Has(option))
        throw UsageError(std::string(command) + ": --" + option + " " + meaning + " is required (see skftool " +
                         command + " --help)");
    return parsed.Value(option);
}

std::string ContainerName(const char* command, const std::string& index) {
    return "Container" + std::to_string(ParseUnsigned(command, "the container index", index, kLargestContainerIndex));
}

// The SM2 signer's identity: --id, or the default identity of GM/T 0009.
std::string SignerId(const char* command, const ParsedArguments& parsed, const char* option = "id") {
    std::string id = parsed.Value(option, kDefaultId);
    if (id.empty()) throw UsageError(std::string(command) + ": --" + option + " must not be empty");
    return id;
}

// ---- key objects ----

// One container of one application on one key, opened for a command.
struct ContainerOnKey {
    ConnectedDevice device;
    OpenedApplication application;
    OpenedContainer container;

    ContainerOnKey(const std::string& deviceName, const std::string& applicationName, const std::string& containerName)
        : device(deviceName), application(device, applicationName), container(application.handle(), containerName) {}
};

ECCPUBLICKEYBLOB ExportPublicKey(HCONTAINER container, bool signature) {
    ECCPUBLICKEYBLOB key{};
    ULONG size = sizeof key;
    Must(SKF(SKF_ExportPublicKey), container, BOOL{signature ? TRUE : FALSE}, reinterpret_cast<BYTE*>(&key), &size);
    return key;
}

std::string PointText(const ECCPUBLICKEYBLOB& key) {
    Bytes point = PointOf(key);
    return "x: " + ToHex(point.data(), kSm2CoordinateSize) +
           "\ny: " + ToHex(point.data() + kSm2CoordinateSize, kSm2CoordinateSize) + "\n";
}

// SM3(Z ‖ data) on the key, Z from the signer's public key and identity.
Bytes DigestWithSigner(DEVHANDLE device, ECCPUBLICKEYBLOB& signer, std::string id, Bytes& data) {
    ClosedHandle hash;
    Must(SKF(SKF_DigestInit), device, ULONG{SGD_SM3}, &signer, reinterpret_cast<BYTE*>(id.data()),
         static_cast<ULONG>(id.size()), hash.out());
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG piece = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        Must(SKF(SKF_DigestUpdate), hash.get(), data.data() + offset, piece);
    }
    Bytes digest(32);
    ULONG length = static_cast<ULONG>(digest.size());
    Must(SKF(SKF_DigestFinal), hash.get(), digest.data(), &length);
    digest.resize(length);
    return digest;
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- pubkey ----

int RunPubkey(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("pubkey", arguments, {"app", "container", "out"}, {"enc", "pem"});
    ExpectArgumentCount("pubkey", parsed.positional, 0);
    std::string application = Required("pubkey", parsed, "app", "APP");
    std::string container = ContainerName("pubkey", Required("pubkey", parsed, "container", "N"));
    ContainerOnKey key(ChooseDevice(session), application, container);
    ECCPUBLICKEYBLOB publicKey = ExportPublicKey(key.container.handle(), !parsed.Has("enc"));
    WriteOutput(parsed.Value("out"), parsed.Has("pem") ? Sm2PublicKeyPem(publicKey) : PointText(publicKey));
    return kExitOk;
}

// ---- sign and verify ----

int RunSign(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("sign", arguments, {"app", "container", "id", "out", "pin"}, {"raw"});
    ExpectArgumentCount("sign", parsed.positional, 1);
    std::string application = Required("sign", parsed, "app", "APP");
    std::string container = ContainerName("sign", Required("sign", parsed, "container", "N"));
    std::string id = SignerId("sign", parsed);
    Bytes message = ReadFileBytes("sign", parsed.positional[0]);

    ContainerOnKey key(ChooseDevice(session), application, container);
    ECCPUBLICKEYBLOB signer = ExportPublicKey(key.container.handle(), true);
    Bytes digest = DigestWithSigner(key.device.handle(), signer, id, message);
    ECCSIGNATUREBLOB signature{};
    AsUser("sign", parsed, key.application.handle(), "SKF_ECCSignData", [&] {
        return SKF(SKF_ECCSignData)(key.container.handle(), digest.data(), static_cast<ULONG>(digest.size()),
                                    &signature);
    });
    Bytes encoded;
    if (parsed.Has("raw")) {
        encoded.assign(signature.r + 32, signature.r + 64);
        encoded.insert(encoded.end(), signature.s + 32, signature.s + 64);
    } else {
        encoded = SignatureDer(signature);
    }
    WriteOutput(parsed.Value("out"), AsText(encoded));
    return kExitOk;
}

int RunVerify(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("verify", arguments, {"pubkey", "id"});
    ExpectArgumentCount("verify", parsed.positional, 2);
    std::string keyFile = Required("verify", parsed, "pubkey", "FILE");
    ECCPUBLICKEYBLOB signer = ParseSm2PublicKey("verify", keyFile, ReadFileBytes("verify", keyFile));
    std::string id = SignerId("verify", parsed);
    Bytes message = ReadFileBytes("verify", parsed.positional[0]);
    ECCSIGNATUREBLOB signature =
        ParseSignature("verify", parsed.positional[1], ReadFileBytes("verify", parsed.positional[1]));

    ConnectedDevice device(ChooseDevice(session));
    Bytes digest = DigestWithSigner(device.handle(), signer, id, message);
    ULONG code =
        SKF(SKF_ECCVerify)(device.handle(), &signer, digest.data(), static_cast<ULONG>(digest.size()), &signature);
    if (code == TOLVEX_SAR_KEY_STATUS_115)
        throw ToolError(kExitSkfFailed, "the signature is NOT valid (SKF_ECCVerify: " + DescribeSar(code) + ")");
    Check("SKF_ECCVerify", code);
    std::cout << "signature valid\n";
    return kExitOk;
}

// ---- encrypt and decrypt ----

int RunEncrypt(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("encrypt", arguments, {"pubkey", "out"}, {"raw"});
    ExpectArgumentCount("encrypt", parsed.positional, 1);
    std::string keyFile = Required("encrypt", parsed, "pubkey", "FILE");
    ECCPUBLICKEYBLOB recipient = ParseSm2PublicKey("encrypt", keyFile, ReadFileBytes("encrypt", keyFile));
    Bytes plaintext = ReadFileBytes("encrypt", parsed.positional[0]);
    if (plaintext.empty() || plaintext.size() > kLargestPlaintext)
        throw UsageError("encrypt: " + parsed.positional[0] + " has " + std::to_string(plaintext.size()) +
                         " bytes; SM2 encryption on the key takes 1 to 128");

    ConnectedDevice device(ChooseDevice(session));
    CipherRecord cipher(plaintext.size());
    Must(SKF(SKF_ExtECCEncrypt), device.handle(), &recipient, plaintext.data(), static_cast<ULONG>(plaintext.size()),
         cipher.get());
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    WriteOutput(parsed.Value("out"), AsText(parsed.Has("raw") ? CiphertextRaw(cipher) : CiphertextDer(cipher)));
    return kExitOk;
}

int RunDecrypt(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("decrypt", arguments, {"app", "container", "out", "pin"});
    ExpectArgumentCount("decrypt", parsed.positional, 1);
    std::string application = Required("decrypt", parsed, "app", "APP");
    std::string container = ContainerName("decrypt", Required("decrypt", parsed, "container", "N"));
    CipherRecord cipher =
        ParseCiphertext("decrypt", parsed.positional[0], ReadFileBytes("decrypt", parsed.positional[0]));

    ContainerOnKey key(ChooseDevice(session), application, container);
    Bytes plaintext(cipher.get()->CipherLen);
    ULONG length = static_cast<ULONG>(plaintext.size());
    AsUser("decrypt", parsed, key.application.handle(), "SKF_ECCDecrypt",
           [&] { return SKF(SKF_ECCDecrypt)(key.container.handle(), cipher.get(), plaintext.data(), &length); });
    plaintext.resize(length);
    std::string text = AsText(plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    WriteOutput(parsed.Value("out"), text);
    OPENSSL_cleanse(text.data(), text.size());
    return kExitOk;
}

// ---- import-envelope ----

int RunImportEnvelope(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("import-envelope", arguments, {"app", "container", "pin"});
    ExpectArgumentCount("import-envelope", parsed.positional, 1);
    std::string application = Required("import-envelope", parsed, "app", "APP");
    std::string container = ContainerName("import-envelope", Required("import-envelope", parsed, "container", "N"));
    Bytes file = ReadFileBytes("import-envelope", parsed.positional[0]);
    if (file.size() != sizeof(ENVELOPEDKEYBLOB))
        throw UsageError("import-envelope: " + parsed.positional[0] + " has " + std::to_string(file.size()) +
                         " bytes; an ENVELOPEDKEYBLOB record has " + std::to_string(sizeof(ENVELOPEDKEYBLOB)));
    ENVELOPEDKEYBLOB envelope;
    std::memcpy(&envelope, file.data(), sizeof envelope);

    ContainerOnKey key(ChooseDevice(session), application, container);
    AsUser("import-envelope", parsed, key.application.handle(), "SKF_ImportECCKeyPair",
           [&] { return SKF(SKF_ImportECCKeyPair)(key.container.handle(), &envelope); });
    std::cout << "encryption key pair imported into " << container << "\n" << PointText(envelope.PubKey);
    return kExitOk;
}

// ---- agree ----

// SM4-ECB of one block under a session key: the agreed keys are compared by
// what they do, never shown.
Bytes EncryptCheckBlock(HANDLE sessionKey, const Bytes& block, bool encrypt) {
    BLOCKCIPHERPARAM param{};
    Must(encrypt ? SKF(SKF_EncryptInit) : SKF(SKF_DecryptInit), sessionKey, param);
    Bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    Bytes in = block;
    Must(encrypt ? SKF(SKF_Encrypt) : SKF(SKF_Decrypt), sessionKey, in.data(), static_cast<ULONG>(in.size()),
         out.data(), &length);
    return out;
}

int RunAgree(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions(
        "agree", arguments,
        {"app", "container", "pin", "peer-device", "peer-app", "peer-container", "peer-pin", "id", "peer-id"});
    ExpectArgumentCount("agree", parsed.positional, 0);
    std::string application = Required("agree", parsed, "app", "APP");
    std::string container = ContainerName("agree", Required("agree", parsed, "container", "N"));
    std::string peerContainer = ContainerName("agree", Required("agree", parsed, "peer-container", "M"));
    std::string peerApplication = parsed.Value("peer-app", application);
    std::string id = SignerId("agree", parsed, "id");
    std::string peerId = SignerId("agree", parsed, "peer-id");
    if (id.size() > 32 || peerId.size() > 32) throw UsageError("agree: an identity has at most 32 bytes");
    std::string deviceName = ChooseDevice(session);
    std::string peerDeviceName = parsed.Value("peer-device", deviceName);
    // Both containers in one application of one key: one login serves both sides.
    bool onePin = peerDeviceName == deviceName && peerApplication == application;
    const char* peerPin = onePin ? "pin" : "peer-pin";
    std::string initiatorPrompt = onePin ? "User PIN" : "User PIN of " + application + " (initiator)";
    std::string responderPrompt = onePin ? "User PIN" : "User PIN of " + peerApplication + " (responder)";

    ContainerOnKey initiator(deviceName, application, container);
    ContainerOnKey responder(peerDeviceName, peerApplication, peerContainer);

    ECCPUBLICKEYBLOB initiatorKey = ExportPublicKey(initiator.container.handle(), false);
    ECCPUBLICKEYBLOB responderKey = ExportPublicKey(responder.container.handle(), false);
    std::cout << "initiator: " << container << " on " << deviceName << ", ID " << id << ", encryption key\n"
              << PointText(initiatorKey) << "responder: " << peerContainer << " on " << peerDeviceName << ", ID "
              << peerId << ", encryption key\n"
              << PointText(responderKey);

    ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
    ClosedHandle agreement, initiatorSession, responderSession;
    AsUser(
        "agree", parsed, initiator.application.handle(), "SKF_GenerateAgreementDataWithECC",
        [&] {
            return SKF(SKF_GenerateAgreementDataWithECC)(initiator.container.handle(), ULONG{SGD_SM4_ECB},
                                                         &initiatorTemp, reinterpret_cast<BYTE*>(id.data()),
                                                         static_cast<ULONG>(id.size()), agreement.out());
        },
        "pin", initiatorPrompt);
    std::cout << "1. initiator's temporary key (SKF_GenerateAgreementDataWithECC)\n" << PointText(initiatorTemp);
    AsUser(
        "agree", parsed, responder.application.handle(), "SKF_GenerateAgreementDataAndKeyWithECC",
        [&] {
            return SKF(SKF_GenerateAgreementDataAndKeyWithECC)(
                responder.container.handle(), ULONG{SGD_SM4_ECB}, &initiatorKey, &initiatorTemp, &responderTemp,
                reinterpret_cast<BYTE*>(peerId.data()), static_cast<ULONG>(peerId.size()),
                reinterpret_cast<BYTE*>(id.data()), static_cast<ULONG>(id.size()), responderSession.out());
        },
        peerPin, responderPrompt);
    std::cout << "2. responder's temporary key and session key (SKF_GenerateAgreementDataAndKeyWithECC)\n"
              << PointText(responderTemp);
    AsUser(
        "agree", parsed, initiator.application.handle(), "SKF_GenerateKeyWithECC",
        [&] {
            return SKF(SKF_GenerateKeyWithECC)(agreement.get(), &responderKey, &responderTemp,
                                               reinterpret_cast<BYTE*>(peerId.data()),
                                               static_cast<ULONG>(peerId.size()), initiatorSession.out());
        },
        "pin", initiatorPrompt);
    std::cout << "3. initiator's session key (SKF_GenerateKeyWithECC)\n";

    Bytes block(kSessionKeyCheckSize);
    Must(SKF(SKF_GenRandom), initiator.device.handle(), block.data(), static_cast<ULONG>(block.size()));
    Bytes sealed = EncryptCheckBlock(initiatorSession.get(), block, true);
    Bytes opened = EncryptCheckBlock(responderSession.get(), sealed, false);
    std::cout << "4. a random block under the initiator's key:  " << ToHex(sealed) << "\n"
              << "   decrypted with the responder's key:      " << ToHex(opened)
              << (opened == block ? " (the block)\n" : " (NOT the block)\n");
    if (opened != block) throw ToolError(kExitSkfFailed, "the two session keys differ");
    std::cout << "the two keys agree on one SM4 session key\n";
    return kExitOk;
}

}  // namespace

// How the commands that use a private key get the user's login.
#define SM2_PIN_HELP                                                                       \
    "The key uses a private key only for a logged-in user: --pin PIN logs in first;\n"    \
    "without it the key's own login (skftool pin verify) is used, and the PIN is asked\n" \
    "for without echo (a line of standard input when it is no terminal) only when\n"     \
    "the key wants one."

const CommandGroup& Sm2Commands() {
    static const CommandGroup group{
        "SM2",
        {
            {"pubkey", "--app APP --container N [--enc] [--pem] [--out FILE]",
             "Show a container's SM2 public key.\n"
             "Prints x and y of the signature key pair of container N (0 to 2) of application\n"
             "APP in hexadecimal, or with --pem as a PEM SubjectPublicKeyInfo that openssl\n"
             "reads (SKF_ExportPublicKey). --enc chooses the encryption key pair. --out FILE\n"
             "writes to FILE instead of standard output. Needs no PIN.",
             RunPubkey},
            {"sign", "--app APP --container N [--id ID] [--raw] [--out FILE] [--pin PIN] FILE",
             "Sign a file with a container's SM2 signature key.\n"
             "Hashes FILE on the key as SM3(Z || FILE), Z from the container's public key and\n"
             "the signer identity ID (default 1234567812345678) (SKF_DigestInit,\n"
             "SKF_DigestUpdate, SKF_DigestFinal), and has the key sign the digest\n"
             "(SKF_ECCSignData). Writes the signature as DER, what `openssl pkeyutl -verify`\n"
             "and `openssl dgst -verify` read, or with --raw as the 64 bytes r || s, to\n"
             "standard output or --out FILE.\n" SM2_PIN_HELP,
             RunSign},
            {"verify", "--pubkey FILE [--id ID] FILE SIGNATURE",
             "Verify an SM2 signature on the key.\n"
             "Hashes FILE on the key with the signer's Z (public key from the PEM or DER\n"
             "file given with --pubkey, identity ID, default 1234567812345678) and has the\n"
             "key verify SIGNATURE (DER or 64 bytes r || s) (SKF_ECCVerify). Prints\n"
             "\"signature valid\"; an invalid signature fails the command.",
             RunVerify},
            {"encrypt", "--pubkey FILE [--raw] [--out FILE] FILE",
             "Encrypt a file of 1 to 128 bytes to an SM2 public key.\n"
             "The key encrypts FILE to the PEM or DER public key given with --pubkey\n"
             "(SKF_ExtECCEncrypt). Writes the ciphertext in the DER form `openssl pkeyutl\n"
             "-decrypt` reads, or with --raw as C1 || C3 || C2, to standard output or\n"
             "--out FILE.",
             RunEncrypt},
            {"decrypt", "--app APP --container N [--out FILE] [--pin PIN] FILE",
             "Decrypt an SM2 ciphertext with a container's encryption key.\n"
             "FILE holds a DER or raw C1 || C3 || C2 ciphertext; the plaintext goes to\n"
             "standard output or --out FILE (SKF_ECCDecrypt).\n" SM2_PIN_HELP,
             RunDecrypt},
            {"import-envelope", "--app APP --container N [--pin PIN] FILE",
             "Import an enveloped SM2 encryption key pair into a container.\n"
             "FILE holds an ENVELOPEDKEYBLOB record of 388 bytes, as the interface lays it\n"
             "out (a CA makes it with the container's signature public key). The key\n"
             "unwraps it and keeps the pair as the container's encryption key pair\n"
             "(SKF_ImportECCKeyPair).\n" SM2_PIN_HELP,
             RunImportEnvelope},
            {"agree", "--app APP --container N --peer-container M [OPTIONS]",
             "Walk through an SM2 key agreement between two containers.\n"
             "Container N of APP on the key (--device) is the initiator, container M the\n"
             "responder: on the key named by --peer-device (default: the same key), in\n"
             "application --peer-app (default: APP). Both use their encryption key pairs;\n"
             "--id and --peer-id are the identities (default 1234567812345678). Shows each\n"
             "step (SKF_GenerateAgreementDataWithECC, SKF_GenerateAgreementDataAndKeyWithECC,\n"
             "SKF_GenerateKeyWithECC), then encrypts a random block with the initiator's\n"
             "session key and decrypts it with the responder's; the keys themselves are\n"
             "never shown. --pin and --peer-pin are the user PINs of the two applications\n"
             "(one login serves both when they are one application on one key).\n" SM2_PIN_HELP,
             RunAgree},
        },
    };
    return group;
}

}  // namespace skftool
