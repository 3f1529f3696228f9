// tolvex: an OpenSSL 3 provider for the SM2 and RSA keys held on a Tolvex key.
//
// STORE    pkcs11: URIs (RFC 7512) with the addressing of the PKCS#11 module:
//          token (the application), serial, manufacturer, model, object
//          ("ContainerN"), id (N+1), type; pin-value / pin-source, else
//          OpenSSL's passphrase callback asks for the PIN.
// KEYMGMT  SM2 and RSA keys by reference; exports the public parts only.
// SIGNATURE SM2 (SM3 over Z || M with the distinguishing ID, default
//          1234567812345678) and RSA PKCS#1 v1.5; the private key operation
//          runs on the key, hashing in software.
//
// The key addressing and the PIN are the token layer's (shared with the
// PKCS#11 module). Hashes come from the providers loaded beside this one (the
// default provider).
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "token.h"

namespace {

using tolvex::Bytes;
using tolvex::KeyKind;

// Both the length of an RSA signature and the modulus length that limits what can be padded:
// SignOnKey accepts at most 256 - 11 = 245 bytes of input for PKCS#1 v1.5.
constexpr size_t kRsaSignatureSize = 256;
// The bound adds up as 2 bytes of SEQUENCE header plus twice (2 bytes of INTEGER header + 33), so
// 2 + 70 = 72. The 33rd byte is the leading zero that DER needs when the top bit of r or s is set.
// Real signatures are often shorter, so this is a buffer size and not the final length.
constexpr size_t kSm2SignatureDerMax = 72;   // SEQUENCE of two INTEGERs of up to 33 bytes

// ---- errors through the core, with reason strings of our own ----

enum Reason {
    // Numbering starts at 1 because 0 ends kReasonStrings. A reason added here needs a row in that
    // table too, or the error queue shows it without text.
    kReasonUri = 1,
    kReasonNoKey,
    kReasonNoPin,
    kReasonWrongPin,
    kReasonPinLocked,
    kReasonKeyFailed,
    kReasonRefused,
    kReasonUnsupported,
};
// Handed to the core through ReasonStrings. OSSL_ITEM holds a non-const pointer, hence the casts;
// the strings are literals and must not be written to.
const OSSL_ITEM kReasonStrings[] = {
    {kReasonUri, const_cast<char*>("bad pkcs11 URI")},
    {kReasonNoKey, const_cast<char*>("no key matches")},
    {kReasonNoPin, const_cast<char*>("no PIN given")},
    {kReasonWrongPin, const_cast<char*>("wrong PIN")},
    {kReasonPinLocked, const_cast<char*>("PIN locked")},
    {kReasonKeyFailed, const_cast<char*>("key operation failed")},
    {kReasonRefused, const_cast<char*>("refused")},
    {kReasonUnsupported, const_cast<char*>("unsupported")},
    {0, nullptr},
};

// These four are process-wide and are set by OSSL_provider_init. gCore doubles as the on/off
// switch for Raise: it is set last during init and cleared by Teardown, while the function
// pointers stay as they were.
const OSSL_CORE_HANDLE* gCore = nullptr;
OSSL_FUNC_core_new_error_fn* gNewError = nullptr;
OSSL_FUNC_core_set_error_debug_fn* gSetErrorDebug = nullptr;
OSSL_FUNC_core_vset_error_fn* gVsetError = nullptr;

// Adds one entry to OpenSSL's error queue in the order the core expects: open a new record, attach
// its origin, then fill in the reason and text. If the core did not supply one of the functions,
// or no instance is active, the call does nothing, so callers must still return their own failure
// value.
void Raise(int reason, const char* format, ...) {
    if (!gCore || !gNewError || !gSetErrorDebug || !gVsetError) return;
    gNewError(gCore);
    gSetErrorDebug(gCore, nullptr, 0, "tolvex");
    va_list arguments;
    va_start(arguments, format);
    gVsetError(gCore, reason, format, arguments);
    va_end(arguments);
}

// The key's status in words, for the error queue.
std::string KeyError(ULONG sar) {
    // Only statuses a user can act on get words; the others are shown as a number. A status of
    // 0x0A000001, for instance, becomes "the key answered 0x0A000001".
    switch (sar) {
    case SAR_DEVICE_REMOVED: return "the key was removed";
    case SAR_USER_NOT_LOGGED_IN: return "not logged in";
    case SAR_PIN_LOCKED: return "the PIN is locked";
    default: break;
    }
    char text[48];
    std::snprintf(text, sizeof text, "the key answered 0x%08lX", static_cast<unsigned long>(sar));
    return text;
}

// ---- keys and their session on the key ----

// One open application with the user logged in; logged out when the last key
// that uses it goes.
struct Session {
    // Takes ownership of the token, which must not be null because the destructor uses it
    // unconditionally. StoreLoad creates a Session after Login succeeded, so a Session stands for
    // a logged-in application.
    explicit Session(tolvex::Token* t) : token(t) {}
    ~Session() {
        // The logout needs the open application handle, so it has to come before the delete. No
        // lock is taken: the destructor runs when the last shared_ptr is gone, so no Key can still
        // be signing through this session.
        token->Logout();
        delete token;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    tolvex::Token* token;
    // Held by SignOnKey around the call to the token. Keys and duplicated signature contexts that
    // share this Session may be used from different threads, and their exchanges must not
    // interleave.
    std::mutex lock;   // one exchange at a time per key
};

// KeyLoad and SignatureInitFor compare against this value before they use a Key. It catches a
// wrong object passed as a reference; it does not make a dangling pointer detectable.
constexpr uint32_t kKeyMagic = 0x544f4c4b;   // guards references handed through the core

// Describes a key pair without holding private material: signing needs the slot number and the
// live session. Objects are shared through KeyRef, so the login lasts as long as some OpenSSL key
// or signature context still refers to it.
struct Key {
    uint32_t magic = kKeyMagic;
    KeyKind kind = KeyKind::Sm2;
    unsigned slot = 0;
    // The fixed layout is relied on without length checks: RSA code reads 256 bytes at offset 0
    // and 4 bytes at offset 256, so an RSA key needs 260 bytes here. FindKey passes over pairs
    // whose public key is empty.
    Bytes publicKey;   // RSA: n (256) || e (4); SM2: x || y
    std::shared_ptr<Session> session;
};
using KeyRef = std::shared_ptr<Key>;

// Every byte starts as 0x04 and all but the first are then overwritten, which leaves the prefix in
// place. A 64-byte SM2 key gives a 65-byte point.
Bytes Sm2Point(const Key& key) {
    Bytes point(1 + key.publicKey.size(), 0x04);   // uncompressed: 04 || x || y
    std::copy(key.publicKey.begin(), key.publicKey.end(), point.begin() + 1);
    return point;
}

// ---- the provider ----

// Hashes and the SM2 curve come from the providers loaded beside this one,
// seen through a child of the library context this provider was loaded into.
struct ProviderContext {
    // The core handle is borrowed and is kept so Teardown can tell whether gCore still belongs to
    // this instance. The library context is owned and freed in Teardown.
    const OSSL_CORE_HANDLE* core;
    OSSL_LIB_CTX* libctx;
};

// ---- KEYMGMT ----

void* KeyLoad(const void* reference, size_t size) {
    // The reference is the raw bytes of a shared_ptr living in StoreLoad, so the size is compared
    // before anything is dereferenced, then the pointer is checked for null, then the magic. The
    // order matters, since each test makes the next one possible.
    if (size != sizeof(KeyRef) || reference == nullptr) return nullptr;
    const auto* source = static_cast<const KeyRef*>(reference);
    if (!*source || (*source)->magic != kKeyMagic) return nullptr;
    // Copying the shared_ptr to the heap gives OpenSSL its own share of the Key. It keeps the
    // session open after StoreLoad's local reference is gone, until KeyFree drops it.
    return new KeyRef(*source);
}

void KeyFree(void* keydata) {
    // Drops one share only. When it was the last one, the Key goes, then its Session, which logs
    // out of the application.
    delete static_cast<KeyRef*>(keydata);
}

// OpenSSL's keydata is a pointer to a KeyRef, not to a Key, hence the double dereference. Callers
// must have ruled out null first.
Key& KeyOf(void* keydata) {
    return **static_cast<KeyRef*>(keydata);
}

// Answers yes for whatever selection is asked, including the private key, even though KeyExport
// will not hand that part out. Without this OpenSSL would treat the key as unable to sign.
int KeyHas(const void* keydata, int selection) {
    // The private key is there (on the key); so are the public key and, for
    // SM2, the group.
    (void)selection;
    return keydata != nullptr;
}

// The values the builder refers to until it makes the parameters.
struct PublicParts {
    // The destructor frees the numbers on every path, also when only one of the two could be made,
    // since BN_free accepts null.
    Bytes point;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ~PublicParts() {
        BN_free(n);
        BN_free(e);
    }
};

// The public parts as OSSL_PARAMs, built on `builder`.
bool PushPublicParts(const Key& key, bool withDomain, OSSL_PARAM_BLD* builder, PublicParts* parts) {
    // For SM2 the point is copied into `parts` first because the builder keeps a pointer to the
    // data instead of a copy. The group name is a literal and needs no such care.
    if (key.kind == KeyKind::Sm2) {
        parts->point = Sm2Point(key);
        if (withDomain && !OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0)) return false;
        return OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, parts->point.data(),
                                                parts->point.size()) == 1;
    }
    // Splits the stored 260 bytes into n and e, both big-endian. An exponent stored as 00 01 00 01
    // becomes 65537. If either allocation fails nothing is exported, and PublicParts frees
    // whatever was made.
    parts->n = BN_bin2bn(key.publicKey.data(), 256, nullptr);
    parts->e = BN_bin2bn(key.publicKey.data() + 256, 4, nullptr);
    return parts->n && parts->e && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, parts->n) &&
           OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, parts->e);
}

