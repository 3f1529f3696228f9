/*
 * Turns the key pairs and certificates of a token's containers into PKCS#11 objects, each a map
 * from attribute type to raw bytes, and answers attribute reads and searches from those maps.
 * ObjectsOf drives the token side: it parses a pair's certificate, builds the private key, public
 * key and certificate objects, then gives them handles. SecretKeyObject builds session keys in the
 * same form, so ReadAttributes and Matches serve both kinds alike. Those two also keep a sensitive
 * CKA_VALUE back, because the map itself holds it in plain form.
 */
#include "objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

namespace tolvex {
namespace {

constexpr uint8_t kEncryptionIdBase = 0x11;
// RSA by its OID: OpenSSL then uses the provider's RSA even when the host
// program made an ENGINE (such as the PKCS#11 engine loading this module) the
// default for RSA, whose legacy methods cannot build a key from its numbers.
constexpr const char* kRsaKeyType = "1.2.840.113549.1.1.1";

// Copies the value's memory as it is, so integers keep the host's width and byte order. PKCS#11
// callers read them straight into their own CK_ULONG, and Matches compares byte for byte, so a
// narrower type would fail both.
template <typename T>
Bytes Value(const T& value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}
Bytes Bool(bool value) { return Value<CK_BBOOL>(value ? CK_TRUE : CK_FALSE); }
Bytes Ulong(CK_ULONG value) { return Value(value); }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives null when the bytes are empty or do not parse. d2i_X509 moves the pointer it is given,
// hence the separate variable.
X509Ptr ParseCertificate(const Bytes& der) {
    const unsigned char* in = der.data();
    return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())), &X509_free);
}

// Runs an OpenSSL i2d function twice: with a null output it only returns the length, then it
// writes. The second call advances the pointer past the written bytes, so a copy is passed instead
// of the buffer's own. A null value or a failed measurement gives empty bytes.
template <typename T, typename Encode>
Bytes Der(const T* value, Encode encode) {
    if (!value) return {};
    int length = encode(value, nullptr);
    if (length <= 0) return {};
    Bytes out(static_cast<size_t>(length));
    unsigned char* at = out.data();
    encode(value, &at);
    return out;
}

std::string PairLabel(unsigned slot, bool signPair) {
    return "Container" + std::to_string(slot) + (signPair ? "" : " encryption");
}

// Reads object.objectClass, so the caller must set the class first. The objects of one pair share
// label and CKA_ID, which is how applications match a certificate to its private key. Only a
// signature pair's private key is marked destroyable.
void AddCommon(Object& object, const KeySource& source) {
    Attributes& a = object.attributes;
    a[CKA_CLASS] = Ulong(object.objectClass);
    a[CKA_TOKEN] = Bool(true);
    a[CKA_PRIVATE] = Bool(object.objectClass == CKO_PRIVATE_KEY);
    a[CKA_MODIFIABLE] = Bool(false);
    a[CKA_COPYABLE] = Bool(false);
    a[CKA_DESTROYABLE] = Bool(object.objectClass == CKO_PRIVATE_KEY && source.signPair);
    a[CKA_LABEL] = Text(PairLabel(source.slot, source.signPair));
    a[CKA_ID] = PairId(source.slot, source.signPair);
}

