// SM2 commands: sm2 pubkey, sign, verify, encrypt, decrypt, import-envelope, agree
// (sm2 gen is in commands_keygen.cpp).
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
    return skftool::ContainerName(ParseContainerIndex(command, index));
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
    Progress progress("SM3 with Z", data.size());
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG piece = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        Must(SKF(SKF_DigestUpdate), hash.get(), data.data() + offset, piece);
        progress.Advance(piece);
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
    ParsedArguments parsed = ParseOptions("sm2 pubkey", arguments, {"app", "container", "out", "format"}, {"enc"});
    ExpectArgumentCount("sm2 pubkey", parsed.positional, 0);
    std::string application = Required("sm2 pubkey", parsed, "app", "APP");
    std::string container = ContainerName("sm2 pubkey", Required("sm2 pubkey", parsed, "container", "N"));
    std::string format = ChooseFormat("sm2 pubkey", parsed, {"hex", "pem"});
    Output output("sm2 pubkey", parsed.Value("out"));
    ContainerOnKey key(ChooseDevice(session), application, container);
    ECCPUBLICKEYBLOB publicKey = ExportPublicKey(key.container.handle(), !parsed.Has("enc"));
    output.Write(format == "pem" ? Sm2PublicKeyPem(publicKey) : PointText(publicKey));
    return kExitOk;
}

// ---- sign and verify ----

int RunSign(Session& session, const Arguments& arguments) {
    ParsedArguments parsed =
        ParseOptions("sm2 sign", arguments, {"app", "container", "id", "out", "pin", "format"});
    ExpectArgumentCount("sm2 sign", parsed.positional, 1);
    std::string application = Required("sm2 sign", parsed, "app", "APP");
    std::string container = ContainerName("sm2 sign", Required("sm2 sign", parsed, "container", "N"));
    std::string id = SignerId("sm2 sign", parsed);
    std::string format = ChooseFormat("sm2 sign", parsed, {"der", "raw", "hex"});
    Bytes message = ReadFileBytes("sm2 sign", parsed.positional[0]);
    Output output("sm2 sign", parsed.Value("out"));
    output.RefuseBinaryOnTerminal(format != "hex", parsed.Has("format"));

    ContainerOnKey key(ChooseDevice(session), application, container);
    ECCPUBLICKEYBLOB signer = ExportPublicKey(key.container.handle(), true);
    Bytes digest = DigestWithSigner(key.device.handle(), signer, id, message);
    ECCSIGNATUREBLOB signature{};
    AsUser("sm2 sign", parsed, key.application.handle(), "SKF_ECCSignData", [&] {
        return SKF(SKF_ECCSignData)(key.container.handle(), digest.data(), static_cast<ULONG>(digest.size()),
                                    &signature);
    });
    Bytes encoded;
    if (format == "der") {
        encoded = SignatureDer(signature);
    } else {
        encoded.assign(signature.r + 32, signature.r + 64);
        encoded.insert(encoded.end(), signature.s + 32, signature.s + 64);
    }
    output.Write(format == "hex" ? ToHex(encoded) + "\n" : AsText(encoded));
    return kExitOk;
}

int RunVerify(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("sm2 verify", arguments, {"pubkey", "id", "signature"});
    ExpectArgumentCount("sm2 verify", parsed.positional, 1);
    std::string keyFile = Required("sm2 verify", parsed, "pubkey", "FILE");
    std::string signatureFile = Required("sm2 verify", parsed, "signature", "FILE");
    ECCPUBLICKEYBLOB signer = ParseSm2PublicKey("sm2 verify", keyFile, ReadFileBytes("sm2 verify", keyFile));
    std::string id = SignerId("sm2 verify", parsed);
    Bytes message = ReadFileBytes("sm2 verify", parsed.positional[0]);
    ECCSIGNATUREBLOB signature =
        ParseSignature("sm2 verify", signatureFile, ReadFileBytes("sm2 verify", signatureFile));

    ConnectedDevice device(ChooseDevice(session));
    Bytes digest = DigestWithSigner(device.handle(), signer, id, message);
    ULONG code =
        SKF(SKF_ECCVerify)(device.handle(), &signer, digest.data(), static_cast<ULONG>(digest.size()), &signature);
    if (code == TOLVEX_SAR_KEY_STATUS_115) throw ToolError(kExitVerifyFailed, "sm2 verify: the signature is NOT valid");
    Check("SKF_ECCVerify", code);
    Say() << "signature valid\n";
    return kExitOk;
}

// ---- encrypt and decrypt ----

