// SM2 done by OpenSSL on the test's side, to check the key against code nobody
// here wrote: key pairs, signatures with and without the signer's Z, the DER
// ciphertext form, SM4-ECB, SM3, and the key agreement of GB/T 32918.3 written
// out with OpenSSL's point arithmetic. Helpers fail the test (ADD_FAILURE) and
// return empty values when OpenSSL refuses.
#ifndef TOLVEX_TESTS_SM2_REFERENCE_H
#define TOLVEX_TESTS_SM2_REFERENCE_H

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TolvexSKF.h"
#include "bytes.h"

namespace sm2ref {

using testbytes::Bytes;
using testbytes::Concat;

// The signer ID that SM2 signatures conventionally use when the parties have agreed on no other.
// It is 16 characters, 128 bits, so its length prefix in the identity hash is 00 80.
inline const std::string kDefaultId = "1234567812345678";

// EVP_PKEY_free drops one reference, so a Pkey stands for one owned reference to the key.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes the value big-endian and padded on the left to 32 bytes. Without the padding a value with
// a leading zero byte would come out shorter and shift whatever is concatenated behind it: the
// number 1 must give 31 zero bytes and then 01. Coordinates, scalars, r and s of the 256-bit curve
// all fit.
inline Bytes BnBytes(const BIGNUM* value) {
    Bytes bytes(32);
    BN_bn2binpad(value, bytes.data(), 32);
    return bytes;
}

// An SM2 key pair made by OpenSSL, with its raw values.
struct KeyPair {
    // Owns the OpenSSL key. The raw values below are copies and do not depend on it.
    Pkey pkey;
    // Big-endian, 32 bytes each; d stays empty when the key has no private value.
    Bytes d, x, y;

    // x then y, 64 bytes without the 04 prefix: the raw form that FromRaw, Blob and Party take.
    Bytes Point() const { return Concat({x, y}); }
};

// Takes over the caller's reference to pkey, so the caller must not free it afterwards.
inline KeyPair ReadValues(EVP_PKEY* pkey) {
    KeyPair pair;
    pair.pkey.reset(pkey);
    // Starting from null makes EVP_PKEY_get_bn_param allocate each number, which is why all three
    // are freed below.
    BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // A public-only key leaves d null, and pair.d then stays empty.
    if (d) pair.d = BnBytes(d);
    pair.x = BnBytes(x);
    pair.y = BnBytes(y);
    // Wipes the private scalar before its memory is released. Both free functions accept null, so
    // a missing d needs no check here.
    BN_clear_free(d);
    BN_free(x);
    BN_free(y);
    return pair;
}

// The name "SM2" fixes the curve, so the call needs no curve argument. The new key passes straight
// to ReadValues, which becomes its owner.
inline KeyPair Generate() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!pkey) ADD_FAILURE() << "SM2 key generation failed";
    return ReadValues(pkey);
}

// An OpenSSL key for a raw public point (and private value, when given).
inline Pkey FromRaw(const Bytes& point, const Bytes& d = {}) {
    // The parameter constructor takes a non-const pointer, so the group name has to sit in a
    // writable array.
    char group[] = SN_sm2;
    // The byte 04 marks an uncompressed point in the standard octet encoding; with x and y behind
    // it the encoding is 65 bytes long.
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), point.begin(), point.end());
    Bytes native(d.rbegin(), d.rend());  // OSSL_PARAM integers are native-endian
    // The entries only point at group, encoded and native, so those must live until
    // EVP_PKEY_fromdata has run. Without d the third entry is already the end marker, and OpenSSL
    // does not look at the fourth.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        d.empty() ? OSSL_PARAM_construct_end()
                  : OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    // The selection has to match the parameters: a key pair when d is given, otherwise the public
    // key alone. On failure pkey is still null, so the caller gets an empty Pkey along with the
    // recorded test failure.
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) != 1)
        ADD_FAILURE() << "cannot make an OpenSSL SM2 key";
    EVP_PKEY_CTX_free(ctx);
    return Pkey(pkey);
}

