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
// Has 16 characters, which fits both identity limits below, so one default serves signing and key
// agreement alike.
constexpr const char* kDefaultId = "1234567812345678";
constexpr size_t kLargestSignerId = 8191;     // what SKF_DigestInit takes
constexpr size_t kLargestAgreementId = 32;    // what the agreement functions take

// ---- arguments ----

std::string ChosenContainer(const ParsedArguments& parsed, const char* option = "container") {
    return ContainerName(parsed.Number(option));
}

// ---- key objects ----

// One container of one application on one key, opened for a command.
struct ContainerOnKey {
    // The member order matters. Members are constructed in the order declared, and each needs the
    // one above it: the device opens the application, whose handle opens the container.
    // Destruction runs the other way, so nothing is closed before what was opened from it.
    ConnectedDevice device;
    OpenedApplication application;
    OpenedContainer container;

    ContainerOnKey(const std::string& deviceName, const std::string& applicationName, const std::string& containerName)
        : device(deviceName), application(device, applicationName), container(application.handle(), containerName) {}
};

// The flag picks one of the container's two pairs: TRUE asks for the signature key, FALSE for the
// encryption key. Sign depends on the first, and agree uses the second for both sides. No login is
// requested here.
ECCPUBLICKEYBLOB ExportPublicKey(HCONTAINER container, bool signature) {
    ECCPUBLICKEYBLOB key{};
    // Tells the call how much room the record offers, and the call may write back the size used.
    // The result is read as a whole record, so the returned size isn't needed.
    ULONG size = sizeof key;
    Must(SKF(SKF_ExportPublicKey), container, BOOL{signature ? TRUE : FALSE}, reinterpret_cast<BYTE*>(&key), &size);
    return key;
}

std::string PointText(const ECCPUBLICKEYBLOB& key) {
    // PointOf gives x followed directly by y, each kSm2CoordinateSize bytes long, so the second
    // half starts at that offset.
    Bytes point = PointOf(key);
    return "x: " + ToHex(point.data(), kSm2CoordinateSize) +
           "\ny: " + ToHex(point.data() + kSm2CoordinateSize, kSm2CoordinateSize) + "\n";
}

// SM3(Z ‖ data) on the key, Z from the signer's public key and identity.
Bytes DigestWithSigner(DEVHANDLE device, ECCPUBLICKEYBLOB& signer, std::string id, Bytes& data) {
    // Runs on the device in three stages: init with the signer's key and identity, updates with
    // the data, then final for the digest. Sign and verify both go through here, so they hash
    // alike. A different key or ID changes Z and with it the digest, even for the same file. The
    // ID is taken by value because the call wants a mutable pointer.
    ClosedHandle hash;
    Must(SKF(SKF_DigestInit), device, ULONG{SGD_SM3}, &signer, reinterpret_cast<BYTE*>(id.data()),
         static_cast<ULONG>(id.size()), hash.out());
    Progress progress("SM3 with Z", data.size());
    // Sends the data in order, with a shorter last piece: 10000 bytes go as 4096, 4096 and 1808.
    // Empty data skips the loop, and the digest then covers Z alone.
    for (size_t offset = 0; offset < data.size(); offset += kUpdatePiece) {
        ULONG piece = static_cast<ULONG>(std::min(kUpdatePiece, data.size() - offset));
        Must(SKF(SKF_DigestUpdate), hash.get(), data.data() + offset, piece);
        progress.Advance(piece);
    }
    // An SM3 digest has 32 bytes. The length returned by the final call sets the size that the
    // signing and verifying calls are given.
    Bytes digest(32);
    ULONG length = static_cast<ULONG>(digest.size());
    Must(SKF(SKF_DigestFinal), hash.get(), digest.data(), &length);
    digest.resize(length);
    return digest;
}

// Only changes the container type, since Output::Write takes a string. Zero bytes survive because
// the iterators carry the length.
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- pubkey ----

