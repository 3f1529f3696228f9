// SM2 commands: reading back an operation's output, signing, verifying,
// encrypting, decrypting, exporting public keys, importing an enveloped key
// pair, and both sides of the key agreement. Whatever uses a private key of a
// slot needs the user PIN verified in the selected application.
#include "sm2.h"

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr uint32_t kMaxOutputChunk = 128;
constexpr uint8_t kMaxSm2Data = 128;
constexpr uint8_t kDigestLength = 32;
constexpr uint8_t kMaxIdLength = 32;
constexpr size_t kAgreedKeyLength = 16;
constexpr uint32_t kSm4Ecb = 0x00000401;
constexpr uint8_t kWrappedKeyLength = 16;
constexpr size_t kEncryptedPrivateKeySize = 64;

uint8_t DataLength(const Request& request, size_t position) {
    uint8_t length = request.U8(position);
    if (length == 0 || length > kMaxSm2Data) throw Failure(kMalformed);
    return length;
}

uint8_t IdLength(const Request& request, size_t position) {
    uint8_t length = request.U8(position);
    if (length == 0 || length > kMaxIdLength) throw Failure(kMalformed);
    return length;
}

const Sm2KeyPair& Present(const Sm2KeyPair& pair) {
    if (!pair.Present()) throw Failure(kNotFound);
    return pair;
}

// Agreement and decryption use the encryption pair: the signature pair only signs.
const Sm2KeyPair& EncryptionPair(Key& key, uint8_t slot) { return Present(key.SlotAt(slot).encryptKey); }

// 179 slot offset(le32) length(le32): part of the output the slot's last key
// operation left behind. Outputs of private-key operations are only for the user.
void ReadOutput(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    uint32_t offset = request.U32le(2);
    uint32_t length = request.U32le(6);
    if (length == 0 || length > kMaxOutputChunk) throw Failure(kMalformed);
    KeySlot& slot = key.SlotAt(slotNumber);
    key.RequireUserLogin();
    if (slot.lastOutput.empty()) throw Failure(kNotFound);
    if (offset > slot.lastOutput.size() || length > slot.lastOutput.size() - offset) throw Failure(kOutOfRange);
    response.PutBytes(slot.lastOutput.data() + offset, length);
}

// 180 slot 32 digest: signs the digest with the slot's signature key; the
// signature waits for 179, the answer gives its length.
void SignDigest(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    if (request.U8(2) != kDigestLength) throw Failure(kMalformed);
    const uint8_t* digest = request.Span(3, kDigestLength);
    KeySlot& slot = key.SlotAt(slotNumber);
    key.RequireUserLogin();
    slot.lastOutput = Sm2SignDigest(Present(slot.signKey), digest);
    response.Put32le(static_cast<uint32_t>(slot.lastOutput.size()));
}

// 200 slot flag: the public key of the signature pair (flag 1) or of the encryption pair (0).
void ExportPublicKey(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    uint8_t flag = request.U8(2);
    if (flag > 1) throw Failure(kBadParameter);
    KeySlot& slot = key.SlotAt(slotNumber);
    response.PutBytes(Sm2PublicPoint(Present(flag ? slot.signKey : slot.encryptKey)));
}

// 211 slot algorithm(le32) encrypted-private(64) x y 16 C1.x C1.y C3 C2(16):
// an encryption key pair arriving in an envelope. The SM4 key was encrypted to
// the slot's signature key; it decrypts the 64-byte private-key field, whose
// right half is the private value. The pair is kept only when that value
// belongs to the public key that came with it.
void ImportEnvelope(Key& key, const Request& request, Response&) {
    uint8_t slotNumber = request.U8(1);
    uint32_t algorithm = request.U32le(2);
    const uint8_t* encryptedPrivate = request.Span(6, kEncryptedPrivateKeySize);
    const uint8_t* point = request.Span(70, kSm2PointSize);
    if (request.U8(134) != kWrappedKeyLength) throw Failure(kMalformed);
    const uint8_t* wrappedKey = request.Span(135, kSm2CipherOverhead + kWrappedKeyLength);
    if (algorithm != kSm4Ecb) throw Failure(kBadParameter);
    KeySlot& slot = key.SlotAt(slotNumber);
    key.RequireUserLogin();
    SecretBytes sm4Key = Sm2Decrypt(Present(slot.signKey), wrappedKey, kWrappedKeyLength);
    if (sm4Key.size() != kWrappedKeyLength) throw Failure(kVerifyFailed);
    SecretBytes privateField = Sm4EcbDecrypt(sm4Key.data(), encryptedPrivate, kEncryptedPrivateKeySize);
    slot.encryptKey = Sm2PairFromPrivate(privateField.data() + kSm2ValueSize, point);
}