// A public-key record; `leftFill` goes into the left halves the library must ignore.
inline ECCPUBLICKEYBLOB Blob(const Bytes& point, uint8_t leftFill = 0) {
    // The coordinate fields are 64 bytes wide, made for larger curves than this one.
    ECCPUBLICKEYBLOB blob;
    blob.BitLen = 256;
    std::memset(blob.XCoordinate, leftFill, 32);
    std::memset(blob.YCoordinate, leftFill, 32);
    // A 32-byte value is right-aligned in its field: x fills bytes 32 to 63 of XCoordinate, and y,
    // which starts at byte 32 of the point, fills the same bytes of YCoordinate.
    std::memcpy(blob.XCoordinate + 32, point.data(), 32);
    std::memcpy(blob.YCoordinate + 32, point.data() + 32, 32);
    return blob;
}

// The inverse of Blob. It skips the left halves, so the point comes back the same whatever
// leftFill was.
inline Bytes PointOf(const ECCPUBLICKEYBLOB& blob) {
    return Concat(
        {Bytes(blob.XCoordinate + 32, blob.XCoordinate + 64), Bytes(blob.YCoordinate + 32, blob.YCoordinate + 64)});
}

// One-shot SM3, whose digest is 32 bytes. IdentityHash and the key derivation in AgreedKey are
// built on it.
inline Bytes Sm3(const Bytes& data) {
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr);
    return digest;
}

// ---- signatures ----

inline Bytes SignatureFromDer(const Bytes& der) {
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, so it gets a
    // separate cursor.
    const uint8_t* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (!signature) {
        ADD_FAILURE() << "bad DER signature";
        return {};
    }
    // The get0 accessors return numbers that still belong to the signature, so their bytes are
    // copied before it is freed.
    Bytes rs = Concat({BnBytes(ECDSA_SIG_get0_r(signature)), BnBytes(ECDSA_SIG_get0_s(signature))});
    ECDSA_SIG_free(signature);
    return rs;
}

