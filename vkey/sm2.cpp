// SM2 inside the key, through OpenSSL 3: the EVP "SM2" operations where EVP has
// them (generation, signing a given digest, verification, encryption,
// decryption), EC point arithmetic for the key agreement, which EVP lacks.
#include "sm2.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace vkey {

namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceDeleter>;

// Any failure of the crypto library is a fault inside the key.
template <typename T>
T* Need(T* object) {
    if (!object) throw Failure(kInternalError);
    return object;
}
void Need(int ok) {
    if (ok != 1) throw Failure(kInternalError);
}

BnPtr BnFrom(const uint8_t* bytes, size_t length) {
    return BnPtr(Need(BN_bin2bn(bytes, static_cast<int>(length), nullptr)));
}

Bytes BnBytes(const BIGNUM* value) {
    Bytes bytes(kSm2ValueSize);
    if (BN_bn2binpad(value, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        throw Failure(kInternalError);
    return bytes;
}

// ---- the curve, for point arithmetic ----

struct Curve {
    GroupPtr group{Need(EC_GROUP_new_by_curve_name(NID_sm2))};
    BnCtxPtr ctx{Need(BN_CTX_new())};
    const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }
};

PointPtr PointFrom(const Curve& curve, const uint8_t* point) {
    PointPtr result(Need(EC_POINT_new(curve.group.get())));
    BnPtr x = BnFrom(point, kSm2ValueSize);
    BnPtr y = BnFrom(point + kSm2ValueSize, kSm2ValueSize);
    // Refused unless the point lies on the curve.
    if (EC_POINT_set_affine_coordinates(curve.group.get(), result.get(), x.get(), y.get(), curve.ctx.get()) != 1)
        throw Failure(kBadParameter);
    return result;
}

Bytes PointBytes(const Curve& curve, const EC_POINT* point) {
    if (EC_POINT_is_at_infinity(curve.group.get(), point)) throw Failure(kVerifyFailed);
    BnPtr x(Need(BN_new())), y(Need(BN_new()));
    Need(EC_POINT_get_affine_coordinates(curve.group.get(), point, x.get(), y.get(), curve.ctx.get()));
    Bytes bytes = BnBytes(x.get());
    Bytes yBytes = BnBytes(y.get());
    bytes.insert(bytes.end(), yBytes.begin(), yBytes.end());
    return bytes;
}

void RequireOnCurve(const uint8_t* point) {
    Curve curve;
    PointFrom(curve, point);
}

// ---- EVP keys ----

PkeyPtr KeyFromParams(const OSSL_PARAM* params, int selection) {
    PkeyCtxPtr ctx(Need(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kOpenSslProperties)));
    Need(EVP_PKEY_fromdata_init(ctx.get()));
    EVP_PKEY* key = nullptr;
    Need(EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)));
    return PkeyPtr(key);
}

Bytes EncodedPoint(const uint8_t* point) {
    Bytes encoded{0x04};  // uncompressed
    encoded.insert(encoded.end(), point, point + kSm2PointSize);
    return encoded;
}

// The group name, the public point and, for a key pair, the private value in
// the native byte order OSSL_PARAM integers use; the caller wipes that buffer.
PkeyPtr KeyFromParts(const uint8_t* point, const uint8_t* nativePrivate) {
    char group[] = SN_sm2;
    Bytes encoded = EncodedPoint(point);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        nativePrivate
            ? OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(nativePrivate), kSm2ValueSize)
            : OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end(),
    };
    return KeyFromParams(params, nativePrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

PkeyPtr PublicKey(const uint8_t* point) {
    RequireOnCurve(point);
    return KeyFromParts(point, nullptr);
}

PkeyPtr KeyPair(const Sm2KeyPair& pair) {
    if (!pair.Present()) throw Failure(kNotFound);
    Bytes point = Sm2PublicPoint(pair);
    BnPtr d = BnFrom(pair.privateKey.data(), pair.privateKey.size());
    SecretBytes native(kSm2ValueSize);
    if (BN_bn2nativepad(d.get(), native.data(), static_cast<int>(native.size())) != static_cast<int>(native.size()))
        throw Failure(kInternalError);
    return KeyFromParts(point.data(), native.data());
}

PkeyCtxPtr ContextOf(const PkeyPtr& key) {
    return PkeyCtxPtr(Need(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), kOpenSslProperties)));
}

// ---- the DER forms OpenSSL speaks ----

Bytes SignatureFromDer(const Bytes& der) {
    const uint8_t* cursor = der.data();
    SigPtr signature(Need(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()))));
    Bytes rs = BnBytes(ECDSA_SIG_get0_r(signature.get()));
    Bytes s = BnBytes(ECDSA_SIG_get0_s(signature.get()));
    rs.insert(rs.end(), s.begin(), s.end());
    return rs;
}