// Only public parts leave. OpenSSL 3.0 asks for "everything" whenever it
// hands a key to another provider (an encoder, a comparison): that request
// gets the public parts; one for the private key alone is refused.
int KeyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* argument) {
    if (keydata == nullptr) return 0;
    // Tests for private without public. A request for the whole key pair has both bits set and
    // passes, yielding the public parts; a selection with the private bit but no public bit ends
    // here with an error.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !(selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) {
        Raise(kReasonRefused, "the private key never leaves the key");
        return 0;
    }
    const Key& key = KeyOf(keydata);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (!builder) return 0;
    // A public point means nothing without its curve, so asking for the public key also brings the
    // group name, even if the domain parameters were not selected.
    bool withDomain = (selection & (OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS | OSSL_KEYMGMT_SELECT_PUBLIC_KEY)) != 0;
    bool withPublic = (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0;
    int result = 0;
    OSSL_PARAM* params = nullptr;
    // Must stay alive until OSSL_PARAM_BLD_to_param has run, because the builder refers to the
    // point and the numbers held in it. Moving it into a narrower scope would leave the builder
    // with dangling pointers.
    PublicParts parts;
    // Three outcomes: with the public bit, the full public parts; with domain parameters alone,
    // the group name for SM2; otherwise nothing is pushed, and the callback receives an empty
    // parameter list. RSA has no domain parameters, so such a request counts as success.
    if (withPublic ? PushPublicParts(key, withDomain, builder, &parts)
                   : (!withDomain || key.kind != KeyKind::Sm2 ||
                      OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0))) {
        params = OSSL_PARAM_BLD_to_param(builder);
        // The parameters are valid only during the callback; the receiver has to copy what it
        // wants before they are freed below.
        if (params) result = callback(params, argument);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return result;
}

// Must list the same parameters that PushPublicParts pushes for this kind of key, as OpenSSL uses
// the list to see whether another provider can import them.
const OSSL_PARAM kSm2ExportTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
// The RSA counterpart: no private exponent or primes appear, in line with what KeyExport hands
// out.
const OSSL_PARAM kRsaExportTypes[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END,
};
// Null tells OpenSSL that nothing can be exported for the selection, which is the answer whenever
// the public key is not part of it.
const OSSL_PARAM* Sm2ExportTypes(int selection) {
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ? kSm2ExportTypes : nullptr;
}
const OSSL_PARAM* RsaExportTypes(int selection) {
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ? kRsaExportTypes : nullptr;
}