// Turns r ‖ s into the DER form OpenSSL verifies. DER integers are signed and minimal, so the
// length varies: an r with its top bit set takes 33 content bytes, the first of them 00.
inline Bytes SignatureToDer(const Bytes& rs) {
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // ECDSA_SIG_set0 hands both numbers to the signature, which frees them; freeing them here as
    // well would be a double free.
    ECDSA_SIG_set0(signature, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the output buffer, which must go back through
    // OPENSSL_free. A negative length, its error result, is cut to 0 and gives an empty vector.
    uint8_t* der = nullptr;
    int length = i2d_ECDSA_SIG(signature, &der);
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(signature);
    return bytes;
}

// r and s are right-aligned in 64-byte fields like the coordinates of a public key, so the last 32
// bytes of each are the value.
inline Bytes RsOf(const ECCSIGNATUREBLOB& blob) {
    return Concat({Bytes(blob.r + 32, blob.r + 64), Bytes(blob.s + 32, blob.s + 64)});
}

// OpenSSL's SM2 signature over a 32-byte digest as given (no Z), as r ‖ s.
inline Bytes SignDigest(EVP_PKEY* key, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t length = 0;
    Bytes der;
    // The call with a null output only asks for the largest possible size. The real signature can
    // be shorter because its DER integers vary, so the second call updates length.
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
        der.resize(length);
        if (EVP_PKEY_sign(ctx, der.data(), &length, digest.data(), digest.size()) != 1) der.clear();
        der.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    if (der.empty()) ADD_FAILURE() << "OpenSSL SM2 signing failed";
    return der.empty() ? Bytes() : SignatureFromDer(der);
}

// OpenSSL's SM2 verification over a 32-byte digest as given (no Z).
inline bool VerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& rs) {
    Bytes der = SignatureToDer(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Comparing with 1 matters because OpenSSL returns 0 for a wrong signature and a negative
    // number for other errors. Both come out as false without failing the test, so a caller can
    // also expect a refusal.
    bool valid = EVP_PKEY_verify_init(ctx) == 1 &&
                 EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return valid;
}

// OpenSSL's SM2 verification of a message with the signer's ID (Z and all).
inline bool VerifyMessage(EVP_PKEY* key, const std::string& id, const Bytes& message, const Bytes& rs) {
    Bytes der = SignatureToDer(rs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The ID goes into Z, which is hashed ahead of the message, so it must be set before
    // verification starts. An ID other than the signer's gives another Z, and the signature does
    // not verify.
    EVP_PKEY_CTX_set1_id(ctx, id.data(), id.size());
    // The digest context borrows ctx without owning it, which is why ctx has its own free call
    // below, after the digest context is gone.
    EVP_MD_CTX_set_pkey_ctx(md, ctx);
    bool valid = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                 EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(ctx);
    return valid;
}

// ---- ciphertexts: the record form and OpenSSL's DER C1C3C2 form ----

inline Bytes CipherToDer(const Bytes& c1x, const Bytes& c1y, const Bytes& c3, const Bytes& c2) {
    // Builds the SEQUENCE of two INTEGERs and two OCTET STRINGs. Its elements are encoded in the
    // order they are pushed, so the order of the two loops is the format.
    ASN1_SEQUENCE_ANY* sequence = sk_ASN1_TYPE_new_null();
    for (const Bytes* value : {&c1x, &c1y}) {
        BIGNUM* number = BN_bin2bn(value->data(), static_cast<int>(value->size()), nullptr);
        ASN1_TYPE* type = ASN1_TYPE_new();
        // The conversion copies the number, so the BIGNUM can be freed at once, while
        // ASN1_TYPE_set takes over the new ASN1_INTEGER. As an INTEGER a coordinate loses its
        // leading zero bytes; CipherFromDer pads them back.
        ASN1_TYPE_set(type, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(number, nullptr));
        BN_free(number);
        sk_ASN1_TYPE_push(sequence, type);
    }
    // The hash and the encrypted data are octet strings and keep their exact length, leading zeros
    // included.
    for (const Bytes* value : {&c3, &c2}) {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, value->data(), static_cast<int>(value->size()));
        ASN1_TYPE* type = ASN1_TYPE_new();
        ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, octets);
        sk_ASN1_TYPE_push(sequence, type);
    }
    uint8_t* der = nullptr;
    int length = i2d_ASN1_SEQUENCE_ANY(sequence, &der);
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    // Each type owns its value and the sequence owns the types, so this one call releases
    // everything pushed above.
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    return bytes;
}

// A ciphertext record of 164 + n bytes, as the caller of the interface holds one.
struct CipherRecord {
    std::vector<uint64_t> storage;  // 8-byte aligned room for the record and its C2

    // Rounds the record up to whole 8-byte words and adds one more, so at least 8 bytes of the
    // fill remain behind C2. For 19 bytes of C2: (164 + 19 + 7) / 8 + 1 = 24 words, 192 bytes for
    // a record of 183.
    explicit CipherRecord(size_t cipherLength, uint8_t fill = 0)
        : storage((offsetof(ECCCIPHERBLOB, Cipher) + cipherLength + 7) / 8 + 1) {
        std::memset(storage.data(), fill, storage.size() * 8);
    }
    // This and the two byte views point into storage, so they are valid only while the record
    // lives and the vector is not resized.
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(storage.data()); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage.data()); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
    // Goes by the CipherLen in the record, not by the length given to the constructor. The field
    // must therefore be filled in first and must not exceed the room made for C2.
    Bytes C2() const {
        const uint8_t* start = bytes() + offsetof(ECCCIPHERBLOB, Cipher);
        return Bytes(start, start + reinterpret_cast<const ECCCIPHERBLOB*>(storage.data())->CipherLen);
    }
    // The coordinates are right-aligned in 64-byte fields, so x lies at 32 to 63 and y at 96 to
    // 127. C3 follows at 128 to 159, then the 4-byte CipherLen, then C2 at 164.
    Bytes Der() const {
        const uint8_t* b = bytes();
        return CipherToDer(Bytes(b + 32, b + 64), Bytes(b + 96, b + 128), Bytes(b + 128, b + 160), C2());
    }
};