int RunPubkey(Session& session, const ParsedArguments& parsed) {
    std::string application = parsed.Value("app");
    std::string container = ChosenContainer(parsed);
    std::string format = parsed.Value("format");
    Output output("sm2 pubkey", parsed.Value("out"));
    ContainerOnKey key(ChooseDevice(session), application, container);
    // The signature key is the default, and --enc turns the flag to false to select the encryption
    // key.
    ECCPUBLICKEYBLOB publicKey = ExportPublicKey(key.container.handle(), !parsed.Has("enc"));
    output.Write(format == "pem" ? Sm2PublicKeyPem(publicKey) : PointText(publicKey));
    return kExitOk;
}

// ---- sign and verify ----

int RunSign(Session& session, const ParsedArguments& parsed) {
    std::string application = parsed.Value("app");
    std::string container = ChosenContainer(parsed);
    std::string id = parsed.Value("id");
    std::string format = parsed.Value("format");
    // The message is read and the terminal check made before the container is opened, so a bad
    // path or a refused destination ends the command before any login.
    Bytes message = ReadInput(parsed);
    Output output("sm2 sign", parsed.Value("out"));
    output.RefuseBinaryOnTerminal(format != "hex", parsed.Has("format"));

    ContainerOnKey key(ChooseDevice(session), application, container);
    // The public key has to be exported before hashing, because Z is computed from it. Taking it
    // from the same container that signs keeps the digest and the private key matched.
    ECCPUBLICKEYBLOB signer = ExportPublicKey(key.container.handle(), true);
    Bytes digest = DigestWithSigner(key.device.handle(), signer, id, message);
    ECCSIGNATUREBLOB signature{};
    // Only the private-key operation goes through AsUser. The export and the hashing above are
    // made without it.
    AsUser("sm2 sign", parsed, key.application.handle(), "SKF_ECCSignData", [&] {
        return SKF(SKF_ECCSignData)(key.container.handle(), digest.data(), static_cast<ULONG>(digest.size()),
                                    &signature);
    });
    Bytes encoded;
    if (format == "der") {
        encoded = SignatureDer(signature);
    } else {
        // The record's r and s fields are 64 bytes wide, with the 32-byte SM2 value in the upper
        // half, bytes 32 to 63. Copying just those halves gives r || s in 64 bytes, which hex
        // prints as 128 digits.
        encoded.assign(signature.r + 32, signature.r + 64);
        encoded.insert(encoded.end(), signature.s + 32, signature.s + 64);
    }
    // Hex is the raw r || s form written as text, not the DER form. Only hex gets a newline, as an
    // extra byte would change a binary signature.
    output.Write(format == "hex" ? ToHex(encoded) + "\n" : AsText(encoded));
    return kExitOk;
}

int RunVerify(Session& session, const ParsedArguments& parsed) {
    std::string keyFile = parsed.Value("pubkey");
    std::string signatureFile = parsed.Value("signature");
    // Key, message and signature all come from files and are parsed before the device is
    // connected. No container or login is involved.
    ECCPUBLICKEYBLOB signer = ParseSm2PublicKey("sm2 verify", keyFile, ReadFileBytes("sm2 verify", keyFile));
    std::string id = parsed.Value("id");
    Bytes message = ReadInput(parsed);
    ECCSIGNATUREBLOB signature =
        ParseSignature("sm2 verify", signatureFile, ReadFileBytes("sm2 verify", signatureFile));

    ConnectedDevice device(ChooseDevice(session));
    // The ID must be the one used for signing. With another ID the digest differs, and a genuine
    // signature is rejected.
    Bytes digest = DigestWithSigner(device.handle(), signer, id, message);
    ULONG code =
        SKF(SKF_ECCVerify)(device.handle(), &signer, digest.data(), static_cast<ULONG>(digest.size()), &signature);
    // This one code is taken as the answer that the signature doesn't match, and it gets its own
    // exit code. It must be tested before Check, which handles the remaining failures as SKF
    // errors.
    if (code == TOLVEX_SAR_KEY_STATUS_115) throw ToolError(kExitVerifyFailed, "sm2 verify: the signature is NOT valid");
    Check("SKF_ECCVerify", code);
    Say() << "signature valid\n";
    return kExitOk;
}