Bytes SignatureToDer(const uint8_t* rs) {
    SigPtr signature(Need(ECDSA_SIG_new()));
    BnPtr r = BnFrom(rs, kSm2ValueSize), s = BnFrom(rs + kSm2ValueSize, kSm2ValueSize);
    Need(ECDSA_SIG_set0(signature.get(), r.get(), s.get()));
    r.release();
    s.release();
    int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0) throw Failure(kInternalError);
    Bytes der(static_cast<size_t>(length));
    uint8_t* cursor = der.data();
    i2d_ECDSA_SIG(signature.get(), &cursor);
    return der;
}

// SEQUENCE { INTEGER C1.x, INTEGER C1.y, OCTET STRING C3, OCTET STRING C2 }.
void PushInteger(ASN1_SEQUENCE_ANY* sequence, const uint8_t* value) {
    BnPtr number = BnFrom(value, kSm2ValueSize);
    ASN1_INTEGER* integer = Need(BN_to_ASN1_INTEGER(number.get(), nullptr));
    ASN1_TYPE* type = ASN1_TYPE_new();
    if (!type) {
        ASN1_INTEGER_free(integer);
        throw Failure(kInternalError);
    }
    ASN1_TYPE_set(type, V_ASN1_INTEGER, integer);
    if (sk_ASN1_TYPE_push(sequence, type) <= 0) {
        ASN1_TYPE_free(type);
        throw Failure(kInternalError);
    }
}

void PushOctets(ASN1_SEQUENCE_ANY* sequence, const uint8_t* data, size_t length) {
    ASN1_OCTET_STRING* octets = Need(ASN1_OCTET_STRING_new());
    ASN1_TYPE* type = ASN1_TYPE_new();
    if (!type || ASN1_OCTET_STRING_set(octets, data, static_cast<int>(length)) != 1) {
        ASN1_OCTET_STRING_free(octets);
        ASN1_TYPE_free(type);
        throw Failure(kInternalError);
    }
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, octets);
    if (sk_ASN1_TYPE_push(sequence, type) <= 0) {
        ASN1_TYPE_free(type);
        throw Failure(kInternalError);
    }
}

Bytes CiphertextToDer(const uint8_t* ciphertext, size_t length) {
    SequencePtr sequence(Need(sk_ASN1_TYPE_new_null()));
    PushInteger(sequence.get(), ciphertext);
    PushInteger(sequence.get(), ciphertext + kSm2ValueSize);
    PushOctets(sequence.get(), ciphertext + kSm2PointSize, kSm2HashSize);
    PushOctets(sequence.get(), ciphertext + kSm2CipherOverhead, length);
    uint8_t* der = nullptr;
    int derLength = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
    if (derLength <= 0) throw Failure(kInternalError);
    Bytes bytes(der, der + derLength);
    OPENSSL_free(der);
    return bytes;
}

Bytes CiphertextFromDer(const Bytes& der) {
    const uint8_t* cursor = der.data();
    SequencePtr sequence(Need(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size()))));
    if (sk_ASN1_TYPE_num(sequence.get()) != 4) throw Failure(kInternalError);
    Bytes ciphertext;
    for (int i = 0; i < 2; ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(sequence.get(), i);
        if (ASN1_TYPE_get(item) != V_ASN1_INTEGER) throw Failure(kInternalError);
        BnPtr value(Need(ASN1_INTEGER_to_BN(item->value.integer, nullptr)));
        Bytes bytes = BnBytes(value.get());
        ciphertext.insert(ciphertext.end(), bytes.begin(), bytes.end());
    }
    for (int i = 2; i < 4; ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(sequence.get(), i);
        if (ASN1_TYPE_get(item) != V_ASN1_OCTET_STRING) throw Failure(kInternalError);
        const ASN1_OCTET_STRING* octets = item->value.octet_string;
        if (i == 2 && ASN1_STRING_length(octets) != static_cast<int>(kSm2HashSize)) throw Failure(kInternalError);
        const uint8_t* data = ASN1_STRING_get0_data(octets);
        ciphertext.insert(ciphertext.end(), data, data + ASN1_STRING_length(octets));
    }
    return ciphertext;
}

// ---- key agreement ----