int RunEncrypt(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("sm2 encrypt", arguments, {"pubkey", "out", "format"});
    ExpectArgumentCount("sm2 encrypt", parsed.positional, 1);
    std::string keyFile = Required("sm2 encrypt", parsed, "pubkey", "FILE");
    std::string format = ChooseFormat("sm2 encrypt", parsed, {"der", "raw"});
    ECCPUBLICKEYBLOB recipient = ParseSm2PublicKey("sm2 encrypt", keyFile, ReadFileBytes("sm2 encrypt", keyFile));
    Bytes plaintext = ReadFileBytes("sm2 encrypt", parsed.positional[0]);
    if (plaintext.empty() || plaintext.size() > kLargestPlaintext)
        throw UsageError("sm2 encrypt: " + parsed.positional[0] + " has " + std::to_string(plaintext.size()) +
                         " bytes; SM2 encryption on the key takes 1 to 128");
    Output output("sm2 encrypt", parsed.Value("out"));
    output.RefuseBinaryOnTerminal(true, parsed.Has("format"));

    ConnectedDevice device(ChooseDevice(session));
    CipherRecord cipher(plaintext.size());
    Must(SKF(SKF_ExtECCEncrypt), device.handle(), &recipient, plaintext.data(), static_cast<ULONG>(plaintext.size()),
         cipher.get());
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    output.Write(AsText(format == "raw" ? CiphertextRaw(cipher) : CiphertextDer(cipher)));
    return kExitOk;
}