// ---- encrypt and decrypt ----

int RunEncrypt(Session& session, const ParsedArguments& parsed) {
    std::string keyFile = parsed.Value("pubkey");
    std::string format = parsed.Value("format");
    ECCPUBLICKEYBLOB recipient = ParseSm2PublicKey("sm2 encrypt", keyFile, ReadFileBytes("sm2 encrypt", keyFile));
    Bytes plaintext = ReadInput(parsed);
    // Rejects empty and oversized input before the device is opened. The message spells out 128 as
    // text, as does the help, so both must change together with kLargestPlaintext.
    if (plaintext.empty() || plaintext.size() > kLargestPlaintext)
        throw UsageError("sm2 encrypt: " + InputName(parsed) + " has " + std::to_string(plaintext.size()) +
                         " bytes; SM2 encryption on the key takes 1 to 128");
    Output output("sm2 encrypt", parsed.Value("out"));
    // Passes true without looking at the format, because both choices, DER and raw, are binary.
    output.RefuseBinaryOnTerminal(true, parsed.Has("format"));

    ConnectedDevice device(ChooseDevice(session));
    // SM2 ciphertext has a C2 part exactly as long as the plaintext, so the record is sized from
    // the plaintext: 100 bytes in need room for 100 bytes of C2.
    CipherRecord cipher(plaintext.size());
    Must(SKF(SKF_ExtECCEncrypt), device.handle(), &recipient, plaintext.data(), static_cast<ULONG>(plaintext.size()),
         cipher.get());
    // The plaintext isn't needed once the key has encrypted it, so it is wiped before the output
    // is written.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    output.Write(AsText(format == "raw" ? CiphertextRaw(cipher) : CiphertextDer(cipher)));
    return kExitOk;
}

int RunDecrypt(Session& session, const ParsedArguments& parsed) {
    std::string application = parsed.Value("app");
    std::string container = ChosenContainer(parsed);
    // The ciphertext is parsed before the container is opened, so a malformed file is reported
    // without asking for a PIN.
    CipherRecord cipher = ParseCiphertext("sm2 decrypt", InputName(parsed), ReadInput(parsed));
    Output output("sm2 decrypt", parsed.Value("out"));

    ContainerOnKey key(ChooseDevice(session), application, container);
    // CipherLen is the length of C2, which equals the plaintext length, so the buffer is large
    // enough. The call then sets length to the bytes it wrote.
    Bytes plaintext(cipher.get()->CipherLen);
    ULONG length = static_cast<ULONG>(plaintext.size());
    AsUser("sm2 decrypt", parsed, key.application.handle(), "SKF_ECCDecrypt",
           [&] { return SKF(SKF_ECCDecrypt)(key.container.handle(), cipher.get(), plaintext.data(), &length); });
    plaintext.resize(length);
    std::string text = AsText(plaintext);
    // The plaintext now exists twice, in the vector and in the string. The vector is wiped as soon
    // as the copy is made, the string after it has been written.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    output.Write(text);
    OPENSSL_cleanse(text.data(), text.size());
    return kExitOk;
}

// ---- import-envelope ----