Bytes Sm3(const Bytes& data) {
    Bytes digest(kSm2HashSize);
    unsigned int length = 0;
    Need(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr));
    return digest;
}

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Z = SM3(ENTL ‖ ID ‖ a ‖ b ‖ Gx ‖ Gy ‖ x ‖ y), the identity hash of a party.
Bytes IdentityHash(const Curve& curve, const uint8_t* id, size_t idLength, const uint8_t* point) {
    BnPtr p(Need(BN_new())), a(Need(BN_new())), b(Need(BN_new())), gx(Need(BN_new())), gy(Need(BN_new()));
    Need(EC_GROUP_get_curve(curve.group.get(), p.get(), a.get(), b.get(), curve.ctx.get()));
    Need(EC_POINT_get_affine_coordinates(curve.group.get(), EC_GROUP_get0_generator(curve.group.get()), gx.get(),
                                         gy.get(), curve.ctx.get()));
    size_t bits = idLength * 8;
    Bytes input{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    input.insert(input.end(), id, id + idLength);
    for (const BIGNUM* value : {a.get(), b.get(), gx.get(), gy.get()}) Append(input, BnBytes(value));
    input.insert(input.end(), point, point + kSm2PointSize);
    return Sm3(input);
}

// KDF of GB/T 32918: SM3(Z ‖ counter) for counter 1, 2, ..., cut to the length.
SecretBytes DeriveKey(const Bytes& shared, size_t length) {
    SecretBytes key;
    for (uint32_t counter = 1; key.size() < length; ++counter) {
        SecretBytes input(shared);
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
        SecretBytes block(Sm3(input));
        key.insert(key.end(), block.begin(), block.end());
    }
    OPENSSL_cleanse(key.data() + length, key.size() - length);
    key.resize(length);
    return key;
}

// x̄ = 2^w + (x mod 2^w), w = 127 for the 256-bit order.
BnPtr ReducedX(const uint8_t* point) {
    constexpr int kW = 127;
    BnPtr x = BnFrom(point, kSm2ValueSize);
    Need(BN_mask_bits(x.get(), kW));
    Need(BN_set_bit(x.get(), kW));
    return x;
}

}  // namespace

// ---- public ----

SecretBytes::~SecretBytes() { OPENSSL_cleanse(data(), size()); }

void Sm2Forget(Sm2KeyPair& key) {
    OPENSSL_cleanse(key.privateKey.data(), key.privateKey.size());
    key.privateKey.clear();
}

Bytes Sm2PublicPoint(const Sm2KeyPair& key) {
    Bytes point = key.x;
    point.insert(point.end(), key.y.begin(), key.y.end());
    if (point.size() != kSm2PointSize) throw Failure(kInternalError);
    return point;
}

Sm2KeyPair Sm2Generate() {
    PkeyPtr key(Need(EVP_PKEY_Q_keygen(nullptr, kOpenSslProperties, "SM2")));
    BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    BnPtr dOwner(d), xOwner(x), yOwner(y);
    if (!d || !x || !y) throw Failure(kInternalError);
    Sm2KeyPair pair;
    pair.privateKey = BnBytes(d);
    pair.x = BnBytes(x);
    pair.y = BnBytes(y);
    return pair;
}

Bytes Sm2SignDigest(const Sm2KeyPair& key, const uint8_t* digest) {
    PkeyPtr pkey = KeyPair(key);
    PkeyCtxPtr ctx = ContextOf(pkey);
    Need(EVP_PKEY_sign_init(ctx.get()));
    size_t length = 0;
    Need(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest, kSm2HashSize));
    Bytes der(length);
    Need(EVP_PKEY_sign(ctx.get(), der.data(), &length, digest, kSm2HashSize));
    der.resize(length);
    return SignatureFromDer(der);
}

void Sm2VerifyDigest(const uint8_t* point, const uint8_t* digest, const uint8_t* signature) {
    PkeyPtr pkey = PublicKey(point);
    Bytes der = SignatureToDer(signature);
    PkeyCtxPtr ctx = ContextOf(pkey);
    Need(EVP_PKEY_verify_init(ctx.get()));
    if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, kSm2HashSize) != 1) throw Failure(kVerifyFailed);
}

Bytes Sm2Encrypt(const uint8_t* point, const uint8_t* plaintext, size_t length) {
    PkeyPtr pkey = PublicKey(point);
    PkeyCtxPtr ctx = ContextOf(pkey);
    Need(EVP_PKEY_encrypt_init(ctx.get()));
    size_t derLength = 0;
    Need(EVP_PKEY_encrypt(ctx.get(), nullptr, &derLength, plaintext, length));
    Bytes der(derLength);
    Need(EVP_PKEY_encrypt(ctx.get(), der.data(), &derLength, plaintext, length));
    der.resize(derLength);
    return CiphertextFromDer(der);
}