// OpenSSL's ciphertext as a record; `leftFill` goes into the left halves.
inline CipherRecord CipherFromDer(const Bytes& der, uint8_t leftFill = 0) {
    const uint8_t* cursor = der.data();
    ASN1_SEQUENCE_ANY* sequence = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size()));
    // C2 is the last element but is looked up first, because its length decides the size of the
    // record.
    const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(sequence, 3)->value.octet_string;
    CipherRecord record(static_cast<size_t>(ASN1_STRING_length(c2)), leftFill);
    uint8_t* b = record.bytes();
    // Elements 0 and 1 are x and y, written to offsets 32 and 96. The padded write restores
    // leading zeros that the DER integers dropped.
    for (int i = 0; i < 2; ++i) {
        BIGNUM* value = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(sequence, i)->value.integer, nullptr);
        BN_bn2binpad(value, b + 64 * i + 32, 32);
        BN_free(value);
    }
    const ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(sequence, 2)->value.octet_string;
    std::memcpy(b + 128, ASN1_STRING_get0_data(c3), 32);
    // The constructor filled the whole record with leftFill, this field included, so the length
    // has to be written after it.
    record.get()->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c2));
    std::memcpy(b + offsetof(ECCCIPHERBLOB, Cipher), ASN1_STRING_get0_data(c2), record.get()->CipherLen);
    // c2 and c3 point into the sequence, so it can be freed only after both have been copied.
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    return record;
}

// SM2 encryption draws a fresh random scalar, so encrypting the same plaintext again gives another
// ciphertext.
inline Bytes Encrypt(EVP_PKEY* key, const Bytes& plaintext) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t length = 0;
    Bytes der;
    if (EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &length, plaintext.data(), plaintext.size()) == 1) {
        der.resize(length);
        // The size asked for first is an upper limit. This call sets length to the real size, and
        // a failure sets it to 0, so the empty result is reported below.
        if (EVP_PKEY_encrypt(ctx, der.data(), &length, plaintext.data(), plaintext.size()) != 1) length = 0;
        der.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    if (der.empty()) ADD_FAILURE() << "OpenSSL SM2 encryption failed";
    return der;
}

// The plaintext, or nothing when OpenSSL refuses the ciphertext.
inline Bytes Decrypt(EVP_PKEY* key, const Bytes& der) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t length = 0;
    Bytes plaintext;
    // Unlike Encrypt, a refusal here records no test failure, so a caller can pass a damaged
    // ciphertext and expect the empty result.
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &length, der.data(), der.size()) == 1) {
        plaintext.resize(length);
        if (EVP_PKEY_decrypt(ctx, plaintext.data(), &length, der.data(), der.size()) != 1) length = 0;
        plaintext.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    return plaintext;
}

// OpenSSL's SM4 without padding: ECB, or CBC when an IV is given.
inline Bytes Sm4Encrypt(const Bytes& key, const Bytes& data, const Bytes& iv = {}) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int written = 0, last = 0;
    EVP_EncryptInit_ex(ctx, iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key.data(),
                       iv.empty() ? nullptr : iv.data());
    // Without padding the data must be a multiple of 16 bytes and the output is exactly as long:
    // 16 bytes give 16, where padding would give 32. The setting belongs after the init call that
    // chooses the cipher and before the first update.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written + last));
    return out;
}

// ---- key agreement, GB/T 32918.3, written out independently of the key ----

inline Bytes IdentityHash(const Bytes& id, const Bytes& point) {
    // Computes Z, the hash that binds a party's ID and static public key to the curve: SM3 over
    // the ID length, the ID, a, b, the generator and the point. The curve constants come from
    // OpenSSL's own group.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(group, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
    // The length prefix counts bits, not bytes, in two big-endian bytes: a 16-byte ID gives 128,
    // so 00 80. An ID of up to 8191 bytes fits.
    Bytes entl{static_cast<uint8_t>((id.size() * 8) >> 8), static_cast<uint8_t>(id.size() * 8)};
    Bytes z = Sm3(Concat({entl, id, BnBytes(a), BnBytes(b), BnBytes(gx), BnBytes(gy), point}));
    for (BIGNUM* n : {p, a, b, gx, gy}) BN_free(n);
    EC_GROUP_free(group);
    return z;
}