// Fills in the parameters the caller listed and ignores the rest. A parameter that is present but
// cannot be set, for example because its buffer is too small, makes the whole call fail.
int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
    if (keydata == nullptr) return 0;
    const Key& key = KeyOf(keydata);
    bool sm2 = key.kind == KeyKind::Sm2;
    OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, sm2 ? 256 : 2048)) return 0;
    // 128 and 112 are the usual strength ratings for a 256-bit curve and for RSA-2048.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, sm2 ? 128 : 112))
        return 0;
    // Callers allocate signature buffers from this value, so it must not be smaller than what
    // SignOnKey reports as needed; both use the same constants.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
        !OSSL_PARAM_set_int(p, static_cast<int>(sm2 ? kSm2SignatureDerMax : kRsaSignatureSize)))
        return 0;
    // The same defaults are written out in ChooseDigest and SignatureGetParams. Changing one means
    // changing all three, or callers are told a digest other than the one used.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) &&
        !OSSL_PARAM_set_utf8_string(p, sm2 ? "SM3" : "SHA256"))
        return 0;
    if (sm2) {
        if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) && !OSSL_PARAM_set_utf8_string(p, "SM2"))
            return 0;
        Bytes point = Sm2Point(key);
        // The encoded public key and the plain public key parameter carry the same 65-byte
        // uncompressed point; which name is asked for depends on the caller.
        if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) &&
            !OSSL_PARAM_set_octet_string(p, point.data(), point.size()))
            return 0;
        if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PUB_KEY)) &&
            !OSSL_PARAM_set_octet_string(p, point.data(), point.size()))
            return 0;
        return 1;
    }
    // Each number is made just for the copy into the caller's parameter and freed at once, before
    // the result is checked, so a failure does not leak it. n comes from offset 0 with 256 bytes,
    // e from offset 256 with 4 bytes.
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}) {
        if (!(p = OSSL_PARAM_locate(params, name))) continue;
        bool modulus = std::strcmp(name, OSSL_PKEY_PARAM_RSA_N) == 0;
        BIGNUM* value = BN_bin2bn(key.publicKey.data() + (modulus ? 0 : 256), modulus ? 256 : 4, nullptr);
        int ok = value && OSSL_PARAM_set_BN(p, value);
        BN_free(value);
        if (!ok) return 0;
    }
    return 1;
}

// Should stay in step with the SM2 branch of KeyGetParams: a parameter handled there but not
// listed here is not advertised to callers.
const OSSL_PARAM kSm2KeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRsaKeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* Sm2Gettable(void*) { return kSm2KeyGettable; }
const OSSL_PARAM* RsaGettable(void*) { return kRsaKeyGettable; }

// Tells OpenSSL which signature algorithm goes with these keys. The name has to match an entry in
// kSignatures, whatever operation is asked about.
const char* Sm2OperationName(int) { return "SM2"; }
const char* RsaOperationName(int) { return "RSA"; }

// Builds one dispatch table per key kind. Functions without the prefix are shared and look at
// Key::kind; the prefixed ones differ by kind, so a new kind needs its own Gettable, ExportTypes
// and OperationName. The casts erase the signatures, which means the compiler will not notice a
// function whose parameters do not match its OSSL_FUNC id.
#define TOLVEX_KEYMGMT(prefix)                                                                     \
    const OSSL_DISPATCH k##prefix##Keymgmt[] = {                                                   \
        {OSSL_FUNC_KEYMGMT_LOAD, reinterpret_cast<void (*)(void)>(KeyLoad)},                       \
        {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)(void)>(KeyFree)},                       \
        {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)(void)>(KeyHas)},                         \
        {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)(void)>(KeyGetParams)},            \
        {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(prefix##Gettable)},   \
        {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<void (*)(void)>(KeyExport)},                   \
        {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<void (*)(void)>(prefix##ExportTypes)},   \
        {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<void (*)(void)>(prefix##OperationName)}, \
        {0, nullptr},                                                                              \
    };
TOLVEX_KEYMGMT(Sm2)
TOLVEX_KEYMGMT(Rsa)

// ---- SIGNATURE ----

struct SignatureContext {
    // Borrowed from the ProviderContext, which must outlive this object. Digest and curve lookups
    // go through it.
    OSSL_LIB_CTX* libctx = nullptr;
    // A share of the Key, so the session stays open while a signature is in progress even if the
    // application frees its EVP_PKEY.
    KeyRef key;
    Bytes id = tolvex::kSm2DefaultId;
    std::string digestName;   // empty: the key kind's default
    // Null until a digest is chosen. In a plain RSA sign that means the input is already a
    // complete DigestInfo; see SignOnKey.
    EVP_MD* md = nullptr;
    // The running hash of a digest-sign operation. It is null for a plain sign, and
    // SignatureSetParams treats a non-null value as "the digest is fixed".
    EVP_MD_CTX* hashing = nullptr;
    // True once Z has entered the running hash. It makes HashZ run once per message and closes the
    // door on a new ID.
    bool zHashed = false;

    ~SignatureContext() {
        EVP_MD_CTX_free(hashing);
        EVP_MD_free(md);
    }
};

void* SignatureNew(void* provctx, const char*) {
    auto* context = new SignatureContext;
    context->libctx = static_cast<ProviderContext*>(provctx)->libctx;
    return context;
}

void SignatureFree(void* context) {
    delete static_cast<SignatureContext*>(context);
}

// Gives the copy its own hash state, so both contexts can take different data from here on and
// finish separately. The key is shared, not cloned, so both sign through the same session and its
// lock. zHashed is copied along with the hash state, or Z would go in twice or not at all.
void* SignatureDup(void* context) {
    const auto* source = static_cast<SignatureContext*>(context);
    auto* copy = new SignatureContext;
    copy->libctx = source->libctx;
    copy->key = source->key;
    copy->id = source->id;
    copy->digestName = source->digestName;
    copy->zHashed = source->zHashed;
    if (source->md && EVP_MD_up_ref(source->md)) copy->md = source->md;
    if (source->hashing) {
        copy->hashing = EVP_MD_CTX_new();
        // Deleting the half-built copy releases its share of the key and digest, and the
        // destructor accepts a null hashing.
        if (!copy->hashing || !EVP_MD_CTX_copy_ex(copy->hashing, source->hashing)) {
            delete copy;
            return nullptr;
        }
    }
    return copy;
}

bool IsSm2(const SignatureContext& context) {
    return context.key && context.key->kind == KeyKind::Sm2;
}

// The digest of the operation: SM2 signs SM3 hashes only; RSA those a
// DigestInfo can name.
bool ChooseDigest(SignatureContext* context, const char* name) {
    // The default depends on the key, so the context's key must be set before this is called; with
    // no key IsSm2 is false and SHA256 would be picked. A null and an empty name both mean the
    // default.
    std::string chosen = name && *name ? name : (IsSm2(*context) ? "SM3" : "SHA256");
    EVP_MD* md = EVP_MD_fetch(context->libctx, chosen.c_str(), nullptr);
    if (!md) {
        Raise(kReasonUnsupported, "digest %s is not available (is the default provider loaded?)", chosen.c_str());
        return false;
    }
    int nid = EVP_MD_get_type(md);
    // Compares the identifier rather than the name, so aliases of a digest are accepted. With an
    // SM2 key, "SHA256" is fetched successfully and then refused here.
    bool suits = IsSm2(*context) ? nid == NID_sm3
                                 : nid == NID_sha1 || nid == NID_sha224 || nid == NID_sha256 || nid == NID_sha384 ||
                                       nid == NID_sha512;
    if (!suits) {
        EVP_MD_free(md);
        Raise(kReasonUnsupported, "the key cannot sign with digest %s", chosen.c_str());
        return false;
    }
    // The old digest is released only after the new one passed both checks, so a refused name
    // leaves the context as it was. The fetched reference moves into the context.
    EVP_MD_free(context->md);
    context->md = md;
    context->digestName = chosen;
    return true;
}

// Parameters are handled one after another, and an early one stays applied when a later one fails.
// A null list counts as success, which SignatureInitFor and DigestSignInitFor depend on.
int SignatureSetParams(void* vcontext, const OSSL_PARAM params[]) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    if (params == nullptr) return 1;
    const OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID))) {
        if (!IsSm2(*context)) return 0;
        // Once hashing began, Z is fixed: a later ID would be silently ignored.
        if (context->zHashed) {
            Raise(kReasonRefused, "the distinguishing ID cannot change after the data began");
            return 0;
        }
        const void* id = nullptr;
        size_t length = 0;
        // Z carries the ID's length as a 16-bit count of bits. 8191 bytes are 65528 bits and fit;
        // 8192 bytes would be 65536 and wrap to 0.
        if (!OSSL_PARAM_get_octet_string_ptr(p, &id, &length) || length > 8191) return 0;
        context->id.assign(static_cast<const uint8_t*>(id), static_cast<const uint8_t*>(id) + length);
    }
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST))) {
        const char* name = nullptr;
        // The digest cannot be replaced while a hash is running, since the data already fed in
        // would be lost. This is why DigestSignInitFor applies its parameters before it creates
        // the hash.
        if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || context->hashing || !ChooseDigest(context, name)) return 0;
    }
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE))) {
        // The key pads PKCS#1 v1.5 itself; no other padding can be asked of it.
        int mode = 0;
        const char* name = nullptr;
        // The mode may arrive as a number or as a name. Checking the data type first keeps the
        // getter from being tried on the wrong kind, and leaves `mode` or `name` set only in its
        // own branch. Value 1 is RSA_PKCS1_PADDING.
        bool pkcs1 = (p->data_type == OSSL_PARAM_INTEGER && OSSL_PARAM_get_int(p, &mode) && mode == 1) ||
                     (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &name) &&
                      std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0);
        if (IsSm2(*context) || !pkcs1) {
            Raise(kReasonUnsupported, "the key signs with PKCS#1 v1.5 padding only");
            return 0;
        }
    }
    return 1;
}