void AddKeyCommon(Object& object, const KeySource& source, const Bytes& subject) {
    Attributes& a = object.attributes;
    a[CKA_KEY_TYPE] = Ulong(source.kind == KeyKind::Rsa ? CKK_RSA : CKK_SM2);
    a[CKA_SUBJECT] = subject;
    // An empty entry reads as length 0 with success, while a missing one would be answered as an
    // invalid type.
    a[CKA_START_DATE] = {};
    a[CKA_END_DATE] = {};
    a[CKA_DERIVE] = Bool(false);
    a[CKA_LOCAL] = Bool(true);
    a[CKA_KEY_GEN_MECHANISM] = Ulong(source.kind == KeyKind::Rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_SM2_KEY_PAIR_GEN);
    bool rsa = source.kind == KeyKind::Rsa;
    // Without a public key, the attributes derived from it stay absent, so reading them reports an
    // invalid type.
    if (source.publicKey.empty()) return;
    if (rsa) {
        // An RSA public key is 256 modulus bytes followed by a 4-byte exponent, both big-endian.
        // Leading zeros of the exponent are dropped but one byte is always kept: 00 01 00 01
        // becomes 01 00 01.
        a[CKA_MODULUS] = Bytes(source.publicKey.begin(), source.publicKey.begin() + 256);
        Bytes exponent(source.publicKey.begin() + 256, source.publicKey.end());
        while (exponent.size() > 1 && exponent.front() == 0) exponent.erase(exponent.begin());
        a[CKA_PUBLIC_EXPONENT] = exponent;
        a[CKA_MODULUS_BITS] = Ulong(2048);
    } else {
        a[CKA_EC_PARAMS] = kSm2CurveOid;
        // The length 0x41 is 65: the 0x04 point prefix plus the 64 bytes of the two coordinates.
        Bytes point = {0x04, 0x41, 0x04};   // OCTET STRING of the uncompressed point
        point.insert(point.end(), source.publicKey.begin(), source.publicKey.end());
        a[CKA_EC_POINT] = point;
    }
    a[CKA_PUBLIC_KEY_INFO] = PublicKeyInfo(source.kind, source.publicKey);
}

Object PrivateKeyObject(const KeySource& source, const Bytes& subject) {
    Object object;
    object.objectClass = CKO_PRIVATE_KEY;
    object.source = source;
    object.sensitive = true;
    AddCommon(object, source);
    AddKeyCommon(object, source, subject);
    Attributes& a = object.attributes;
    // Only SM2 separates the two uses. An RSA pair in the encryption place is still marked as
    // signing, not decrypting.
    bool sm2Encryption = source.kind == KeyKind::Sm2 && !source.signPair;
    a[CKA_SENSITIVE] = Bool(true);
    a[CKA_ALWAYS_SENSITIVE] = Bool(true);
    a[CKA_EXTRACTABLE] = Bool(false);
    a[CKA_NEVER_EXTRACTABLE] = Bool(true);
    a[CKA_SIGN] = Bool(!sm2Encryption);
    a[CKA_SIGN_RECOVER] = Bool(false);
    // The key has no RSA decryption; an SM2 encryption pair decrypts and never signs.
    a[CKA_DECRYPT] = Bool(sm2Encryption);
    a[CKA_UNWRAP] = Bool(false);
    a[CKA_ALWAYS_AUTHENTICATE] = Bool(false);
    a[CKA_WRAP_WITH_TRUSTED] = Bool(false);
    return object;
}

Object PublicKeyObject(const KeySource& source, const Bytes& subject) {
    Object object;
    object.objectClass = CKO_PUBLIC_KEY;
    object.source = source;
    AddCommon(object, source);
    AddKeyCommon(object, source, subject);
    Attributes& a = object.attributes;
    bool sm2Encryption = source.kind == KeyKind::Sm2 && !source.signPair;
    a[CKA_VERIFY] = Bool(!sm2Encryption);
    a[CKA_VERIFY_RECOVER] = Bool(false);
    a[CKA_ENCRYPT] = Bool(sm2Encryption);
    a[CKA_WRAP] = Bool(false);
    a[CKA_TRUSTED] = Bool(false);
    return object;
}

Object CertificateObject(const KeySource& source, const Bytes& der, X509* certificate) {
    Object object;
    object.objectClass = CKO_CERTIFICATE;
    object.source = source;
    AddCommon(object, source);
    Attributes& a = object.attributes;
    a[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
    a[CKA_TRUSTED] = Bool(false);
    a[CKA_CERTIFICATE_CATEGORY] = Ulong(0);
    a[CKA_VALUE] = der;
    // A certificate that did not parse is still listed with its raw bytes, but without subject,
    // issuer and serial number.
    if (certificate) {
        a[CKA_SUBJECT] = Der(X509_get_subject_name(certificate), i2d_X509_NAME);
        a[CKA_ISSUER] = Der(X509_get_issuer_name(certificate), i2d_X509_NAME);
        a[CKA_SERIAL_NUMBER] = Der(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER);
    }
    return object;
}

}  // namespace