// Points are raw x ‖ y of 64 bytes. AgreedKey reads d and r only from its own side, so for the
// peer the ID and the two public points are enough.
struct Party {
    Bytes id;
    Bytes d, point;      // static pair
    Bytes r, tempPoint;  // temporary pair
};

// The agreed key of `self` with `peer`: U = [t](P + [x̄]R), K = KDF(xU ‖ yU ‖ ZA ‖ ZB).
inline Bytes AgreedKey(const Party& self, const Party& peer, bool selfIsInitiator, size_t length) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    auto bn = [](const Bytes& bytes) { return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr); };
    // Reduces a temporary point to x̄ = 2^127 + (x mod 2^127): the mask keeps the low 127 bits of
    // x, and then bit 127 is set. The result is thus exactly 128 bits long whatever x is.
    auto xbar = [&](const Bytes& point) {
        BIGNUM* x = BN_bin2bn(point.data(), 32, nullptr);
        BN_mask_bits(x, 127);
        BN_set_bit(x, 127);
        return x;
    };
    // The caller owns the point returned and frees it at the end of AgreedKey.
    auto pointOf = [&](const Bytes& raw) {
        EC_POINT* point = EC_POINT_new(group);
        BIGNUM *x = BN_bin2bn(raw.data(), 32, nullptr), *y = BN_bin2bn(raw.data() + 32, 32, nullptr);
        EC_POINT_set_affine_coordinates(group, point, x, y, ctx);
        BN_free(x);
        BN_free(y);
        return point;
    };
    BIGNUM *d = bn(self.d), *r = bn(self.r), *xSelf = xbar(self.tempPoint), *xPeer = xbar(peer.tempPoint);
    BIGNUM* t = BN_new();
    // t = (d + x̄·r) mod n, from this side's own static and temporary private values.
    BN_mod_mul(t, xSelf, r, EC_GROUP_get0_order(group), ctx);
    BN_mod_add(t, t, d, EC_GROUP_get0_order(group), ctx);
    EC_POINT *peerStatic = pointOf(peer.point), *peerTemp = pointOf(peer.tempPoint), *u = EC_POINT_new(group);
    // The null argument leaves the generator out, so this is [x̄]R of the peer alone. The peer's
    // static point is then added and the sum multiplied by t. The curve's cofactor is 1, so no
    // further factor appears.
    EC_POINT_mul(group, u, nullptr, peerTemp, xPeer, ctx);
    EC_POINT_add(group, u, u, peerStatic, ctx);
    EC_POINT_mul(group, u, nullptr, u, t, ctx);
    BIGNUM *ux = BN_new(), *uy = BN_new();
    EC_POINT_get_affine_coordinates(group, u, ux, uy, ctx);
    Bytes zSelf = IdentityHash(self.id, self.point), zPeer = IdentityHash(peer.id, peer.point);
    // The initiator's Z comes first on both sides. Ordering by self and peer instead would give
    // the two parties different input and so different keys.
    Bytes shared = Concat({BnBytes(ux), BnBytes(uy), selfIsInitiator ? zSelf : zPeer, selfIsInitiator ? zPeer : zSelf});
    Bytes key;
    // The counter starts at 1 and is appended as four big-endian bytes. Each round adds 32 bytes:
    // a 48-byte key takes two rounds, 64 bytes, and is then cut to 48.
    for (uint32_t counter = 1; key.size() < length; ++counter) {
        Bytes block =
            Sm3(Concat({shared, Bytes{static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                      static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)}}));
        key.insert(key.end(), block.begin(), block.end());
    }
    key.resize(length);
    for (BIGNUM* n : {d, r, xSelf, xPeer, t, ux, uy}) BN_free(n);
    for (EC_POINT* p : {peerStatic, peerTemp, u}) EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return key;
}

}  // namespace sm2ref

#endif