const OSSL_PARAM kSm2Settable[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRsaSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* Sm2Settable(void*, void*) { return kSm2Settable; }
const OSSL_PARAM* RsaSettable(void*, void*) { return kRsaSettable; }

// The AlgorithmIdentifier of the signature (X.509, CMS): SM2-with-SM3 without
// parameters; the RSA one of the digest with NULL parameters.
Bytes AlgorithmId(const SignatureContext& context) {
    int signatureNid = NID_undef;
    int parameterType = V_ASN1_UNDEF;
    if (IsSm2(context)) {
        signatureNid = NID_SM2_with_SM3;
    } else {
        // Before a digest is chosen the answer follows the RSA default, SHA-256. OpenSSL's table
        // then maps the pair, for example SHA-256 with rsaEncryption to sha256WithRSAEncryption.
        int digestNid = context.md ? EVP_MD_get_type(context.md) : NID_sha256;
        if (!OBJ_find_sigid_by_algs(&signatureNid, digestNid, NID_rsaEncryption)) return {};
        parameterType = V_ASN1_NULL;
    }
    X509_ALGOR* algorithm = X509_ALGOR_new();
    if (!algorithm) return {};
    Bytes der;
    if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(signatureNid), parameterType, nullptr)) {
        unsigned char* out = nullptr;
        // With a null output pointer the encoder allocates the buffer itself, so it has to be
        // released with OPENSSL_free after the bytes are copied.
        int length = i2d_X509_ALGOR(algorithm, &out);
        if (length > 0) der.assign(out, out + length);
        OPENSSL_free(out);
    }
    X509_ALGOR_free(algorithm);
    return der;
}

int SignatureGetParams(void* vcontext, OSSL_PARAM params[]) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID))) {
        Bytes der = AlgorithmId(*context);
        if (der.empty() || !OSSL_PARAM_set_octet_string(p, der.data(), der.size())) return 0;
    }
    // Reports the default that would be used when no digest has been chosen yet, so the answer
    // does not depend on whether init has fetched one.
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) &&
        !OSSL_PARAM_set_utf8_string(p, context->digestName.empty() ? (IsSm2(*context) ? "SM3" : "SHA256")
                                                                    : context->digestName.c_str()))
        return 0;
    // CMS asks the padding to name the signature algorithm.
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) && !IsSm2(*context)) {
        // Answers in the type the caller provided: number 1 for an integer parameter, otherwise
        // the name of the padding mode. SM2 contexts leave the parameter untouched.
        int ok = p->data_type == OSSL_PARAM_INTEGER ? OSSL_PARAM_set_int(p, 1 /* RSA_PKCS1_PADDING */)
                                                    : OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_RSA_PAD_MODE_PKCSV15);
        if (!ok) return 0;
    }
    return 1;
}

// Distinct from kSm2KeyGettable, which describes the key; these are the signature context's
// parameters as answered by SignatureGetParams.
const OSSL_PARAM kSm2Gettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRsaGettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* Sm2SignatureGettable(void*, void*) { return kSm2Gettable; }
const OSSL_PARAM* RsaSignatureGettable(void*, void*) { return kRsaGettable; }

// Starts a new operation on a context that may have been used before. A key of the other kind is
// refused, so an SM2 operation cannot run with an RSA key or the reverse.
int SignatureInitFor(void* vcontext, void* keydata, const OSSL_PARAM params[], KeyKind kind) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    if (keydata == nullptr || KeyOf(keydata).magic != kKeyMagic || KeyOf(keydata).kind != kind) return 0;
    // Assigned before the parameters are applied because SignatureSetParams asks IsSm2, which
    // looks at this key. The old hash is dropped and zHashed cleared for the same reason:
    // leftovers from an earlier message would make it refuse a new ID or digest.
    context->key = *static_cast<KeyRef*>(keydata);
    context->zHashed = false;
    EVP_MD_CTX_free(context->hashing);
    context->hashing = nullptr;
    return SignatureSetParams(context, params);
}
int Sm2SignInit(void* c, void* k, const OSSL_PARAM p[]) { return SignatureInitFor(c, k, p, KeyKind::Sm2); }
int RsaSignInit(void* c, void* k, const OSSL_PARAM p[]) { return SignatureInitFor(c, k, p, KeyKind::Rsa); }