int RunImportEnvelope(Session& session, const ParsedArguments& parsed) {
    std::string application = parsed.Value("app");
    std::string container = ChosenContainer(parsed);
    Bytes file = ReadInput(parsed);
    // The record has a fixed layout, so only an exact length is accepted. That also ensures the
    // memcpy below reads no further than the file's bytes and fills the whole record.
    if (file.size() != sizeof(ENVELOPEDKEYBLOB))
        throw UsageError("sm2 import-envelope: " + InputName(parsed) + " has " + std::to_string(file.size()) +
                         " bytes; an ENVELOPEDKEYBLOB record has " + std::to_string(sizeof(ENVELOPEDKEYBLOB)));
    ENVELOPEDKEYBLOB envelope;
    // Copied rather than cast, because a byte vector isn't an ENVELOPEDKEYBLOB object and reading
    // it through such a pointer would be undefined behavior.
    std::memcpy(&envelope, file.data(), sizeof envelope);

    ContainerOnKey key(ChooseDevice(session), application, container);
    AsUser("sm2 import-envelope", parsed, key.application.handle(), "SKF_ImportECCKeyPair",
           [&] { return SKF(SKF_ImportECCKeyPair)(key.container.handle(), &envelope); });
    // The point shown is the public key carried in the envelope, not one read back from the
    // container.
    Say() << "encryption key pair imported into " << container << "\n" << PointText(envelope.PubKey);
    return kExitOk;
}

// ---- agree ----

// SM4-ECB of one block under a session key: the agreed keys are compared by
// what they do, never shown.
Bytes EncryptCheckBlock(HANDLE sessionKey, const Bytes& block, bool encrypt) {
    // ECB uses no IV, so the parameter is left zeroed. Init has to come before the data call on
    // the same session key.
    BLOCKCIPHERPARAM param{};
    Must(encrypt ? SKF(SKF_EncryptInit) : SKF(SKF_DecryptInit), sessionKey, param);
    Bytes out(block.size());
    ULONG length = static_cast<ULONG>(out.size());
    // The call takes a mutable input pointer, so it gets a copy and the caller's block stays
    // unchanged for the final comparison.
    Bytes in = block;
    Must(encrypt ? SKF(SKF_Encrypt) : SKF(SKF_Decrypt), sessionKey, in.data(), static_cast<ULONG>(in.size()),
         out.data(), &length);
    return out;
}