int RunDecrypt(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("sm2 decrypt", arguments, {"app", "container", "out", "pin"});
    ExpectArgumentCount("sm2 decrypt", parsed.positional, 1);
    std::string application = Required("sm2 decrypt", parsed, "app", "APP");
    std::string container = ContainerName("sm2 decrypt", Required("sm2 decrypt", parsed, "container", "N"));
    CipherRecord cipher =
        ParseCiphertext("sm2 decrypt", parsed.positional[0], ReadFileBytes("sm2 decrypt", parsed.positional[0]));
    Output output("sm2 decrypt", parsed.Value("out"));

    ContainerOnKey key(ChooseDevice(session), application, container);
    Bytes plaintext(cipher.get()->CipherLen);
    ULONG length = static_cast<ULONG>(plaintext.size());
    AsUser("sm2 decrypt", parsed, key.application.handle(), "SKF_ECCDecrypt",
           [&] { return SKF(SKF_ECCDecrypt)(key.container.handle(), cipher.get(), plaintext.data(), &length); });
    plaintext.resize(length);
    std::string text = AsText(plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    output.Write(text);
    OPENSSL_cleanse(text.data(), text.size());
    return kExitOk;
}

// ---- import-envelope ----

int RunImportEnvelope(Session& session, const Arguments& arguments) {
    ParsedArguments parsed = ParseOptions("sm2 import-envelope", arguments, {"app", "container", "pin"});
    ExpectArgumentCount("sm2 import-envelope", parsed.positional, 1);
    std::string application = Required("sm2 import-envelope", parsed, "app", "APP");
    std::string container = ContainerName("sm2 import-envelope", Required("sm2 import-envelope", parsed, "container", "N"));
    Bytes file = ReadFileBytes("sm2 import-envelope", parsed.positional[0]);
    if (file.size() != sizeof(ENVELOPEDKEYBLOB))
        throw UsageError("sm2 import-envelope: " + parsed.positional[0] + " has " + std::to_string(file.size()) +
                         " bytes; an ENVELOPEDKEYBLOB record has " + std::to_string(sizeof(ENVELOPEDKEYBLOB)));
    ENVELOPEDKEYBLOB envelope;
    std::memcpy(&envelope, file.data(), sizeof envelope);

    ContainerOnKey key(ChooseDevice(session), application, container);
    AsUser("sm2 import-envelope", parsed, key.application.handle(), "SKF_ImportECCKeyPair",
           [&] { return SKF(SKF_ImportECCKeyPair)(key.container.handle(), &envelope); });
    Say() << "encryption key pair imported into " << container << "\n" << PointText(envelope.PubKey);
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
        "sm2 agree", arguments,
        {"app", "container", "pin", "peer-device", "peer-app", "peer-container", "peer-pin", "id", "peer-id"});
    ExpectArgumentCount("sm2 agree", parsed.positional, 0);
    std::string application = Required("sm2 agree", parsed, "app", "APP");
    std::string container = ContainerName("sm2 agree", Required("sm2 agree", parsed, "container", "N"));
    std::string peerContainer = ContainerName("sm2 agree", Required("sm2 agree", parsed, "peer-container", "M"));
    std::string peerApplication = parsed.Value("peer-app", application);
    std::string id = SignerId("sm2 agree", parsed, "id");
    std::string peerId = SignerId("sm2 agree", parsed, "peer-id");
    if (id.size() > 32 || peerId.size() > 32) throw UsageError("sm2 agree: an identity has at most 32 bytes");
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
        "sm2 agree", parsed, initiator.application.handle(), "SKF_GenerateAgreementDataWithECC",
        [&] {
            return SKF(SKF_GenerateAgreementDataWithECC)(initiator.container.handle(), ULONG{SGD_SM4_ECB},
                                                         &initiatorTemp, reinterpret_cast<BYTE*>(id.data()),
                                                         static_cast<ULONG>(id.size()), agreement.out());
        },
        "pin", initiatorPrompt);
    std::cout << "1. initiator's temporary key (SKF_GenerateAgreementDataWithECC)\n" << PointText(initiatorTemp);
    AsUser(
        "sm2 agree", parsed, responder.application.handle(), "SKF_GenerateAgreementDataAndKeyWithECC",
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
        "sm2 agree", parsed, initiator.application.handle(), "SKF_GenerateKeyWithECC",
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
    "A private key works only for a logged-in user: --pin PIN logs in first;\n"          \
    "without it the key's own login (skftool pin verify) is used, and the PIN is asked\n" \
    "for without echo (a line of standard input when it is no terminal) only when\n"     \
    "the key wants one."

const CommandGroup& Sm2Commands() {
    static const CommandGroup group{
        "SM2",
        {
            {"sm2", "gen|pubkey|sign|verify|encrypt|decrypt|agree|import-envelope ...",
             "SM2 keys in a container, and what they do.\n"
             "  sm2 gen --app APP --container N [--enc] [--force] [--format hex|pem] [--out FILE]\n"
             "        the key generates the signature key pair of container N (0 to 2)\n"
             "        (SKF_CreateContainer, SKF_GenECCKeyPair) and the public key is shown,\n"
             "        x and y in hex or PEM. A container that holds a key or a certificate\n"
             "        is replaced only with --force, which deletes it first (keys and\n"
             "        certificates: they would no longer match). --enc generates the\n"
             "        encryption pair of a container that holds its signature pair\n"
             "        (TolvexSKF_GenerateSm2EncryptionKeyPair).\n"
             "  sm2 pubkey --app APP --container N [--enc] [--format hex|pem] [--out FILE]\n"
             "        the signature (or with --enc the encryption) public key: x and y in hex,\n"
             "        or a PEM SubjectPublicKeyInfo that openssl reads (SKF_ExportPublicKey)\n"
             "  sm2 sign --app APP --container N [--id ID] [--format der|raw|hex] [--out SIG] FILE\n"
             "        SM3(Z || FILE) on the key, Z from the container's public key and the\n"
             "        identity ID (default 1234567812345678), signed by the key\n"
             "        (SKF_ECCSignData); DER (what `openssl pkeyutl -verify` reads), raw r || s,\n"
             "        or r || s in hex. Binary forms are not written to a terminal.\n"
             "  sm2 verify --pubkey PUB --signature SIG [--id ID] FILE\n"
             "        the key verifies SIG (DER or raw r || s) over FILE with the public key\n"
             "        in PUB (PEM or DER) (SKF_ECCVerify); \"signature valid\", exit code 4\n"
             "        when it is not\n"
             "  sm2 encrypt --pubkey PUB [--format der|raw] [--out FILE] FILE\n"
             "        the key encrypts FILE (1 to 128 bytes) to PUB (SKF_ExtECCEncrypt): DER,\n"
             "        as `openssl pkeyutl -decrypt` reads it, or raw C1 || C3 || C2\n"
             "  sm2 decrypt --app APP --container N [--out FILE] FILE\n"
             "        decrypts a DER or raw ciphertext with the container's encryption key\n"
             "        (SKF_ECCDecrypt)\n"
             "  sm2 agree --app APP --container N --peer-container M [--peer-app APP2]\n"
             "            [--peer-device NAME] [--id ID] [--peer-id ID] [--peer-pin PIN]\n"
             "        walks through a key agreement between the encryption pairs of two\n"
             "        containers (SKF_GenerateAgreementDataWithECC,\n"
             "        SKF_GenerateAgreementDataAndKeyWithECC, SKF_GenerateKeyWithECC) and\n"
             "        shows that both sides got one SM4 key; the keys are never shown\n"
             "  sm2 import-envelope --app APP --container N FILE\n"
             "        imports an ENVELOPEDKEYBLOB record (388 bytes, made by a CA with the\n"
             "        container's signature public key) as the encryption key pair\n"
             "        (SKF_ImportECCKeyPair)\n"
             SM2_PIN_HELP,
             nullptr,
             {{"gen", RunSm2Gen},
              {"pubkey", RunPubkey},
              {"sign", RunSign},
              {"verify", RunVerify},
              {"encrypt", RunEncrypt},
              {"decrypt", RunDecrypt},
              {"agree", RunAgree},
              {"import-envelope", RunImportEnvelope}}},
        },
    };
    return group;
}

}  // namespace skftool
