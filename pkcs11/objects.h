// The PKCS#11 objects a token shows, built from what its containers hold, and
// the attribute rules every object follows.
#ifndef TOLVEX_PKCS11_OBJECTS_H
#define TOLVEX_PKCS11_OBJECTS_H

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <map>
#include <vector>

#include "token.h"
#include "tolvex_pkcs11.h"

namespace tolvex {

using Attributes = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// Where a token object comes from: a pair of a container.
struct KeySource {
    unsigned slot = 0;
    bool signPair = true;
    KeyKind kind = KeyKind::Rsa;
    Bytes publicKey;   // as in KeyPair; empty when unknown
};

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS objectClass = 0;
    KeySource source;          // token objects
    Bytes secret;              // session SM4 keys
    bool sensitive = false;    // CKA_VALUE may not be read
    CK_SESSION_HANDLE owner = 0;   // session objects: the session that made them
    Attributes attributes;

    bool IsPrivate() const;
    bool HasFlag(CK_ATTRIBUTE_TYPE type) const;
};

// CKA_ID of a pair, and the pair an ID names.
Bytes PairId(unsigned slot, bool signPair);
bool PairOfId(const Bytes& id, unsigned* slot, bool* signPair);

// Handles of token objects are fixed by slot, pair and class, so they stay
// valid while the token is read again.
CK_OBJECT_HANDLE TokenObjectHandle(unsigned slot, bool signPair, CK_OBJECT_CLASS objectClass);
constexpr CK_OBJECT_HANDLE kFirstSessionObject = 0x10000;

// The private key, public key and certificate objects of the containers.
std::vector<Object> ObjectsOf(const std::vector<Container>& containers);

// A session SM4 key.
Object SecretKeyObject(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE owner, const Bytes& value, bool sensitive,
                       bool extractable, const Bytes& label, const Bytes& id);

// C_GetAttributeValue for one object.
CK_RV ReadAttributes(const Object& object, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
bool Matches(const Object& object, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern);

// SubjectPublicKeyInfo and the EVP key of a public key.
EVP_PKEY* PublicEvpKey(KeyKind kind, const Bytes& publicKey);
Bytes PublicKeyInfo(KeyKind kind, const Bytes& publicKey);

extern const Bytes kSm2CurveOid;   // DER OID 1.2.156.10197.1.301

}  // namespace tolvex

#endif