// The private-key operation on the key: `input` is the SM3 hash e (SM2) or
// the hash of the data (RSA, wrapped in its DigestInfo here).
int SignOnKey(SignatureContext* context, const uint8_t* input, size_t length, unsigned char* signature,
              size_t* signatureLength, size_t signatureSize) {
    // Callers guarantee that the key is set: SignatureSign tests it, and DigestSignFinal requires
    // a running hash, which exists only after a successful init.
    Key& key = *context->key;
    size_t needed = key.kind == KeyKind::Sm2 ? kSm2SignatureDerMax : kRsaSignatureSize;
    // A null buffer is a request for the size. It is answered with the maximum and does not touch
    // the key, so no signature is made for it.
    if (signature == nullptr) {
        *signatureLength = needed;
        return 1;
    }
    Bytes toSign;
    if (key.kind == KeyKind::Sm2) {
        // SignSm2Digest receives a bare pointer without a length, so this check is what guarantees
        // that 32 bytes are there. The hash must already include Z; DigestSignFinal provides that,
        // while a caller of the plain sign has to do it itself.
        if (length != 32) {
            Raise(kReasonUnsupported, "an SM2 signature signs a 32-byte SM3 hash");
            return 0;
        }
        toSign.assign(input, input + length);
    } else {
        // With a digest set, the hash is wrapped so that the verifier can tell which algorithm
        // made it. A SHA-256 hash of 32 bytes becomes 19 + 32 = 51 bytes, well under the limit.
        int digestNid = context->md ? EVP_MD_get_type(context->md) : NID_undef;
        // Without a digest the caller hands a ready DigestInfo, padded by the key.
        toSign = digestNid == NID_undef ? Bytes(input, input + length) : tolvex::DigestInfo(digestNid, input, length);
        // PKCS#1 v1.5 padding takes at least 11 bytes of the 256, leaving 245 for the payload. An
        // empty payload is refused as well, so the key is never asked to sign nothing.
        if (toSign.empty() || toSign.size() > kRsaSignatureSize - 11) {
            Raise(kReasonUnsupported, "the data does not fit a PKCS#1 v1.5 signature of %s",
                  context->digestName.c_str());
            return 0;
        }
    }
    Bytes raw;
    ULONG result;
    {
        // The lock covers just the exchange with the key; wrapping the input and encoding the
        // result happen outside it so other threads wait no longer than necessary.
        std::lock_guard<std::mutex> guard(key.session->lock);
        result = key.kind == KeyKind::Sm2 ? key.session->token->SignSm2Digest(key.slot, toSign.data(), &raw)
                                          : key.session->token->SignRsa(key.slot, toSign.data(), toSign.size(), &raw);
    }
    if (result != SAR_OK) {
        Raise(kReasonKeyFailed, "signing on the key: %s", KeyError(result).c_str());
        return 0;
    }
    // The key returns r || s for SM2, while OpenSSL expects the DER form, whose length varies. RSA
    // output is passed on unchanged. The real length is only known now, so the caller's buffer is
    // checked here, after the key has already signed.
    Bytes out = key.kind == KeyKind::Sm2 ? tolvex::Sm2SignatureToDer(raw.data()) : raw;
    if (out.size() > signatureSize) return 0;
    std::memcpy(signature, out.data(), out.size());
    *signatureLength = out.size();
    return 1;
}

int SignatureSign(void* vcontext, unsigned char* signature, size_t* signatureLength, size_t signatureSize,
                  const unsigned char* tbs, size_t tbsLength) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    // The key is missing when sign is called without a successful init.
    if (!context->key) return 0;
    return SignOnKey(context, tbs, tbsLength, signature, signatureLength, signatureSize);
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), the signer's part of
// the SM2 hash.
bool HashZ(SignatureContext* context) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name_ex(context->libctx, nullptr, NID_sm2);
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    // The allocations are checked together, which lets the frees below run on every path; the BN
    // and group free functions accept null. The curve's p is fetched but not part of Z.
    bool ok = group && p && a && b && x && y && context->id.size() <= 8191 &&
              EC_GROUP_get_curve(group, p, a, b, nullptr) &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr);
    if (ok) {
        Bytes z;
        size_t bits = context->id.size() * 8;
        // The length is in bits, high byte first. The default 16-byte ID gives 128, written as 00
        // 80.
        z.push_back(static_cast<uint8_t>(bits >> 8));
        z.push_back(static_cast<uint8_t>(bits));
        z.insert(z.end(), context->id.begin(), context->id.end());
        for (const BIGNUM* value : {a, b, x, y}) {
            uint8_t field[32];
            // Padding to 32 bytes is essential: a coordinate with a leading zero byte would
            // otherwise come out shorter and shift everything after it, giving a Z that no
            // verifier reproduces.
            ok = ok && BN_bn2binpad(value, field, sizeof field) == sizeof field;
            z.insert(z.end(), field, field + sizeof field);
        }
        // publicKey is already x || y without the 04 prefix, which is the form Z wants. With the
        // default ID the input is 2 + 16 + 4 * 32 + 64 = 210 bytes.
        z.insert(z.end(), context->key->publicKey.begin(), context->key->publicKey.end());
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Z itself is computed in a separate one-shot hash; its 32 bytes then become the start of
        // the running one.
        ok = ok && EVP_Digest(z.data(), z.size(), digest, &length, context->md, nullptr) &&
             EVP_DigestUpdate(context->hashing, digest, length);
    }
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(group);
    // Set from the result, so a failure leaves the flag false and the update or final that asked
    // for Z fails with it.
    context->zHashed = ok;
    return ok;
}

int DigestSignInitFor(void* vcontext, const char* digestName, void* keydata, const OSSL_PARAM params[], KeyKind kind) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    // The order matters. The key comes first, without parameters, because the default digest
    // depends on it; then the digest; then the parameters, which may still replace the digest or
    // set the ID. The hash is created last, since its presence would make SignatureSetParams
    // refuse a digest.
    if (!SignatureInitFor(context, keydata, nullptr, kind) || !ChooseDigest(context, digestName) ||
        !SignatureSetParams(context, params))
        return 0;
    context->hashing = EVP_MD_CTX_new();
    return context->hashing && EVP_DigestInit_ex(context->hashing, context->md, nullptr);
}
int Sm2DigestSignInit(void* c, const char* d, void* k, const OSSL_PARAM p[]) {
    return DigestSignInitFor(c, d, k, p, KeyKind::Sm2);
}
int RsaDigestSignInit(void* c, const char* d, void* k, const OSSL_PARAM p[]) {
    return DigestSignInitFor(c, d, k, p, KeyKind::Rsa);
}

// Z goes in at the first update, not at init: callers set the ID after init.
int DigestSignUpdate(void* vcontext, const unsigned char* data, size_t length) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    if (!context->hashing) return 0;
    // The data reaches the hash only after Z has gone in. Later updates skip this step because
    // zHashed is set.
    if (IsSm2(*context) && !context->zHashed && !HashZ(context)) return 0;
    return EVP_DigestUpdate(context->hashing, data, length);
}