int RunAgree(Session& session, const ParsedArguments& parsed) {
    std::string application = parsed.Value("app");
    std::string container = ChosenContainer(parsed);
    std::string peerContainer = ChosenContainer(parsed, "peer-container");
    // Without --peer-app or --peer-device the responder falls back to the initiator's application
    // and device, so naming just a second container is enough for a run on one key.
    std::string peerApplication = parsed.Has("peer-app") ? parsed.Value("peer-app") : application;
    std::string id = parsed.Value("id");
    std::string peerId = parsed.Value("peer-id");
    std::string deviceName = ChooseDevice(session);
    std::string peerDeviceName = parsed.Has("peer-device") ? parsed.Value("peer-device") : deviceName;
    // Both containers in one application of one key: one login serves both sides.
    bool onePin = peerDeviceName == deviceName && peerApplication == application;
    const char* peerPin = onePin ? "pin" : "peer-pin";
    std::string initiatorPrompt = onePin ? "User PIN" : "User PIN of " + application + " (initiator)";
    std::string responderPrompt = onePin ? "User PIN" : "User PIN of " + peerApplication + " (responder)";

    // Each side opens its own device connection, even when both names are the same, so the two
    // halves share no handles.
    ContainerOnKey initiator(deviceName, application, container);
    ContainerOnKey responder(peerDeviceName, peerApplication, peerContainer);

    // Agreement uses the encryption pairs, hence false. Each side's public key is later handed to
    // the other side's call.
    ECCPUBLICKEYBLOB initiatorKey = ExportPublicKey(initiator.container.handle(), false);
    ECCPUBLICKEYBLOB responderKey = ExportPublicKey(responder.container.handle(), false);
    std::cout << "initiator: " << container << " on " << deviceName << ", ID " << id << ", encryption key\n"
              << PointText(initiatorKey) << "responder: " << peerContainer << " on " << peerDeviceName << ", ID "
              << peerId << ", encryption key\n"
              << PointText(responderKey);

    ECCPUBLICKEYBLOB initiatorTemp{}, responderTemp{};
    // Declared after the two containers, so these handles are released before the device
    // connections they belong to.
    ClosedHandle agreement, initiatorSession, responderSession;
    // Step one fills initiatorTemp, which the responder needs, and the agreement handle, which
    // holds the initiator's state until step three.
    AsUser(
        "sm2 agree", parsed, initiator.application.handle(), "SKF_GenerateAgreementDataWithECC",
        [&] {
            return SKF(SKF_GenerateAgreementDataWithECC)(initiator.container.handle(), ULONG{SGD_SM4_ECB},
                                                         &initiatorTemp, reinterpret_cast<BYTE*>(id.data()),
                                                         static_cast<ULONG>(id.size()), agreement.out());
        },
        "pin", initiatorPrompt);
    std::cout << "1. initiator's temporary key (SKF_GenerateAgreementDataWithECC)\n" << PointText(initiatorTemp);
    // The responder finishes in a single call, because it already has the initiator's public key,
    // temporary key and ID. It returns its own temporary key and session key. The IDs go in as its
    // own first, then the initiator's; swapping them would give the two sides different keys.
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
    // The initiator resumes from the agreement handle, which already carries its own ID, so only
    // the responder's ID, public key and temporary key are passed. This can't run before step two,
    // which produces responderTemp.
    AsUser(
        "sm2 agree", parsed, initiator.application.handle(), "SKF_GenerateKeyWithECC",
        [&] {
            return SKF(SKF_GenerateKeyWithECC)(agreement.get(), &responderKey, &responderTemp,
                                               reinterpret_cast<BYTE*>(peerId.data()),
                                               static_cast<ULONG>(peerId.size()), initiatorSession.out());
        },
        "pin", initiatorPrompt);
    std::cout << "3. initiator's session key (SKF_GenerateKeyWithECC)\n";

    // Exactly one SM4 block of 16 bytes, so ECB needs no padding. It is random, so the check
    // doesn't depend on a fixed value.
    Bytes block(kSessionKeyCheckSize);
    Must(SKF(SKF_GenRandom), initiator.device.handle(), block.data(), static_cast<ULONG>(block.size()));
    // Encrypting with one side's key and decrypting with the other's gives back the block if the
    // keys match. Printing these values shows agreement without revealing either key.
    Bytes sealed = EncryptCheckBlock(initiatorSession.get(), block, true);
    Bytes opened = EncryptCheckBlock(responderSession.get(), sealed, false);
    std::cout << "4. a random block under the initiator's key:  " << ToHex(sealed) << "\n"
              << "   decrypted with the responder's key:      " << ToHex(opened)
              << (opened == block ? " (the block)\n" : " (NOT the block)\n");
    // The outcome is printed first, so the differing block can be seen before the command fails
    // with an error exit.
    if (opened != block) throw ToolError(kExitSkfFailed, "the two session keys differ");
    std::cout << "the two keys agree on one SM4 session key\n";
    return kExitOk;
}


// The declarations the verbs share.

// The signer's identity, by default that of GM/T 0009; the key takes up to `longest` bytes.
Arg IdOption(const char* name, const char* help, size_t longest) {
    // The lower bound of 1 rejects an empty ID. The upper bound comes from the caller, since
    // signing accepts 8191 bytes and agreement just 32.
    return Value(name, "ID", help).Length(1, longest).Default(kDefaultId);
}

// Shared by verify and encrypt, where the key always comes from a file. Required() lets their
// handlers read the option without testing for it.
Arg PublicKeyFile(const char* help) { return File("pubkey", "PUB", help).Required(); }

}  // namespace