SecretBytes Sm2Decrypt(const Sm2KeyPair& key, const uint8_t* ciphertext, size_t length) {
    PkeyPtr pkey = KeyPair(key);
    Bytes der = CiphertextToDer(ciphertext, length);
    PkeyCtxPtr ctx = ContextOf(pkey);
    Need(EVP_PKEY_decrypt_init(ctx.get()));
    size_t plainLength = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &plainLength, der.data(), der.size()) != 1) throw Failure(kVerifyFailed);
    SecretBytes plaintext(plainLength);
    if (EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &plainLength, der.data(), der.size()) != 1)
        throw Failure(kVerifyFailed);
    plaintext.resize(plainLength);
    return plaintext;
}

Sm2KeyPair Sm2PairFromPrivate(const uint8_t* d, const uint8_t* point) {
    Curve curve;
    BnPtr scalar = BnFrom(d, kSm2ValueSize);
    // The private value of SM2 lies in [1, n - 2].
    BnPtr limit(Need(BN_dup(curve.order())));
    Need(BN_sub_word(limit.get(), 2));
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), limit.get()) > 0) throw Failure(kVerifyFailed);
    PointPtr product(Need(EC_POINT_new(curve.group.get())));
    Need(EC_POINT_mul(curve.group.get(), product.get(), scalar.get(), nullptr, nullptr, curve.ctx.get()));
    Bytes computed = PointBytes(curve, product.get());
    if (CRYPTO_memcmp(computed.data(), point, kSm2PointSize) != 0) throw Failure(kVerifyFailed);
    Sm2KeyPair pair;
    pair.privateKey.assign(d, d + kSm2ValueSize);
    pair.x.assign(point, point + kSm2ValueSize);
    pair.y.assign(point + kSm2ValueSize, point + kSm2PointSize);
    return pair;
}

SecretBytes Sm2AgreedKey(const Sm2KeyPair& ownStatic, const Sm2KeyPair& ownTemp, const Bytes& ownId,
                         const Sm2AgreementPeer& peer, bool weInitiated, size_t keyLength) {
    Curve curve;
    PointPtr peerStatic = PointFrom(curve, peer.staticPoint);
    PointPtr peerTemp = PointFrom(curve, peer.tempPoint);
    Bytes ownTempPoint = Sm2PublicPoint(ownTemp);

    // t = (d + x̄_own · r) mod n
    BnPtr d = BnFrom(ownStatic.privateKey.data(), ownStatic.privateKey.size());
    BnPtr r = BnFrom(ownTemp.privateKey.data(), ownTemp.privateKey.size());
    BnPtr t(Need(BN_new()));
    Need(BN_mod_mul(t.get(), ReducedX(ownTempPoint.data()).get(), r.get(), curve.order(), curve.ctx.get()));
    Need(BN_mod_add(t.get(), t.get(), d.get(), curve.order(), curve.ctx.get()));

    // shared point = [t](P_peer + [x̄_peer] R_peer); the cofactor of the curve is 1.
    PointPtr shared(Need(EC_POINT_new(curve.group.get())));
    Need(EC_POINT_mul(curve.group.get(), shared.get(), nullptr, peerTemp.get(), ReducedX(peer.tempPoint).get(),
                      curve.ctx.get()));
    Need(EC_POINT_add(curve.group.get(), shared.get(), shared.get(), peerStatic.get(), curve.ctx.get()));
    Need(EC_POINT_mul(curve.group.get(), shared.get(), nullptr, shared.get(), t.get(), curve.ctx.get()));
    SecretBytes input(PointBytes(curve, shared.get()));
    EC_POINT_clear_free(shared.release());

    Bytes ownPoint = Sm2PublicPoint(ownStatic);
    Bytes ownZ = IdentityHash(curve, ownId.data(), ownId.size(), ownPoint.data());
    Bytes peerZ = IdentityHash(curve, peer.id, peer.idLength, peer.staticPoint);
    Append(input, weInitiated ? ownZ : peerZ);
    Append(input, weInitiated ? peerZ : ownZ);
    return DeriveKey(input, keyLength);
}

SecretBytes Sm4EcbDecrypt(const uint8_t* key, const uint8_t* data, size_t length) {
    CipherCtxPtr ctx(Need(EVP_CIPHER_CTX_new()));
    Need(EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr));
    Need(EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
    SecretBytes plain(length + 16);
    int written = 0, last = 0;
    Need(EVP_DecryptUpdate(ctx.get(), plain.data(), &written, data, static_cast<int>(length)));
    Need(EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last));
    OPENSSL_cleanse(plain.data() + written + last, plain.size() - written - last);
    plain.resize(static_cast<size_t>(written + last));
    return plain;
}

}  // namespace vkey