int DigestSignFinal(void* vcontext, unsigned char* signature, size_t* signatureLength, size_t signatureSize) {
    auto* context = static_cast<SignatureContext*>(vcontext);
    if (!context->hashing) return 0;
    // Asking for the size leaves the running hash untouched, so the usual two calls work: one with
    // a null buffer to get the length, then one that finishes the hash and signs.
    if (signature == nullptr) return SignOnKey(context, nullptr, 0, nullptr, signatureLength, signatureSize);
    if (IsSm2(*context) && !context->zHashed && !HashZ(context)) return 0;   // an empty message
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing uses up the hash state. Signing more data needs a new init, which replaces the
    // hash.
    if (!EVP_DigestFinal_ex(context->hashing, digest, &length)) return 0;
    return SignOnKey(context, digest, length, signature, signatureLength, signatureSize);
}

// The table offers signing only, either of a ready hash or of streamed data; it has no verify
// entries. As with the key tables, the casts hide mismatched signatures from the compiler, so
// compare a changed function with its OSSL_FUNC type.
#define TOLVEX_SIGNATURE(prefix)                                                                              \
    const OSSL_DISPATCH k##prefix##Signature[] = {                                                            \
        {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<void (*)(void)>(SignatureNew)},                         \
        {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<void (*)(void)>(SignatureFree)},                       \
        {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<void (*)(void)>(SignatureDup)},                         \
        {OSSL_FUNC_SIGNATURE_SIGN_INIT, reinterpret_cast<void (*)(void)>(prefix##SignInit)},                  \
        {OSSL_FUNC_SIGNATURE_SIGN, reinterpret_cast<void (*)(void)>(SignatureSign)},                          \
        {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<void (*)(void)>(prefix##DigestSignInit)},     \
        {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, reinterpret_cast<void (*)(void)>(DigestSignUpdate)},         \
        {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, reinterpret_cast<void (*)(void)>(DigestSignFinal)},           \
        {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, reinterpret_cast<void (*)(void)>(SignatureGetParams)},           \
        {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)(void)>(prefix##SignatureGettable)},       \
        {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, reinterpret_cast<void (*)(void)>(SignatureSetParams)},           \
        {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)(void)>(prefix##Settable)},        \
        {0, nullptr},                                                                                         \
    };
TOLVEX_SIGNATURE(Sm2)
TOLVEX_SIGNATURE(Rsa)

// ---- STORE for pkcs11: URIs ----

struct Uri {
    // Kept as a list, in order and with repeats. Matches demands that every entry holds, so two
    // different values for one attribute match no key.
    std::vector<std::pair<std::string, std::string>> path;   // decoded attributes
    std::string pinValue;
    std::string pinSource;
    // Separates "pin-value=" with an empty value from no pin-value at all. In the first case the
    // empty PIN is used and nobody is asked.
    bool hasPinValue = false;

    ~Uri() { tolvex::Wipe(pinValue); }
};

bool PercentDecode(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Two characters must follow the percent sign. "%41" gives "A"; "%4" at the end of the
        // text is an error, not a literal.
        if (i + 2 >= text.size()) return false;
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Both digits are checked beforehand because std::stoi would throw on bad input, and an
        // exception must not cross into OpenSSL's C code. The cast keeps values above 0x7F as raw
        // bytes.
        if (!hex(text[i + 1]) || !hex(text[i + 2])) return false;
        out->push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
    }
    return true;
}

bool ParseUri(const std::string& uri, Uri* parsed) {
    static const std::string kScheme = "pkcs11:";
    // The comparison is case-sensitive. A URI that fails here or has a malformed attribute is
    // rejected as a whole by StoreOpen.
    if (uri.compare(0, kScheme.size(), kScheme) != 0) return false;
    std::string rest = uri.substr(kScheme.size());
    // Attributes that select the key come before the question mark, those about access after it.
    // Without one, substr with npos takes the whole text as path and the query is empty. Splitting
    // happens before decoding, so an encoded separator such as %3B stays part of a value.
    size_t question = rest.find('?');
    std::string pathPart = rest.substr(0, question);
    std::string queryPart = question == std::string::npos ? "" : rest.substr(question + 1);
    auto split = [](const std::string& text, char separator, auto each) {
        size_t start = 0;
        // Empty items are skipped, so "a=1;;b=2" and a trailing separator are fine, and an empty
        // text yields no items. `start` ends one past the text's size, which stops the loop.
        while (start <= text.size()) {
            size_t end = text.find(separator, start);
            if (end == std::string::npos) end = text.size();
            if (end > start && !each(text.substr(start, end - start))) return false;
            start = end + 1;
        }
        return true;
    };
    auto attribute = [](const std::string& item, std::string* name, std::string* value) {
        size_t equals = item.find('=');
        // An item needs a name and an equals sign, though the value may be empty. Only the first
        // equals sign divides them; later ones belong to the value.
        if (equals == std::string::npos || equals == 0) return false;
        *name = item.substr(0, equals);
        return PercentDecode(item.substr(equals + 1), value);
    };
    if (!split(pathPart, ';', [&](const std::string& item) {
            std::string name, value;
            if (!attribute(item, &name, &value)) return false;
            parsed->path.emplace_back(name, value);
            return true;
        }))
        return false;
    return split(queryPart, '&', [&](const std::string& item) {
        std::string name, value;
        if (!attribute(item, &name, &value)) return false;
        // If an attribute is repeated, the last one wins. Unknown names are accepted, but must
        // still be well formed.
        if (name == "pin-value") {
            parsed->pinValue = value;
            parsed->hasPinValue = true;
        } else if (name == "pin-source") {
            parsed->pinSource = value;
        }
        // The value may have been the PIN, so this copy is wiped; the one in `parsed` is wiped by
        // Uri's destructor.
        tolvex::Wipe(value);
        return true;   // module-name, module-path: this provider is the module
    });
}

struct StoreContext {
    Uri uri;
    // Set by the first StoreLoad. A URI yields at most one key, so the store is at its end after a
    // single load, whether it succeeded or not.
    bool done = false;
    bool wantKeys = true;
};

// Just parses; no key is touched and no PIN asked for until StoreLoad. On failure the context is
// deleted here because OpenSSL, given null, has nothing to close.
void* StoreOpen(void*, const char* uri) {
    auto* context = new StoreContext;
    if (!uri || !ParseUri(uri, &context->uri)) {
        Raise(kReasonUri, "cannot parse the URI");
        delete context;
        return nullptr;
    }
    return context;
}

int StoreSetParams(void* vcontext, const OSSL_PARAM params[]) {
    auto* context = static_cast<StoreContext*>(vcontext);
    // The caller may say what kind of object it is after; 0 means no preference. When it wants
    // certificates, for example, wantKeys turns false and StoreLoad ends without asking for a PIN.
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    int expect = 0;
    if (p && OSSL_PARAM_get_int(p, &expect))
        context->wantKeys = expect == 0 || expect == OSSL_STORE_INFO_PKEY || expect == OSSL_STORE_INFO_PUBKEY;
    return 1;
}

const OSSL_PARAM kStoreSettable[] = {
    OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM* StoreSettable(void*) { return kStoreSettable; }

// Every path attribute of the URI matches the token or the key pair.
bool Matches(const Uri& uri, const tolvex::Token& token, unsigned slot) {
    // An empty path matches every signature pair, so a bare "pkcs11:" picks the first one found.
    // The id is a single raw byte, one above the slot: "id=%01" names Container0. For type, only
    // "private" matches.
    for (const auto& [name, value] : uri.path) {
        bool ok;
        if (name == "token") ok = value == token.applicationName();
        else if (name == "serial") ok = value == token.serialNumber();
        else if (name == "manufacturer") ok = value == reinterpret_cast<const char*>(token.deviceInfo().Manufacturer);
        else if (name == "model") ok = value == "USB key";
        else if (name == "object") ok = value == "Container" + std::to_string(slot);
        else if (name == "id") ok = value.size() == 1 && static_cast<uint8_t>(value[0]) == slot + 1;
        else if (name == "type") ok = value == "private";
        else if (name.compare(0, 8, "library-") == 0 || name.compare(0, 5, "slot-") == 0) ok = true;
        else ok = false;   // an attribute we do not know names something we do not have
        if (!ok) return false;
    }
    return true;
}

// The PIN: pin-value, pin-source (a file, or a file: URI), else the caller's
// passphrase callback.
bool ObtainPin(const Uri& uri, const tolvex::Token& token, OSSL_PASSPHRASE_CALLBACK* callback, void* argument,
               std::string* pin) {
    // The sources are tried in a fixed order, and the first one present decides: an unreadable
    // pin-source is an error and does not fall back to asking.
    if (uri.hasPinValue) {
        *pin = uri.pinValue;
        return true;
    }
    if (!uri.pinSource.empty()) {
        // Strips the "file:" prefix and uses the rest as the path, so "file:/run/pin" opens
        // /run/pin.
        std::string path = uri.pinSource.compare(0, 5, "file:") == 0 ? uri.pinSource.substr(5) : uri.pinSource;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            Raise(kReasonNoPin, "cannot read the PIN from %s", path.c_str());
            return false;
        }
        // Only the first line counts. getline drops the newline, and a carriage return left by a
        // file with CRLF endings is removed, as it would otherwise be sent as part of the PIN and
        // cost a try.
        std::getline(in, *pin);
        if (!pin->empty() && pin->back() == '\r') pin->pop_back();
        return true;
    }
    if (!callback) {
        Raise(kReasonNoPin, "no PIN in the URI and no way to ask for one");
        return false;
    }
    char buffer[64];
    size_t length = 0;
    std::string info = "PIN of " + token.applicationName();
    OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, const_cast<char*>(info.c_str()), 0),
        OSSL_PARAM_END,
    };
    // A length equal to the buffer size is refused since the PIN may have been cut off; the
    // longest accepted one is 63 bytes. The buffer is cleansed whether or not the callback
    // succeeded.
    bool ok = callback(buffer, sizeof buffer, &length, params, argument) && length < sizeof buffer;
    if (ok) pin->assign(buffer, length);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!ok) Raise(kReasonNoPin, "no PIN given");
    return ok;
}

// Makes a single attempt. A retry with the same wrong PIN would use up the counter on the key, so
// the failure is reported with the tries left and the caller decides.
bool Login(tolvex::Token* token, const std::string& pin) {
    ULONG remaining = 0;
    ULONG result = token->VerifyPin(USER_TYPE, pin, &remaining);
    if (result == SAR_OK) return true;
    // The attempt that uses up the last try comes back as "incorrect" with 0 remaining. It is
    // reported as locked, because another attempt is pointless.
    if (result == SAR_PIN_LOCKED || (result == SAR_PIN_INCORRECT && remaining == 0))
        Raise(kReasonPinLocked, "the user PIN of %s is locked", token->applicationName().c_str());
    else if (result == SAR_PIN_INCORRECT)
        Raise(kReasonWrongPin, "wrong user PIN for %s, %lu tries left", token->applicationName().c_str(),
              static_cast<unsigned long>(remaining));
    else
        Raise(kReasonKeyFailed, "logging in: %s", KeyError(result).c_str());
    return false;
}

// Finds the first signature pair the URI names, over the attached keys.
bool FindKey(const Uri& uri, std::unique_ptr<tolvex::Token>* found, tolvex::Container* chosen) {
    std::vector<std::string> names;
    ULONG result = tolvex::ListKeys(&names);
    if (result != SAR_OK) {
        Raise(kReasonKeyFailed, "listing the keys: %s", KeyError(result).c_str());
        return false;
    }
    std::string application = tolvex::ConfiguredApplication();
    for (const std::string& name : names) {
        tolvex::Token* raw = nullptr;
        // A key that fails to open, or lacks the application, is skipped so that it does not hide
        // a matching one further on. SAR_OK with a null token is the second case and has to be
        // tested separately.
        if (tolvex::Token::Open(name, application, &raw) != SAR_OK || raw == nullptr) continue;
        std::unique_ptr<tolvex::Token> token(raw);
        std::vector<tolvex::Container> containers;
        if (token->ReadContainers(&containers) != SAR_OK) continue;
        for (const tolvex::Container& container : containers) {
            // Encryption pairs are not considered, and a pair without a known public key is
            // skipped because the rest of the provider reads publicKey without checking its
            // length.
            if (!container.sign.present || container.sign.publicKey.empty()) continue;
            if (!Matches(uri, *token, container.slot)) continue;
            *found = std::move(token);
            *chosen = container;
            return true;
        }
    }
    Raise(kReasonNoKey, names.empty() ? "no key is attached" : "no key pair on the attached keys matches the URI");
    return false;
}

int StoreLoad(void* vcontext, OSSL_CALLBACK* objectCallback, void* objectArgument,
              OSSL_PASSPHRASE_CALLBACK* passphraseCallback, void* passphraseArgument) {
    auto* context = static_cast<StoreContext*>(vcontext);
    if (context->done) return 0;
    // Set before any work, so a failed load also ends the store. Otherwise OpenSSL, which loads
    // until the end is reported, would come back and could spend another PIN try.
    context->done = true;
    if (!context->wantKeys) return 0;
    std::unique_ptr<tolvex::Token> token;
    tolvex::Container container;
    if (!FindKey(context->uri, &token, &container)) return 0;
    std::string pin;
    bool loggedIn = ObtainPin(context->uri, *token, passphraseCallback, passphraseArgument, &pin) &&
                    Login(token.get(), pin);
    // The local PIN is wiped on both paths, before the result is looked at.
    tolvex::Wipe(pin);
    if (!loggedIn) return 0;

    auto key = std::make_shared<Key>();
    key->kind = container.sign.kind;
    key->slot = container.slot;
    key->publicKey = container.sign.publicKey;
    // From here the session owns the token and logs out when the last reference goes. Before this
    // point the unique_ptr closes it on the early returns.
    key->session = std::make_shared<Session>(token.release());
    // The address of this local shared_ptr is what travels through the core as the reference. It
    // is valid only while objectCallback runs: KeyLoad copies it during that call. If nobody does,
    // the Key and its session end when this function returns.
    KeyRef reference = key;
    int type = OSSL_OBJECT_PKEY;
    // Has to be a name under which the key management is registered in kKeymgmts, because OpenSSL
    // uses it to find the KeyLoad that accepts the reference.
    const char* dataType = key->kind == KeyKind::Sm2 ? "SM2" : "RSA";
    std::string description = "Tolvex key " + key->session->token->applicationName() + " Container" +
                              std::to_string(key->slot);
    OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
        OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>(dataType), 0),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof reference),
        OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DESC, const_cast<char*>(description.c_str()), 0),
        OSSL_PARAM_END,
    };
    return objectCallback(params, objectArgument);
}

