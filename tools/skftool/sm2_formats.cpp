/*
 * Converts between the fixed-width SM2 records of the SKF interface and the encodings other tools
 * exchange. Records keep each number right-aligned in a 64-byte field, so both directions pass
 * through plain 32-byte big-endian values, with libcrypto handling the DER and PEM around them.
 * Parsers tell DER from raw input by the first byte and by whether the whole file decodes, and
 * they report unusable files as usage errors naming the command and path. Writers take a filled
 * record and throw a tool error when libcrypto cannot encode it.
 */
#include "sm2_formats.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "api.h"

namespace skftool {

namespace {

// Turns a libcrypto free function into a deleter type. The function is a template argument, so the
// unique_ptr stores no extra pointer and cannot be created without its deleter.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
// Freeing the sequence must free its elements too, which takes a second argument that Deleter's
// one-argument call cannot pass.
struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceDeleter>;

constexpr size_t kFieldSize = 64;  // a right-aligned value in a record
constexpr size_t kHashSize = 32;
constexpr uint8_t kDerSequence = 0x30;

// The value is the last 32 of the field's 64 bytes, so it starts at 64 - 32 = 32.
const uint8_t* ValueOf(const BYTE* field) { return field + kFieldSize - kSm2CoordinateSize; }
void SetValue(BYTE* field, const uint8_t* value) {
    // The upper half is zeroed explicitly, so the field is right whatever it held before.
    std::memset(field, 0, kFieldSize - kSm2CoordinateSize);
    std::memcpy(field + kFieldSize - kSm2CoordinateSize, value, kSm2CoordinateSize);
}

// Writes the number as exactly 32 bytes with leading zeros. A null number or one longer than 32
// bytes gives false, so callers can pass on the result of a failed lookup unchecked.
bool Padded(const BIGNUM* value, uint8_t* out) {
    return value && BN_bn2binpad(value, out, kSm2CoordinateSize) == static_cast<int>(kSm2CoordinateSize);
}

ToolError BadFile(const char* command, const std::string& path, const char* what) {
    return UsageError(std::string(command) + ": " + path + " " + what);
}

// The whole of `bytes` is one DER structure of the given kind.
template <typename T, T* (*Decode)(T**, const unsigned char**, long)>
T* DecodeWhole(const Bytes& bytes) {
    // The decoder moves the cursor past what it consumed. Comparing it with the end of the input
    // rejects a valid structure followed by further bytes, which matters when raw data happens to
    // begin like DER.
    const unsigned char* cursor = bytes.data();
    T* object = Decode(nullptr, &cursor, static_cast<long>(bytes.size()));
    if (object && cursor != bytes.data() + bytes.size()) return nullptr;
    return object;
}

EVP_PKEY* DecodePublicKey(const Bytes& file) {
    BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
    // PEM is tried first and DER second, from the start of the file again. The caller owns the
    // key, and null means neither form matched.
    if (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) return key;
    const unsigned char* cursor = file.data();
    return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(file.size()));
}

void PushInteger(ASN1_SEQUENCE_ANY* sequence, const uint8_t* value) {
    BnPtr number(BN_bin2bn(value, kSm2CoordinateSize, nullptr));
    ASN1_TYPE* type = ASN1_TYPE_new();
    // ASN1_TYPE_set takes over the integer and the stack takes over the element, so freeing the
    // sequence releases both. DER integers have no fixed width: leading zero bytes of the value
    // disappear here and Padded restores them when reading.
    ASN1_TYPE_set(type, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(number.get(), nullptr));
    sk_ASN1_TYPE_push(sequence, type);
}

void PushOctets(ASN1_SEQUENCE_ANY* sequence, const uint8_t* data, size_t length) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    // The bytes are copied into the string, so `data` need not outlive the call.
    ASN1_OCTET_STRING_set(octets, data, static_cast<int>(length));
    ASN1_TYPE* type = ASN1_TYPE_new();
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, octets);
    sk_ASN1_TYPE_push(sequence, type);
}