const Bytes kSm2CurveOid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

bool Object::IsPrivate() const {
    auto found = attributes.find(CKA_PRIVATE);
    return found != attributes.end() && !found->second.empty() && found->second[0] == CK_TRUE;
}

// A missing attribute counts as false. The size check keeps a CK_ULONG attribute whose first byte
// happens to be 1 from passing as a flag.
bool Object::HasFlag(CK_ATTRIBUTE_TYPE type) const {
    auto found = attributes.find(type);
    return found != attributes.end() && found->second.size() == 1 && found->second[0] == CK_TRUE;
}

// Signature pairs count from 1 and encryption pairs from 0x11, so slot 2 gives 0x03 and 0x13. The
// ranges stay apart only for slots below 16.
Bytes PairId(unsigned slot, bool signPair) {
    return {static_cast<uint8_t>((signPair ? 1 : kEncryptionIdBase) + slot)};
}

// Searches by calling PairId, so the two cannot drift apart. On false, the outputs are left
// untouched.
bool PairOfId(const Bytes& id, unsigned* slot, bool* signPair) {
    if (id.size() != 1) return false;
    for (unsigned candidate = 0; candidate < kContainerSlots; ++candidate)
        for (bool sign : {true, false})
            if (PairId(candidate, sign) == id) {
                *slot = candidate;
                *signPair = sign;
                return true;
            }
    return false;
}

// Each slot has 16 numbers, the upper 8 for its encryption pair. Slot 1's encryption private key
// (class 3) gets 1 + 16 + 8 + 3 = 28. The leading 1 is not needed for uniqueness, and a result is
// never 0, the invalid handle. Handles depend on position alone, so rebuilding the list keeps them
// stable.
CK_OBJECT_HANDLE TokenObjectHandle(unsigned slot, bool signPair, CK_OBJECT_CLASS objectClass) {
    return 1 + slot * 16 + (signPair ? 0 : 8) + objectClass;   // classes 1..3
}

std::vector<Object> ObjectsOf(const std::vector<Container>& containers) {
    std::vector<Object> objects;
    for (const Container& container : containers) {
        for (bool signPair : {true, false}) {
            const KeyPair& pair = signPair ? container.sign : container.encrypt;
            if (!pair.present) continue;
            KeySource source{container.slot, signPair, pair.kind, pair.publicKey};
            X509Ptr certificate = ParseCertificate(pair.certificate);
            Bytes subject = certificate ? Der(X509_get_subject_name(certificate.get()), i2d_X509_NAME) : Bytes{};
            // The private key is listed even when its public key or certificate is missing; the
            // other two objects need their data.
            objects.push_back(PrivateKeyObject(source, subject));
            if (!pair.publicKey.empty()) objects.push_back(PublicKeyObject(source, subject));
            if (!pair.certificate.empty())
                objects.push_back(CertificateObject(source, pair.certificate, certificate.get()));
        }
    }
    for (Object& object : objects)
        object.handle = TokenObjectHandle(object.source.slot, object.source.signPair, object.objectClass);
    return objects;
}