int StoreEof(void* vcontext) {
    return static_cast<StoreContext*>(vcontext)->done;
}

int StoreClose(void* vcontext) {
    // Also wipes a PIN that came in the URI, through Uri's destructor. Keys already loaded are
    // unaffected, as they hold their session themselves.
    delete static_cast<StoreContext*>(vcontext);
    return 1;
}

const OSSL_DISPATCH kStore[] = {
    {OSSL_FUNC_STORE_OPEN, reinterpret_cast<void (*)(void)>(StoreOpen)},
    {OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)(void)>(StoreSettable)},
    {OSSL_FUNC_STORE_SET_CTX_PARAMS, reinterpret_cast<void (*)(void)>(StoreSetParams)},
    {OSSL_FUNC_STORE_LOAD, reinterpret_cast<void (*)(void)>(StoreLoad)},
    {OSSL_FUNC_STORE_EOF, reinterpret_cast<void (*)(void)>(StoreEof)},
    {OSSL_FUNC_STORE_CLOSE, reinterpret_cast<void (*)(void)>(StoreClose)},
    {0, nullptr},
};

// ---- the provider's own functions ----

#define TOLVEX_PROPERTIES "provider=tolvex"
// Names separated by colons are aliases of one algorithm, so a lookup by name or by OID arrives at
// the same table. The property string lets a caller choose this provider with "provider=tolvex".
// The entry with null names ends the list.
const OSSL_ALGORITHM kKeymgmts[] = {
    {"SM2:1.2.156.10197.1.301", TOLVEX_PROPERTIES, kSm2Keymgmt, "SM2 keys on a Tolvex key"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", TOLVEX_PROPERTIES, kRsaKeymgmt, "RSA keys on a Tolvex key"},
    {nullptr, nullptr, nullptr, nullptr},
};
// The names repeat those in kKeymgmts so that a key and its signature algorithm are found under
// the same name.
const OSSL_ALGORITHM kSignatures[] = {
    {"SM2:1.2.156.10197.1.301", TOLVEX_PROPERTIES, kSm2Signature, "SM2 signatures on a Tolvex key"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", TOLVEX_PROPERTIES, kRsaSignature, "RSA PKCS#1 v1.5 on a Tolvex key"},
    {nullptr, nullptr, nullptr, nullptr},
};
// For a store the algorithm name is the URI scheme, which is how OpenSSL routes "pkcs11:" URIs to
// StoreOpen.
const OSSL_ALGORITHM kStores[] = {
    {"pkcs11", TOLVEX_PROPERTIES, kStore, "Keys of a Tolvex key by pkcs11: URI"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* QueryOperation(void*, int operation, int* noCache) {
    *noCache = 0;
    // Null for other operations tells OpenSSL to look at other providers. The tables are constant,
    // so the answer may be cached, as the zero in noCache says.
    switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeymgmts;
    case OSSL_OP_SIGNATURE: return kSignatures;
    case OSSL_OP_STORE: return kStores;
    default: return nullptr;
    }
}

const OSSL_PARAM kProviderGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM* ProviderGettable(void*) { return kProviderGettable; }

int ProviderGetParams(void*, OSSL_PARAM params[]) {
    OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) && !OSSL_PARAM_set_utf8_ptr(p, "Tolvex key provider"))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) && !OSSL_PARAM_set_utf8_ptr(p, "1.0")) return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

