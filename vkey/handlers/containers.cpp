// Key slots as containers: SM2 key-pair generation for a slot, and the slot's two
// certificates written and read in chunks.
#include <algorithm>

#include "sm2.h"
#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kMaxCertificateWriteChunk = 248;
constexpr size_t kMaxCertificateReadChunk = 128;
constexpr uint8_t kSignatureCertificate = 1;
constexpr uint8_t kEncryptionCertificate = 0;

void PutPublicKey(Response& response, const Sm2KeyPair& pair) {
    response.PutBytes(pair.x);
    response.PutBytes(pair.y);
}

Bytes& CertificateOf(KeySlot& slot, uint8_t kind) {
    if (kind == kSignatureCertificate) return slot.signCertificate;
    if (kind == kEncryptionCertificate) return slot.encryptCertificate;
    throw Failure(kBadParameter);
}

// 184 slot: a new SM2 signature key pair for the slot; the slot then holds a key.
// It replaces the slot's signature pair and any RSA pair (a slot holds SM2 keys or
// an RSA key); certificates stay, since the host imports the new ones itself.
void GenerateSignatureKeyPair(Key& key, const Request& request, Response& response) {
    KeySlot& slot = key.SlotAt(request.U8(1));
    key.RequireUserLogin();
    slot.signKey = Sm2Generate();
    slot.rsaKey = RsaKeyPair();
    slot.lastOutput.clear();
    slot.occupied = true;
    PutPublicKey(response, slot.signKey);
}

// 197 slot: the second, encryption SM2 key pair of a slot that already holds its
// SM2 signature pair.
void GenerateEncryptionKeyPair(Key& key, const Request& request, Response& response) {
    KeySlot& slot = key.SlotAt(request.U8(1));
    key.RequireUserLogin();
    if (!slot.occupied || !slot.signKey.Present()) throw Failure(kNotFound);
    slot.encryptKey = Sm2Generate();
    PutPublicKey(response, slot.encryptKey);
}

// 198 slot kind total(16) offset(16) n data: one chunk of a certificate. The chunk
// at offset 0 starts a new certificate of the given total size; later chunks must
// name the same total and stay inside it. Stored as given, never examined.
void WriteCertificateChunk(Key& key, const Request& request, Response&) {
    uint16_t total = request.U16le(3);
    uint16_t offset = request.U16le(5);
    uint8_t length = request.U8(7);
    if (total == 0 || total > kMaxCertificateSize || length == 0 || length > kMaxCertificateWriteChunk)
        throw Failure(kMalformed);
    const uint8_t* chunk = request.Span(8, length);
    KeySlot& slot = key.SlotAt(request.U8(1));
    Bytes& certificate = CertificateOf(slot, request.U8(2));
    key.RequireUserLogin();
    if (!slot.occupied) throw Failure(kNotFound);
    if (offset == 0) certificate.assign(total, 0);
    if (certificate.size() != total || offset + length > total) throw Failure(kOutOfRange);
    std::copy(chunk, chunk + length, certificate.begin() + offset);
}

// 199 slot kind offset(16) n: the stored size, then n bytes from the offset. n = 0
// asks for the size only, which is 0 for a slot without that certificate.
// Certificates are public: reading needs no login.
void ReadCertificateChunk(Key& key, const Request& request, Response& response) {
    uint16_t offset = request.U16le(3);
    uint8_t length = request.U8(5);
    if (length > kMaxCertificateReadChunk) throw Failure(kMalformed);
    const Bytes& certificate = CertificateOf(key.SlotAt(request.U8(1)), request.U8(2));
    if (length > 0 && certificate.empty()) throw Failure(kNotFound);
    if (length > 0 && offset + length > certificate.size()) throw Failure(kOutOfRange);
    response.Put16le(static_cast<uint16_t>(certificate.size()));
    if (length > 0) response.PutBytes(certificate.data() + offset, length);
}

}  // namespace

void RegisterContainerHandlers(HandlerTable& table) {
    table[184] = GenerateSignatureKeyPair;
    table[197] = GenerateEncryptionKeyPair;
    table[198] = WriteCertificateChunk;
    table[199] = ReadCertificateChunk;
}

}  // namespace vkey