// C1.x, C1.y, C3, C2 of a DER ciphertext, or nothing when it is not one.
bool SplitCiphertextDer(const Bytes& der, Bytes& parts) {
    SequencePtr sequence(DecodeWhole<ASN1_SEQUENCE_ANY, d2i_ASN1_SEQUENCE_ANY>(der));
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 4) return false;
    // Reserves the fixed 96 bytes: x at 0, y at 32, C3 at 64. C2 is appended behind them, which
    // gives the same layout as a raw ciphertext.
    parts.assign(kSm2CipherOverhead, 0);
    for (int i = 0; i < 4; ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(sequence.get(), i);
        // The type is checked before the value is touched, because `value` is a union and the
        // wrong member would be read otherwise.
        if (ASN1_TYPE_get(item) != (i < 2 ? V_ASN1_INTEGER : V_ASN1_OCTET_STRING)) return false;
        if (i < 2) {
            BnPtr value(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
            if (!Padded(value.get(), parts.data() + i * kSm2CoordinateSize)) return false;
            continue;
        }
        const ASN1_OCTET_STRING* octets = item->value.octet_string;
        const uint8_t* data = ASN1_STRING_get0_data(octets);
        size_t length = static_cast<size_t>(ASN1_STRING_length(octets));
        // C3 must fill its 32-byte place exactly. C2 may have any length here; ParseCiphertext
        // refuses an empty one.
        if (i == 2 && length != kHashSize) return false;
        if (i == 2) std::memcpy(parts.data() + 2 * kSm2CoordinateSize, data, kHashSize);
        if (i == 3) parts.insert(parts.end(), data, data + length);
    }
    return true;
}

}  // namespace

Bytes PointOf(const ECCPUBLICKEYBLOB& key) {
    Bytes point(ValueOf(key.XCoordinate), ValueOf(key.XCoordinate) + kSm2CoordinateSize);
    point.insert(point.end(), ValueOf(key.YCoordinate), ValueOf(key.YCoordinate) + kSm2CoordinateSize);
    return point;
}

bool IsSm2Key(const EVP_PKEY* key) {
    char group[32] = {};
    size_t groupLength = 0;
    // Keys without a group name, such as RSA keys, make the lookup fail and count as not SM2.
    return EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) == 1 && std::string(group) == SN_sm2;
}

Bytes Sm2PointOfKey(const EVP_PKEY* key) {
    if (!IsSm2Key(key)) return {};
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // Both numbers get their owners before anything can return. A failed lookup leaves its pointer
    // null, which Padded turns into the empty result.
    BnPtr xOwner(x), yOwner(y);
    Bytes point(2 * kSm2CoordinateSize);
    if (!Padded(x, point.data()) || !Padded(y, point.data() + kSm2CoordinateSize)) return {};
    return point;
}

ECCPUBLICKEYBLOB ParseSm2PublicKey(const char* command, const std::string& path, const Bytes& file) {
    PkeyPtr key(DecodePublicKey(file));
    if (!key) throw BadFile(command, path, "holds no public key (PEM or DER SubjectPublicKeyInfo)");
    // Checked separately from the point, since Sm2PointOfKey gives the same empty result for
    // another key type and for an unreadable point.
    if (!IsSm2Key(key.get())) throw BadFile(command, path, "is not an SM2 public key");
    Bytes point = Sm2PointOfKey(key.get());
    if (point.empty()) throw BadFile(command, path, "holds an SM2 key whose point cannot be read");
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    SetValue(blob.XCoordinate, point.data());
    SetValue(blob.YCoordinate, point.data() + kSm2CoordinateSize);
    return blob;
}

std::string Sm2PublicKeyPem(const ECCPUBLICKEYBLOB& key) {
    // The encoded point is 1 + 32 + 32 = 65 bytes.
    Bytes encoded{0x04};  // uncompressed point
    Bytes point = PointOf(key);
    encoded.insert(encoded.end(), point.begin(), point.end());
    char group[] = SN_sm2;
    // The parameters point into `group` and `encoded` without copying, so both must live until
    // EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    // The import decodes the point and fails when it does not lie on the curve, hence the wording
    // of the error.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        throw ToolError(kExitSkfFailed, "the key's public key is not a point of the SM2 curve");
    PkeyPtr pkey(raw);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1)
        throw ToolError(kExitSkfFailed, "cannot write the public key as PEM");
    char* text = nullptr;
    long length = BIO_get_mem_data(bio.get(), &text);
    // The text belongs to the BIO and has to be copied before the BIO is freed.
    return std::string(text, static_cast<size_t>(length));
}