const CommandGroup& Sm2Commands() {
    // Built once on the first call and kept for the life of the program. Each entry ties a verb's
    // options to its handler, so an option a handler reads must also be declared here.
    static const CommandGroup group{
        "SM2",
        {
            {"sm2",
             "SM2 keys in a container, and what they do.\n"
             "A private key works only for a logged-in user: --pin PIN logs in first;\n"
             "without it the key's own login (skftool pin verify) is used, and the PIN is\n"
             "asked for without echo (a line of standard input when it is no terminal) only\n"
             "when the key wants one.",
             {},
             nullptr,
             {Sm2GenCommand(),
              {"pubkey",
               "Show a container's public key (SKF_ExportPublicKey).\n"
               "The signature (or with --enc the encryption) public key: x and y in hex, or a\n"
               "PEM SubjectPublicKeyInfo that openssl reads.",
               {AppOption(), ContainerOption(), Flag("enc", "the encryption key"),
                FormatOption({"hex", "pem"}, "the public key's form"), OutputFile("the public key")},
               RunPubkey},
              {"sign",
               "Sign a file with a container's signature key.\n"
               "SM3(Z || FILE) on the key, Z from the container's public key and the identity\n"
               "ID, signed by the key (SKF_ECCSignData); DER (what `openssl pkeyutl -verify`\n"
               "reads), raw r || s, or r || s in hex. Binary forms are not written to a terminal.",
               {AppOption(), ContainerOption(), IdOption("id", "the signer's identity", kLargestSignerId),
                FormatOption({"der", "raw", "hex"}, "the signature's form"), UserPinOption(),
                OutputFile("the signature"), InputFile("FILE", "the message").Required()},
               RunSign},
              {"verify",
               "Verify a signature on the key (SKF_ECCVerify).\n"
               "Prints \"signature valid\"; exit code 4 when it is not.",
               {PublicKeyFile("the signer's public key (PEM or DER)"),
                File("signature", "SIG", "the signature (DER or raw r || s)").Required(),
                IdOption("id", "the signer's identity", kLargestSignerId),
                InputFile("FILE", "the message").Required()},
               RunVerify},
              {"encrypt",
               "Encrypt a file of 1 to 128 bytes to a public key (SKF_ExtECCEncrypt).\n"
               "DER, as `openssl pkeyutl -decrypt` reads it, or raw C1 || C3 || C2.",
               {PublicKeyFile("the recipient's public key (PEM or DER)"),
                FormatOption({"der", "raw"}, "the ciphertext's form"), OutputFile("the ciphertext"),
                InputFile("FILE", "the plaintext").Required()},
               RunEncrypt},
              {"decrypt",
               "Decrypt a DER or raw ciphertext with a container's encryption key (SKF_ECCDecrypt).",
               {AppOption(), ContainerOption(), UserPinOption(), OutputFile("the plaintext"),
                InputFile("FILE", "the ciphertext").Required()},
               RunDecrypt},
              {"agree",
               "Walk through a key agreement between the encryption pairs of two containers.\n"
               "(SKF_GenerateAgreementDataWithECC, SKF_GenerateAgreementDataAndKeyWithECC,\n"
               "SKF_GenerateKeyWithECC) and show that both sides got one SM4 key; the keys\n"
               "are never shown.",
               {AppOption(), ContainerOption(),
                Number("peer-container", "M", 0, kLargestContainerIndex, "the responder's container")
                    .Prefix("Container")
                    .What("the peer container")
                    .Required(),
                Value("peer-app", "NAME", "the responder's application (default: the same)"),
                Value("peer-device", "NAME", "the responder's key (default: the same)"),
                IdOption("id", "the initiator's identity", kLargestAgreementId),
                IdOption("peer-id", "the responder's identity", kLargestAgreementId), UserPinOption(),
                PinOption("peer-pin", "the peer PIN", "the user PIN of the responder's application, when it is "
                                                      "another")},
               RunAgree},
              {"import-envelope",
               "Import an encryption key pair (SKF_ImportECCKeyPair).\n"
               "FILE is an ENVELOPEDKEYBLOB record (388 bytes, made by a CA with the\n"
               "container's signature public key).",
               {AppOption(), ContainerOption(), UserPinOption(), InputFile("FILE", "the record").Required()},
               RunImportEnvelope}}},
        },
    };
    return group;
}

}  // namespace skftool