// 212 32 x y digest r s: checks a signature with the given public key.
void VerifySignature(Key&, const Request& request, Response&) {
    if (request.U8(1) != kDigestLength) throw Failure(kMalformed);
    const uint8_t* point = request.Span(2, kSm2PointSize);
    const uint8_t* digest = request.Span(66, kDigestLength);
    const uint8_t* signature = request.Span(98, kSm2SignatureSize);
    Sm2VerifyDigest(point, digest, signature);
}

// 189 n x y plaintext: encrypts to the given public key; answers C1, C3, C2.
void EncryptToPublicKey(Key&, const Request& request, Response& response) {
    uint8_t length = DataLength(request, 1);
    const uint8_t* point = request.Span(2, kSm2PointSize);
    const uint8_t* plaintext = request.Span(66, length);
    response.PutBytes(Sm2Encrypt(point, plaintext, length));
}

// 190 slot n C1.x C1.y C3 C2: decrypts with the slot's encryption key.
void Decrypt(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    uint8_t length = DataLength(request, 2);
    const uint8_t* ciphertext = request.Span(3, kSm2CipherOverhead + length);
    key.SlotAt(slotNumber);
    key.RequireUserLogin();
    response.PutBytes(Sm2Decrypt(EncryptionPair(key, slotNumber), ciphertext, length));
}

// 219 slot I ID: the initiator's first step. The temporary key pair and the
// initiator's ID stay on the key until 221 uses them (or another 219 replaces them).
void StartAgreement(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    uint8_t idLength = IdLength(request, 2);
    Bytes id = request.BytesAt(3, idLength);
    key.SlotAt(slotNumber);
    key.RequireUserLogin();
    EncryptionPair(key, slotNumber);
    AgreementState& agreement = key.State().agreement;
    Sm2Forget(agreement.tempKey);
    agreement = AgreementState();
    agreement.tempKey = Sm2Generate();
    agreement.slot = slotNumber;
    agreement.id = id;
    agreement.active = true;
    response.PutBytes(Sm2PublicPoint(agreement.tempKey));
}

// 220 slot I S sponsor-public sponsor-temporary sponsor-ID ID: the responder's
// single step; answers its temporary public key and the agreed key.
void RespondToAgreement(Key& key, const Request& request, Response& response) {
    uint8_t slotNumber = request.U8(1);
    uint8_t idLength = IdLength(request, 2);
    uint8_t sponsorIdLength = IdLength(request, 3);
    Sm2AgreementPeer sponsor{request.Span(4, kSm2PointSize), request.Span(68, kSm2PointSize),
                             request.Span(132, sponsorIdLength), sponsorIdLength};
    Bytes id = request.BytesAt(132 + sponsorIdLength, idLength);
    key.SlotAt(slotNumber);
    key.RequireUserLogin();
    const Sm2KeyPair& own = EncryptionPair(key, slotNumber);
    Sm2KeyPair temp = Sm2Generate();
    SecretBytes agreed = Sm2AgreedKey(own, temp, id, sponsor, false, kAgreedKeyLength);
    Sm2Forget(temp);
    response.PutBytes(Sm2PublicPoint(temp));
    response.PutBytes(agreed);
}

// 221 I responder-public responder-temporary responder-ID: the initiator's
// second step, with what 219 left on the key. The temporary key is used once.
void FinishAgreement(Key& key, const Request& request, Response& response) {
    uint8_t idLength = IdLength(request, 1);
    Sm2AgreementPeer responder{request.Span(2, kSm2PointSize), request.Span(66, kSm2PointSize),
                               request.Span(130, idLength), idLength};
    key.RequireUserLogin();
    AgreementState& agreement = key.State().agreement;
    if (!agreement.active) throw Failure(kNotFound);
    const Sm2KeyPair& own = EncryptionPair(key, agreement.slot);
    SecretBytes agreed = Sm2AgreedKey(own, agreement.tempKey, agreement.id, responder, true, kAgreedKeyLength);
    Sm2Forget(agreement.tempKey);
    agreement = AgreementState();
    response.PutBytes(agreed);
}

}  // namespace

void RegisterSm2Handlers(HandlerTable& table) {
    table[179] = ReadOutput;
    table[180] = SignDigest;
    table[189] = EncryptToPublicKey;
    table[190] = Decrypt;
    table[200] = ExportPublicKey;
    table[211] = ImportEnvelope;
    table[212] = VerifySignature;
    table[219] = StartAgreement;
    table[220] = RespondToAgreement;
    table[221] = FinishAgreement;
}

}  // namespace vkey