Bytes SignatureDer(const ECCSIGNATUREBLOB& signature) {
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(ValueOf(signature.r), kSm2CoordinateSize, nullptr);
    BIGNUM* s = BN_bin2bn(ValueOf(signature.s), kSm2CoordinateSize, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s when it succeeds. When it fails, for instance
    // because one of them is null, they still belong to this function and are freed here.
    if (!sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw ToolError(kExitSkfFailed, "cannot encode the signature");
    }
    // A null output pointer makes the encoder allocate the buffer, which is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) throw ToolError(kExitSkfFailed, "cannot encode the signature");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

ECCSIGNATUREBLOB ParseSignature(const char* command, const std::string& path, const Bytes& file) {
    ECCSIGNATUREBLOB signature{};
    // The first byte alone does not decide: a raw signature whose r begins with 0x30 normally
    // fails to decode as a whole and is then accepted below by its length of 64.
    SigPtr sig(file.empty() || file[0] != kDerSequence ? nullptr : DecodeWhole<ECDSA_SIG, d2i_ECDSA_SIG>(file));
    uint8_t rs[kSm2SignatureSize];
    if (sig) {
        // DER integers may be shorter than 32 bytes, so they are padded to the fixed width the
        // record needs.
        if (!Padded(ECDSA_SIG_get0_r(sig.get()), rs) || !Padded(ECDSA_SIG_get0_s(sig.get()), rs + kSm2CoordinateSize))
            throw BadFile(command, path, "holds a signature with values longer than 32 bytes");
    } else if (file.size() == kSm2SignatureSize) {
        std::memcpy(rs, file.data(), kSm2SignatureSize);
    } else {
        throw BadFile(command, path, "is neither a DER SM2 signature nor 64 bytes r || s");
    }
    SetValue(signature.r, rs);
    SetValue(signature.s, rs + kSm2CoordinateSize);
    return signature;
}

// Storage is counted in 64-bit words, which gives the record its alignment. The byte count is
// rounded up and one word added: one byte of C2 needs 165 bytes, (165 + 7) / 8 + 1 = 22 words, or
// 176 bytes.
CipherRecord::CipherRecord(size_t cipherLength)
    : storage_((offsetof(ECCCIPHERBLOB, Cipher) + cipherLength + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1, 0) {
    get()->CipherLen = static_cast<ULONG>(cipherLength);
}

Bytes CiphertextRaw(const CipherRecord& cipher) {
    const ECCCIPHERBLOB& record = *cipher.get();
    Bytes raw(ValueOf(record.XCoordinate), ValueOf(record.XCoordinate) + kSm2CoordinateSize);
    raw.insert(raw.end(), ValueOf(record.YCoordinate), ValueOf(record.YCoordinate) + kSm2CoordinateSize);
    raw.insert(raw.end(), record.HASH, record.HASH + kHashSize);
    // CipherLen decides how much of C2 is read, so it must not exceed the length the record was
    // constructed with.
    raw.insert(raw.end(), cipher.Cipher(), cipher.Cipher() + record.CipherLen);
    return raw;
}

Bytes CiphertextDer(const CipherRecord& cipher) {
    // Starting from the raw form gives fixed offsets for the four parts: 0, 32, 64 and 96.
    Bytes raw = CiphertextRaw(cipher);
    SequencePtr sequence(sk_ASN1_TYPE_new_null());
    PushInteger(sequence.get(), raw.data());
    PushInteger(sequence.get(), raw.data() + kSm2CoordinateSize);
    PushOctets(sequence.get(), raw.data() + 2 * kSm2CoordinateSize, kHashSize);
    PushOctets(sequence.get(), raw.data() + kSm2CipherOverhead, raw.size() - kSm2CipherOverhead);
    unsigned char* der = nullptr;
    int length = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
    if (length <= 0) throw ToolError(kExitSkfFailed, "cannot encode the ciphertext");
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

CipherRecord ParseCiphertext(const char* command, const std::string& path, const Bytes& file) {
    Bytes raw;
    // A raw ciphertext may also begin with 0x30. When splitting it as DER fails, whatever was left
    // in `raw` is replaced by the file itself.
    bool der = !file.empty() && file[0] == kDerSequence && SplitCiphertextDer(file, raw);
    if (!der) raw = file;
    // At exactly 96 bytes C2 would be empty, so the shortest accepted input is 97 bytes. The check
    // also keeps the subtraction below from wrapping around.
    if (raw.size() <= kSm2CipherOverhead)
        throw BadFile(command, path, "is neither a DER SM2 ciphertext nor C1 || C3 || C2 with at least one byte of C2");
    CipherRecord cipher(raw.size() - kSm2CipherOverhead);
    ECCCIPHERBLOB* record = cipher.get();
    SetValue(record->XCoordinate, raw.data());
    SetValue(record->YCoordinate, raw.data() + kSm2CoordinateSize);
    std::memcpy(record->HASH, raw.data() + 2 * kSm2CoordinateSize, kHashSize);
    std::memcpy(cipher.Cipher(), raw.data() + kSm2CipherOverhead, raw.size() - kSm2CipherOverhead);
    return cipher;
}

}  // namespace skftool