const OSSL_ITEM* ReasonStrings(void*) { return kReasonStrings; }

void Teardown(void* provctx) {
    // Frees the child library context that signature contexts borrow, so it relies on OpenSSL
    // calling it after the objects made by this provider are gone.
    auto* context = static_cast<ProviderContext*>(provctx);
    // Errors are raised against the latest instance; never against one gone.
    if (gCore == context->core) gCore = nullptr;
    OSSL_LIB_CTX_free(context->libctx);
    delete context;
}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(Teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(ProviderGettable)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(ProviderGetParams)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(QueryOperation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)(void)>(ReasonStrings)},
    {0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* core,
                                                                       const OSSL_DISPATCH* in,
                                                                       const OSSL_DISPATCH** out, void** provctx) {
    // Picks the core's error functions out of its dispatch list, which ends with id 0. Ids not
    // needed here are skipped, so a newer core offering more functions does no harm.
    for (const OSSL_DISPATCH* function = in; function && function->function_id != 0; ++function) {
        switch (function->function_id) {
        case OSSL_FUNC_CORE_NEW_ERROR: gNewError = OSSL_FUNC_core_new_error(function); break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG: gSetErrorDebug = OSSL_FUNC_core_set_error_debug(function); break;
        case OSSL_FUNC_CORE_VSET_ERROR: gVsetError = OSSL_FUNC_core_vset_error(function); break;
        default: break;
        }
    }
    // A child context sees the providers loaded in the parent, which is where the digests and
    // curve arithmetic come from. If it cannot be made, init fails before gCore, provctx or out is
    // set.
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new_child(core, in);
    if (!libctx) return 0;
    gCore = core;
    *provctx = new ProviderContext{core, libctx};
    *out = kProvider;
    return 1;
}