Object SecretKeyObject(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE owner, const Bytes& value, bool sensitive,
                       bool extractable, const Bytes& label, const Bytes& id) {
    Object object;
    object.handle = handle;
    object.owner = owner;
    object.objectClass = CKO_SECRET_KEY;
    object.secret = value;
    // Either condition hides the value, while CKA_SENSITIVE below still reports what was
    // requested. With sensitive and extractable both false, CKA_SENSITIVE reads false yet
    // CKA_VALUE is refused.
    object.sensitive = sensitive || !extractable;
    Attributes& a = object.attributes;
    a[CKA_CLASS] = Ulong(CKO_SECRET_KEY);
    a[CKA_KEY_TYPE] = Ulong(CKK_SM4);
    a[CKA_TOKEN] = Bool(false);
    a[CKA_PRIVATE] = Bool(false);
    a[CKA_MODIFIABLE] = Bool(false);
    a[CKA_DESTROYABLE] = Bool(true);
    a[CKA_LABEL] = label;
    a[CKA_ID] = id;
    a[CKA_SENSITIVE] = Bool(sensitive);
    a[CKA_EXTRACTABLE] = Bool(extractable);
    a[CKA_ENCRYPT] = Bool(true);
    a[CKA_DECRYPT] = Bool(true);
    a[CKA_SIGN] = Bool(false);
    a[CKA_VERIFY] = Bool(false);
    a[CKA_WRAP] = Bool(false);
    a[CKA_UNWRAP] = Bool(false);
    a[CKA_DERIVE] = Bool(false);
    a[CKA_VALUE_LEN] = Ulong(value.size());
    a[CKA_VALUE] = value;
    return object;
}

// Every attribute is answered; the call's result is the most telling failure.
CK_RV ReadAttributes(const Object& object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        auto found = object.attributes.find(attribute.type);
        if (found == object.attributes.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // Failures rank sensitive, then invalid type, then short buffer, whatever their order
            // in the template. A short buffer followed by an unknown type therefore returns
            // CKR_ATTRIBUTE_TYPE_INVALID.
            if (result != CKR_ATTRIBUTE_SENSITIVE) result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attribute.type == CKA_VALUE && object.sensitive) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (!attribute.pValue) {
            // A null buffer asks for the length only. The sensitive test comes earlier, so it
            // refuses this query too.
            attribute.ulValueLen = found->second.size();
        } else if (attribute.ulValueLen < found->second.size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!found->second.empty()) std::memcpy(attribute.pValue, found->second.data(), found->second.size());
            attribute.ulValueLen = found->second.size();
        }
    }
    return result;
}

// All entries must be equal byte for byte; an empty pattern matches every object.
bool Matches(const Object& object, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern) {
    for (const auto& [type, value] : pattern) {
        auto found = object.attributes.find(type);
        if (found == object.attributes.end() || found->second != value) return false;
        // Even a correct value must not match here, or a search would confirm a guessed secret.
        if (type == CKA_VALUE && object.sensitive) return false;
    }
    return true;
}

// The caller owns the returned key and must free it. A public key of the wrong length gives null:
// RSA needs 260 bytes, SM2 64 without the point prefix.
EVP_PKEY* PublicEvpKey(KeyKind kind, const Bytes& publicKey) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!build) return nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The builder keeps pointers to pushed data until OSSL_PARAM_BLD_to_param copies it, so the
    // point and both numbers must outlive the branch that fills them.
    Bytes point;
    bool ok;
    if (kind == KeyKind::Rsa) {
        if (publicKey.size() != 260) return nullptr;
        n = BN_bin2bn(publicKey.data(), 256, nullptr);
        e = BN_bin2bn(publicKey.data() + 256, 4, nullptr);
        ok = n && e && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) &&
             OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        if (publicKey.size() != 64) return nullptr;
        point.push_back(0x04);
        point.insert(point.end(), publicKey.begin(), publicKey.end());
        ok = OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
             OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    EVP_PKEY* key = nullptr;
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr;
    EVP_PKEY_CTX* context = params ? EVP_PKEY_CTX_new_from_name(nullptr, kind == KeyKind::Rsa ? kRsaKeyType : "SM2", nullptr)
                                   : nullptr;
    if (context && EVP_PKEY_fromdata_init(context) == 1)
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    // The OpenSSL free functions accept null, so this one cleanup serves both key kinds and every
    // failure after the length checks.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    BN_free(n);
    BN_free(e);
    return key;
}

// Gives the DER SubjectPublicKeyInfo, or empty bytes when no key could be built, since Der accepts
// null.
Bytes PublicKeyInfo(KeyKind kind, const Bytes& publicKey) {
    EVP_PKEY* key = PublicEvpKey(kind, publicKey);
    Bytes info = Der(key, [](const EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
    EVP_PKEY_free(key);
    return info;
}

}  // namespace tolvex
