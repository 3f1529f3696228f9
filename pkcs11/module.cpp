// libtolvex-pkcs11: the PKCS#11 2.40 boundary. Every entry point takes the
// module's one lock (the key answers one command at a time anyway), catches
// everything, and works on slots, sessions and objects through the token layer.
#include <p11-kit/pkcs11.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "objects.h"
#include "token.h"
#include "tolvex_pkcs11.h"

namespace tolvex {
namespace {

// A 2048-bit RSA signature has 2048 / 8 = 256 bytes; kMechanisms offers no other RSA size, so the
// length is fixed.
constexpr size_t kRsaSignatureSize = 256;
// A raw SM2 signature is two 32-byte numbers side by side; VerifySignature turns it into DER for
// OpenSSL.
constexpr size_t kSm2SignatureSize = 64;
// PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, which leaves 256 - 11 = 245
// for the input.
constexpr size_t kMaxRsaSignInput = 245;
// Serves as block size, IV length and key length, since SM4 has 16 bytes for all three.
constexpr size_t kSm4Block = 16;
// What SM2 encryption adds to the plaintext, 97 bytes in all. Sm2CipherOutputSize adds or
// subtracts it.
constexpr size_t kSm2CipherOverhead = 65 + 32;
// Stands for nobody logged in. It cannot be 0, because that is CKU_SO in PKCS#11; all bits set
// matches no user type that Login accepts.
constexpr CK_ULONG kNoUser = ~CK_ULONG(0);

// One attached key as the application sees it, with the login state its sessions share.
// RefreshSlots keeps the slot after the key is gone for as long as sessions still refer to it.
struct Slot {
    CK_SLOT_ID id = 0;
    std::string deviceName;
    std::unique_ptr<Token> token;   // null: the key shows no (configured) application
    bool removed = false;           // the key went away; no token until the slot list is read again
    // CKU_USER, CKU_SO or kNoUser. It is kept per slot and not per session, because PKCS#11 logs
    // in all sessions of a token together.
    CK_ULONG loggedIn = kNoUser;
    std::string soPin;              // kept while the SO is logged in, for C_InitPIN
    // Cached view of the key's containers. ReadObjects replaces the whole vector, so a reference
    // into it does not outlive the next read.
    std::vector<Object> objects;
    // Tells an empty key from one not read yet: both have an empty vector, but only the second
    // makes EnsureObjects go to the key.
    bool objectsRead = false;

    // Clears the host's side of the login only; the login on the key itself is ended by
    // Token::Logout, which the callers run separately.
    void Logout() {
        loggedIn = kNoUser;
        Wipe(soPin);
    }
};

// None marks a free place in a session; the other values say which of its five operations is
// meant.
enum class OpKind { None, Sign, Verify, Digest, Encrypt, Decrypt };

// State of one operation from its Init call to its last step. It has no destructor, and a copy
// shares the raw sm4 handle, so one holder alone may call Reset; Session does so for the five it
// owns.
struct Operation {
    OpKind kind = OpKind::None;
    CK_MECHANISM_TYPE mechanism = 0;
    // A copy taken at Init, so a ReadObjects that replaces the object list leaves a running
    // operation intact.
    KeySource key;
    Bytes parameter;   // SM3-with-SM2: the signer's ID; SM4-CBC: the IV
    Bytes data;        // input gathered until the final step (SM4: the partial block)
    // The SM4 session on the key; null for the other mechanisms.
    HANDLE sm4 = nullptr;

    // Closes the SM4 session and wipes the gathered input before the assignment frees it.
    // Afterwards kind is None again, which is what lets a new Init in. An idle operation passes
    // through unchanged.
    void Reset() {
        if (sm4) SKF_CloseHandle(sm4);
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
        *this = Operation();
    }
};

// One PKCS#11 session: its flags, one search and one operation of each kind, which can run side by
// side. The login is not here but in the Slot.
struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool dead = false;   // its key was removed
    // The handles that matched at FindObjectsInit. foundAt is the next one to hand out, so several
    // FindObjects calls can walk through the list.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t foundAt = 0;
    bool finding = false;
    Operation sign, verify, digest, encrypt, decrypt;

    // Closes SM4 sessions that are still open on the key, so erasing a session from gSessions is
    // enough to release them.
    ~Session() {
        for (Operation* op : {&sign, &verify, &digest, &encrypt, &decrypt}) op->Reset();
    }
};

// Protects the module's state below. Guard holds it for the whole body of an entry point, key
// traffic included.
std::recursive_mutex gLock;
// Set by Initialize and cleared by Finalize; RequireInitialized and SessionOf test it for the
// other entry points.
bool gInitialized = false;
std::string gApplication;   // the configured application, read at C_Initialize
std::map<CK_SLOT_ID, std::unique_ptr<Slot>> gSlots;
std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> gSessions;
// Secret keys made by CreateSecretKey. They live in this process and not on the key, and go when
// the session that owns them closes.
std::map<CK_OBJECT_HANDLE, Object> gSessionObjects;
// The counters start at 1, as 0 is no valid session handle in PKCS#11, and they keep counting
// across Finalize, so a stale number does not come to mean a new slot or session.
CK_SLOT_ID gNextSlot = 1;
CK_SESSION_HANDLE gNextSession = 1;
// Session objects are numbered from kFirstSessionObject up; ObjectOf tells them from token objects
// by this bound.
CK_OBJECT_HANDLE gNextSessionObject = kFirstSessionObject;

// Thrown inside entry points; the boundary returns its value.
struct Failure {
    CK_RV rv;
};

// A false condition leaves the entry point at once by exception, so the code after a Require can
// rely on what it tested.
void Require(bool condition, CK_RV rv) {
    if (!condition) throw Failure{rv};
}

// PKCS#11 text fields are filled up with blanks and have no closing zero. "Tolvex" in a 32-byte
// field becomes 6 letters and 26 blanks; text longer than the field is cut.
void Padded(CK_UTF8CHAR* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Takes the text up to the first zero byte, or the whole field when it holds none, so it does not
// read beyond size.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// ---- slots ----

Slot* FindSlotByName(const std::string& name) {
    // Removed slots are passed over, so a key plugged in again under the same name gets a new slot
    // while its old sessions keep failing.
    for (auto& [id, slot] : gSlots)
        if (!slot->removed && slot->deviceName == name) return slot.get();
    return nullptr;
}

// A key that went away: its sessions fail with CKR_DEVICE_REMOVED from now on.
void MarkRemoved(Slot& slot) {
    // The Token object is kept for now; from here on this flag is what makes TokenSlot and
    // SlotOfSession refuse the slot.
    slot.removed = true;
    slot.Logout();
    slot.objects.clear();
    slot.objectsRead = false;
    // The sessions are marked and not erased: a caller further up, such as Step, may still hold a
    // reference into one, and the application has yet to close its handles.
    for (auto& [handle, session] : gSessions)
        if (session->slot == slot.id) session->dead = true;
}

// An SKF result from the slot's key, as a CKR; a vanished key marks the slot.
void CheckSar(Slot& slot, ULONG sar, ErrorContext context = ErrorContext::General) {
    // Returns quietly on success and throws otherwise, so a caller that must close a handle or
    // wipe a buffer has to do that before calling this.
    if (sar == SAR_OK) return;
    // Marked before the throw: this call reports CKR_DEVICE_REMOVED now, and the slot's other
    // sessions do so when they are next used.
    if (sar == SAR_DEVICE_REMOVED) MarkRemoved(slot);
    throw Failure{CkrOfSar(sar, context)};
}

// A failed open leaves the slot without a token and does not fail the listing; RefreshSlots tries
// again the next time.
void OpenToken(Slot& slot) {
    Token* token = nullptr;
    ULONG result = Token::Open(slot.deviceName, gApplication, &token);
    slot.token.reset(result == SAR_OK ? token : nullptr);
}

// Reads the attached keys: new keys get new slots, gone ones are dropped.
void RefreshSlots() {
    std::vector<std::string> names;
    if (ListKeys(&names) != SAR_OK) return;   // a failed listing says nothing about the keys
    // The header has no increment, because erase already returns the next entry; the path that
    // keeps a slot steps on at the end.
    for (auto it = gSlots.begin(); it != gSlots.end();) {
        Slot& slot = *it->second;
        bool listed = std::find(names.begin(), names.end(), slot.deviceName) != names.end();
        // A slot already marked removed stays so even if its name is listed again; the key that
        // came back gets a slot of its own below.
        if (!listed && !slot.removed) MarkRemoved(slot);
        if (slot.removed) {
            // While sessions still refer to a removed slot it stays, so CloseAllSessions can still
            // find it. The first refresh after the last of them has closed erases it.
            bool inUse = std::any_of(gSessions.begin(), gSessions.end(),
                                     [&](const auto& entry) { return entry.second->slot == slot.id; });
            if (!inUse) {
                it = gSlots.erase(it);
                continue;
            }
        }
        ++it;
    }
    for (const std::string& name : names) {
        // A known key keeps its slot ID, so an ID the application holds stays good over any number
        // of refreshes while the key is attached.
        Slot* slot = FindSlotByName(name);
        if (!slot) {
            auto created = std::make_unique<Slot>();
            created->id = gNextSlot++;
            created->deviceName = name;
            // The raw pointer is taken before the move, because created is empty afterwards; the
            // Slot itself stays where it is.
            slot = created.get();
            gSlots[created->id] = std::move(created);
        }
        // Tried at each refresh while the token is missing, so an application set up on the key
        // later can still make the token appear.
        if (!slot->token) OpenToken(*slot);
    }
}

// Finds a slot even when its key is gone or shows no application, for calls that need no token,
// such as GetSlotInfo.
Slot& SlotOf(CK_SLOT_ID id) {
    auto found = gSlots.find(id);
    Require(found != gSlots.end(), CKR_SLOT_ID_INVALID);
    return *found->second;
}

// For calls that need the token. A known slot without one answers CKR_TOKEN_NOT_PRESENT, an
// unknown ID CKR_SLOT_ID_INVALID.
Slot& TokenSlot(CK_SLOT_ID id) {
    Slot& slot = SlotOf(id);
    Require(!slot.removed && slot.token, CKR_TOKEN_NOT_PRESENT);
    return slot;
}

// ---- sessions ----

Session& SessionOf(CK_SESSION_HANDLE handle) {
    // This test comes first because Finalize empties gSessions: the caller is to hear that the
    // library is not initialized, not that the handle is bad.
    Require(gInitialized, CKR_CRYPTOKI_NOT_INITIALIZED);
    auto found = gSessions.find(handle);
    Require(found != gSessions.end(), CKR_SESSION_HANDLE_INVALID);
    // A dead session stays in the map until it is closed. Its handle is therefore known, but work
    // through it fails; closing does not come through here.
    Require(!found->second->dead, CKR_DEVICE_REMOVED);
    return *found->second;
}

// Callers use slot.token without a test of their own, so this must not return a slot that lacks
// one.
Slot& SlotOfSession(const Session& session) {
    auto found = gSlots.find(session.slot);
    Require(found != gSlots.end() && !found->second->removed && found->second->token, CKR_DEVICE_REMOVED);
    return *found->second;
}

void RequireInitialized() { Require(gInitialized, CKR_CRYPTOKI_NOT_INITIALIZED); }

// With readOnlyOnly set, only sessions without CKF_RW_SESSION count, which is what an SO login
// must rule out; otherwise any session of the slot will do.
bool SlotHasSessions(CK_SLOT_ID id, bool readOnlyOnly) {
    return std::any_of(gSessions.begin(), gSessions.end(), [&](const auto& entry) {
        return entry.second->slot == id && (!readOnlyOnly || !(entry.second->flags & CKF_RW_SESSION));
    });
}

// Session objects end with the session that created them, even if other sessions of the slot have
// found them too. The value is wiped before the erase frees it.
void CloseSessionObjects(CK_SESSION_HANDLE handle) {
    for (auto it = gSessionObjects.begin(); it != gSessionObjects.end();) {
        if (it->second.owner == handle) {
            OPENSSL_cleanse(it->second.secret.data(), it->second.secret.size());
            it = gSessionObjects.erase(it);
        } else {
            ++it;
        }
    }
}

// The last session of a token closes: PKCS#11 logs the user out, and so does the key.
void CloseSession(CK_SESSION_HANDLE handle) {
    auto found = gSessions.find(handle);
    if (found == gSessions.end()) return;
    // Copied out first, because the erase below destroys the session it is read from.
    CK_SLOT_ID slotId = found->second->slot;
    CloseSessionObjects(handle);
    // Must come before SlotHasSessions, or the closing session would count as one still open and
    // the logout would not happen. The destructor also closes SM4 handles while the token still
    // exists.
    gSessions.erase(found);
    auto slot = gSlots.find(slotId);
    if (slot == gSlots.end() || SlotHasSessions(slotId, false)) return;
    // The key is asked only if someone is logged in and the key is still there. Its answer is not
    // used: the session is closed either way, and the slot's own state is cleared next.
    if (slot->second->loggedIn != kNoUser && !slot->second->removed && slot->second->token)
        slot->second->token->Logout();
    slot->second->Logout();
}

// ---- objects ----

void ReadObjects(Slot& slot) {
    std::vector<Container> containers;
    // Throws before slot.objects is assigned, so a failed read leaves the former list in place,
    // unless the key is gone and MarkRemoved has cleared it.
    CheckSar(slot, slot.token->ReadContainers(&containers));
    slot.objects = ObjectsOf(containers);
    slot.objectsRead = true;
}

// After one successful read the cache answers until MarkRemoved resets the flag. Code that needs a
// fresh view calls ReadObjects itself.
void EnsureObjects(Slot& slot) {
    if (!slot.objectsRead) ReadObjects(slot);
}

// An SO login does not open private objects; it has to be the user.
bool Visible(const Slot& slot, const Object& object) {
    return !object.IsPrivate() || slot.loggedIn == CKU_USER;
}

// Resolves a handle the application passed in. The reference holds until the slot's list is read
// again or the session object is erased, so take what you need from it before either happens.
Object& ObjectOf(Session& session, CK_OBJECT_HANDLE handle) {
    // Runs for session objects too, so a session whose key is gone fails before any lookup.
    Slot& slot = SlotOfSession(session);
    if (handle >= kFirstSessionObject) {
        auto found = gSessionObjects.find(handle);
        Require(found != gSessionObjects.end(), CKR_OBJECT_HANDLE_INVALID);
        return found->second;
    }
    EnsureObjects(slot);
    // A private object without a user login is skipped and ends in the same error as an unknown
    // handle, so the caller cannot tell the two apart.
    for (Object& object : slot.objects)
        if (object.handle == handle && Visible(slot, object)) return object;
    throw Failure{CKR_OBJECT_HANDLE_INVALID};
}

// Copies the caller's attributes into byte strings that know their length, so the helpers below
// can check sizes before they read a number or a flag.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> TemplateOf(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    Require(attributes || count == 0, CKR_ARGUMENTS_BAD);
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> pattern;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        // A null pValue with length 0 is an empty value and passes; null with a length is refused,
        // as there is nothing to copy.
        Require(a.pValue || a.ulValueLen == 0, CKR_ATTRIBUTE_VALUE_INVALID);
        const uint8_t* value = static_cast<const uint8_t*>(a.pValue);
        pattern.emplace_back(a.type, value ? Bytes(value, value + a.ulValueLen) : Bytes{});
    }
    return pattern;
}

// Gives the first match, so of a type listed twice the first value counts. Null means the type is
// absent. The pointer leads into pattern and must not outlive it.
const Bytes* Find(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern, CK_ATTRIBUTE_TYPE type) {
    for (const auto& [t, value] : pattern)
        if (t == type) return &value;
    return nullptr;
}

std::optional<CK_ULONG> UlongIn(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern,
                                CK_ATTRIBUTE_TYPE type) {
    const Bytes* value = Find(pattern, type);
    if (!value) return std::nullopt;
    // The length must match exactly: 4 bytes where CK_ULONG has 8 are refused, or the copy below
    // would read past the value.
    Require(value->size() == sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ULONG out;
    std::memcpy(&out, value->data(), sizeof out);
    return out;
}

// An absent attribute is nullopt and not false, so each caller sets its own default with value_or:
// false for CKA_TOKEN, true for CKA_EXTRACTABLE. Any byte other than CK_FALSE counts as true.
std::optional<bool> BoolIn(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern, CK_ATTRIBUTE_TYPE type) {
    const Bytes* value = Find(pattern, type);
    if (!value) return std::nullopt;
    Require(value->size() == 1, CKR_ATTRIBUTE_VALUE_INVALID);
    return (*value)[0] != CK_FALSE;
}

// ---- mechanisms ----

struct MechanismEntry {
    // The rows feed GetMechanismList, GetMechanismInfo and the Init checks of key operations.
    // DigestInit, GenerateKey and GenerateKeyPair compare mechanisms on their own, so a new row
    // for them needs code there as well.
    CK_MECHANISM_TYPE type;
    // Bits in the RSA and SM2 rows, but bytes in the SM4 rows, whose 16 is the key length
    // CreateSecretKey accepts. SM3 has no key and gives 0.
    CK_ULONG minBits, maxBits;
    CK_FLAGS flags;
};

// Everything runs on the key except verification, which needs only public data.
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 2048, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, 2048, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, 2048, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, 2048, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, 2048, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SM2_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_SM2DSA, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_SM3_SM2DSA, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_TOLVEX_SM2_ENCRYPT, 256, 256, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SM3, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_SM4_KEY_GEN, 16, 16, CKF_HW | CKF_GENERATE},
    {CKM_SM4_ECB, 16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_SM4_CBC, 16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
};

// Null for mechanisms without an OpenSSL digest here, among them CKM_RSA_PKCS and the SM2 ones;
// callers use that as a test too. A new hashing RSA mechanism needs a case here and a prefix in
// DigestInfo.
const EVP_MD* DigestOfMechanism(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
    case CKM_SHA1_RSA_PKCS: return EVP_sha1();
    case CKM_SHA256_RSA_PKCS: return EVP_sha256();
    case CKM_SHA384_RSA_PKCS: return EVP_sha384();
    case CKM_SHA512_RSA_PKCS: return EVP_sha512();
    default: return nullptr;
    }
}

bool IsRsaSignature(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_RSA_PKCS || DigestOfMechanism(mechanism) != nullptr;
}

bool IsSm2Signature(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_SM2DSA || mechanism == CKM_SM3_SM2DSA;
}

// Whatever is not RSA counts as SM2, so the answer holds just for signature mechanisms, which
// StartKeyOperation has checked by then.
size_t SignatureSize(CK_MECHANISM_TYPE mechanism) {
    return IsRsaSignature(mechanism) ? kRsaSignatureSize : kSm2SignatureSize;
}

// DigestInfo (RFC 8017, 9.2) of a hash for a PKCS#1 v1.5 signature.
Bytes DigestInfo(const EVP_MD* md, const Bytes& data) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    // The hash is computed here by OpenSSL over the whole gathered input; the key receives the
    // finished DigestInfo.
    Require(EVP_Digest(data.data(), data.size(), hash, &hashLength, md, nullptr) == 1, CKR_GENERAL_ERROR);
    static const std::map<int, Bytes> kPrefixes = {
        {NID_sha1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
        {NID_sha256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
                      0x00, 0x04, 0x20}},
        {NID_sha384, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05,
                      0x00, 0x04, 0x30}},
        {NID_sha512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05,
                      0x00, 0x04, 0x40}},
    };
    // A digest without an entry makes at() throw, which Guard reports as CKR_GENERAL_ERROR. With
    // SHA-256 the result has 19 + 32 = 51 bytes, with SHA-512 19 + 64 = 83, both well under
    // kMaxRsaSignInput.
    Bytes info = kPrefixes.at(EVP_MD_type(md));
    info.insert(info.end(), hash, hash + hashLength);
    return info;
}

// The key of an operation must suit the mechanism and allow the use.
void CheckKeyFor(const Object& object, CK_MECHANISM_TYPE mechanism, CK_ATTRIBUTE_TYPE use) {
    // Keeps out certificates, which have object handles like keys but cannot take part in an
    // operation.
    Require(object.objectClass == CKO_PRIVATE_KEY || object.objectClass == CKO_PUBLIC_KEY ||
                object.objectClass == CKO_SECRET_KEY,
            CKR_KEY_HANDLE_INVALID);
    // Tested before the type, so a key that may not be used this way answers
    // CKR_KEY_FUNCTION_NOT_PERMITTED even if the mechanism would not fit it either.
    Require(object.HasFlag(use), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A secret key is told by its class alone; source.kind decides just between the two sorts of
    // key pair.
    bool rsa = object.objectClass != CKO_SECRET_KEY && object.source.kind == KeyKind::Rsa;
    bool sm2 = object.objectClass != CKO_SECRET_KEY && object.source.kind == KeyKind::Sm2;
    bool sm4 = object.objectClass == CKO_SECRET_KEY;
    // The complete list of fitting pairs. A mechanism added to kMechanisms cannot be used with a
    // key until one of these terms covers it.
    bool fits = (IsRsaSignature(mechanism) && rsa) || (IsSm2Signature(mechanism) && sm2) ||
                (mechanism == CKM_TOLVEX_SM2_ENCRYPT && sm2) ||
                ((mechanism == CKM_SM4_ECB || mechanism == CKM_SM4_CBC) && sm4);
    Require(fits, CKR_KEY_TYPE_INCONSISTENT);
}

// A known mechanism in the wrong role is refused like an unknown one: CKM_SM3 carries just
// CKF_DIGEST, so EncryptInit with it gives CKR_MECHANISM_INVALID.
bool KnownMechanism(CK_MECHANISM_TYPE type, CK_FLAGS use) {
    for (const MechanismEntry& entry : kMechanisms)
        if (entry.type == type) return (entry.flags & use) != 0;
    return false;
}

// Builds the operation in a local and returns it, so a check that throws leaves the session's
// entry at OpKind::None and the next Init can start afresh. Mechanism, key and parameter are
// checked before the SM4 session is opened on the key.
Operation StartKeyOperation(Session& session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, OpKind kind,
                            CK_FLAGS use, CK_ATTRIBUTE_TYPE keyUse) {
    Require(mechanism != nullptr, CKR_ARGUMENTS_BAD);
    Require(KnownMechanism(mechanism->mechanism, use), CKR_MECHANISM_INVALID);
    Object& object = ObjectOf(session, key);
    CheckKeyFor(object, mechanism->mechanism, keyUse);
    Operation op;
    op.kind = kind;
    op.mechanism = mechanism->mechanism;
    op.key = object.source;
    const uint8_t* parameter = static_cast<const uint8_t*>(mechanism->pParameter);
    if (mechanism->mechanism == CKM_SM3_SM2DSA) {
        // Without a pointer the default ID applies; with one the ID must have 1 to 32 bytes. It is
        // kept in the operation because signing and verifying both hash it in.
        Require(!parameter || (mechanism->ulParameterLen >= 1 && mechanism->ulParameterLen <= 32),
                CKR_MECHANISM_PARAM_INVALID);
        op.parameter = parameter ? Bytes(parameter, parameter + mechanism->ulParameterLen) : kSm2DefaultId;
        // The signer's public key goes into the hash along with the ID, so even signing needs it,
        // as 64 bytes.
        Require(op.key.publicKey.size() == 64, CKR_KEY_HANDLE_INVALID);
    } else if (mechanism->mechanism == CKM_SM4_CBC) {
        // The IV is exactly one block. It is copied, because the caller's buffer need not outlast
        // the Init call.
        Require(parameter && mechanism->ulParameterLen == kSm4Block, CKR_MECHANISM_PARAM_INVALID);
        op.parameter.assign(parameter, parameter + kSm4Block);
    } else {
        // The remaining mechanisms take no parameter, and one that is given is refused rather than
        // ignored.
        Require(!parameter && mechanism->ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    }
    // Both uses work from the public key, which can be unknown for an RSA pair. Testing it here
    // makes Init fail and not the last step, after all data has been gathered.
    if (kind == OpKind::Verify || (kind == OpKind::Encrypt && mechanism->mechanism == CKM_TOLVEX_SM2_ENCRYPT))
        Require(!op.key.publicKey.empty(), CKR_KEY_HANDLE_INVALID);
    if (object.objectClass == CKO_SECRET_KEY) {
        Slot& slot = SlotOfSession(session);
        Bytes value = object.secret;
        ULONG algorithm = mechanism->mechanism == CKM_SM4_CBC ? SGD_SM4_CBC : SGD_SM4_ECB;
        // The SM4 session on the key is opened during Init and receives the key value, so the
        // operation no longer depends on the secret object afterwards.
        ULONG sar = SKF_SetSymmKey(slot.token->device(), value.data(), algorithm, &op.sm4);
        // Wiped before CheckSar, which may throw and skip anything after it.
        OPENSSL_cleanse(value.data(), value.size());
        CheckSar(slot, sar);
        // Starts out zeroed, so ECB passes an IV length of 0.
        BLOCKCIPHERPARAM param{};
        if (algorithm == SGD_SM4_CBC) {
            std::memcpy(param.IV, op.parameter.data(), kSm4Block);
            param.IVLen = kSm4Block;
        }
        sar = kind == OpKind::Encrypt ? SKF_EncryptInit(op.sm4, param) : SKF_DecryptInit(op.sm4, param);
        // CheckSar is about to throw and op has not reached the session yet, so nobody else would
        // close the handle.
        if (sar != SAR_OK) op.Reset();
        CheckSar(slot, sar);
    }
    return op;
}

// The size protocol of every one-shot output: a null buffer gets the length and
// keeps the operation; a short one gets CKR_BUFFER_TOO_SMALL and keeps it too.
bool SizeOnly(CK_BYTE_PTR out, CK_ULONG_PTR outLength, size_t needed) {
    // True means the caller only asked for the length. False means that out has room for needed
    // bytes, on which Deliver relies.
    Require(outLength != nullptr, CKR_ARGUMENTS_BAD);
    if (!out) {
        *outLength = needed;
        return true;
    }
    // The needed size is written before the throw, so the caller can retry: a 100-byte buffer for
    // an RSA signature fails and leaves 256 in outLength. Step recognizes this code and keeps the
    // operation.
    if (*outLength < needed) {
        *outLength = needed;
        throw Failure{CKR_BUFFER_TOO_SMALL};
    }
    return false;
}

// Makes no check of its own, so SizeOnly must have passed for at least result.size() bytes. The
// length set here is that of the actual result, not the one announced.
void Deliver(const Bytes& result, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
}

// Turns the gathered input into a signature, by a route that depends on the mechanism. The private
// key is named by its container slot and does its work on the key. Failures are thrown, and Step
// then ends the operation.
Bytes ComputeSignature(Slot& slot, Operation& op) {
    Token& token = *slot.token;
    Bytes signature;
    if (op.mechanism == CKM_RSA_PKCS) {
        // The caller's bytes are signed as they are, without hashing or DigestInfo, so the size
        // limit applies to them directly: 245 bytes pass, 246 and none at all do not.
        Require(!op.data.empty() && op.data.size() <= kMaxRsaSignInput, CKR_DATA_LEN_RANGE);
        CheckSar(slot, token.SignRsa(op.key.slot, op.data.data(), op.data.size(), &signature));
    } else if (const EVP_MD* md = DigestOfMechanism(op.mechanism)) {
        Bytes info = DigestInfo(md, op.data);
        CheckSar(slot, token.SignRsa(op.key.slot, info.data(), info.size(), &signature));
    } else if (op.mechanism == CKM_SM2DSA) {
        // This mechanism signs a digest the caller has made, so just 32 bytes, the size of an SM3
        // hash, are accepted.
        Require(op.data.size() == 32, CKR_DATA_LEN_RANGE);
        CheckSar(slot, token.SignSm2Digest(op.key.slot, op.data.data(), &signature));
    } else {   // CKM_SM3_SM2DSA: Z and the hash on the key
        HANDLE hash = nullptr;
        CheckSar(slot, token.BeginSm3(&op.key.publicKey, op.parameter, &hash));
        ULONG sar = SAR_OK;
        // An empty message skips the update; the final step still yields a digest, since the
        // signer's data went in at BeginSm3. From here sar carries the first error along.
        if (!op.data.empty()) sar = SKF_DigestUpdate(hash, op.data.data(), static_cast<ULONG>(op.data.size()));
        BYTE digest[32];
        ULONG digestLength = sizeof digest;
        if (sar == SAR_OK) sar = SKF_DigestFinal(hash, digest, &digestLength);
        // Closed before sar is checked, so the handle is released on failure as well.
        SKF_CloseHandle(hash);
        CheckSar(slot, sar);
        CheckSar(slot, token.SignSm2Digest(op.key.slot, digest, &signature));
    }
    return signature;
}

CK_RV VerifySignature(const Operation& op, const uint8_t* signature, size_t length) {
    // Has to come first: Sm2SignatureToDer receives a bare pointer and cannot check the length
    // itself.
    if (length != SignatureSize(op.mechanism)) return CKR_SIGNATURE_LEN_RANGE;
    // Verification needs just the public key and runs in OpenSSL, so no command goes to the key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PublicEvpKey(op.key.kind, op.key.publicKey),
                                                           &EVP_PKEY_free);
    Require(key != nullptr, CKR_GENERAL_ERROR);
    int verified = 0;
    if (op.mechanism == CKM_RSA_PKCS || op.mechanism == CKM_SM2DSA) {
        // Both mechanisms check against the caller's bytes without hashing them. An SM2 signature
        // goes from raw form to DER, which OpenSSL expects.
        Bytes der = op.mechanism == CKM_SM2DSA ? Sm2SignatureToDer(signature) : Bytes(signature, signature + length);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                           &EVP_PKEY_CTX_free);
        // OpenSSL reports failure as 0 or as a negative number, hence the comparisons with 1. A
        // setup step that fails here ends as CKR_SIGNATURE_INVALID too.
        verified = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                   (op.mechanism == CKM_SM2DSA || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1) &&
                   EVP_PKEY_verify(context.get(), der.data(), der.size(), op.data.data(), op.data.size()) == 1;
    } else {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        bool sm2 = op.mechanism == CKM_SM3_SM2DSA;
        Bytes der = sm2 ? Sm2SignatureToDer(signature) : Bytes(signature, signature + length);
        // SM3 is named directly, because DigestOfMechanism covers the RSA mechanisms only.
        const char* md = sm2 ? "SM3" : EVP_MD_get0_name(DigestOfMechanism(op.mechanism));
        EVP_PKEY_CTX* keyContext = nullptr;
        // OpenSSL 3.0 takes the SM2 ID only once the verification is set up.
        verified = context &&
                   EVP_DigestVerifyInit_ex(context.get(), &keyContext, md, nullptr, nullptr, key.get(), nullptr) == 1 &&
                   (!sm2 || EVP_PKEY_CTX_set1_id(keyContext, op.parameter.data(), op.parameter.size()) == 1) &&
                   EVP_DigestVerify(context.get(), der.data(), der.size(), op.data.data(), op.data.size()) == 1;
    }
    return verified ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// SM4 over whole blocks on the key; what is left of a block waits in op.data.
Bytes RunSm4(Slot& slot, Operation& op, const uint8_t* in, size_t length) {
    // Bytes left from earlier calls go in front. With 5 waiting and 30 new ones input has 35,
    // whole is 35 / 16 * 16 = 32, and 3 bytes wait for the next call.
    Bytes input = op.data;
    input.insert(input.end(), in, in + length);
    size_t whole = input.size() / kSm4Block * kSm4Block;
    Bytes out(whole);
    // Less than a block causes no key traffic; the bytes just wait in op.data.
    if (whole) {
        ULONG outLength = static_cast<ULONG>(whole);
        ULONG sar = op.kind == OpKind::Encrypt
                        ? SKF_EncryptUpdate(op.sm4, input.data(), static_cast<ULONG>(whole), out.data(), &outLength)
                        : SKF_DecryptUpdate(op.sm4, input.data(), static_cast<ULONG>(whole), out.data(), &outLength);
        CheckSar(slot, sar);
    }
    // Reached only after the key has taken the blocks. If it refused them, CheckSar has thrown and
    // Step resets the operation, waiting bytes included.
    op.data.assign(input.begin() + whole, input.end());
    OPENSSL_cleanse(input.data(), input.size());
    return out;
}

// PKCS#11 names a bad length by direction: 20 bytes for SM4 are CKR_DATA_LEN_RANGE when encrypting
// and CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting.
CK_RV DataLengthError(const Operation& op) {
    return op.kind == OpKind::Encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
}

Bytes RunSm2Cipher(Slot& slot, Operation& op) {
    Bytes out;
    // Encrypting takes the public key from the operation, decrypting names the container slot
    // whose private key is to be used.
    ULONG sar = op.kind == OpKind::Encrypt
                    ? slot.token->EncryptSm2(op.key.publicKey, op.data.data(), op.data.size(), &out)
                    : slot.token->DecryptSm2(op.key.slot, op.data.data(), op.data.size(), &out);
    if (sar == SAR_INDATALENERR) throw Failure{DataLengthError(op)};
    // The Decrypt context turns the key's status 115 into CKR_ENCRYPTED_DATA_INVALID; with General
    // the caller would be told of an invalid signature.
    CheckSar(slot, sar, op.kind == OpKind::Decrypt ? ErrorContext::Decrypt : ErrorContext::General);
    return out;
}

// Answers size queries without asking the key. Encrypting 10 bytes needs 10 + 97 = 107, and
// decrypting 107 gives 10. Ciphertext of 97 bytes or less yields 0, since the unsigned subtraction
// would wrap around.
size_t Sm2CipherOutputSize(const Operation& op) {
    if (op.kind == OpKind::Encrypt) return op.data.size() + kSm2CipherOverhead;
    return op.data.size() > kSm2CipherOverhead ? op.data.size() - kSm2CipherOverhead : 0;
}

// The default branch stands for OpKind::Decrypt; no caller passes None.
Operation& OperationOf(Session& session, OpKind kind) {
    switch (kind) {
    case OpKind::Sign: return session.sign;
    case OpKind::Verify: return session.verify;
    case OpKind::Digest: return session.digest;
    case OpKind::Encrypt: return session.encrypt;
    default: return session.decrypt;
    }
}

// The gate for all steps after Init: an idle operation has kind None and so fails the comparison.
Operation& ActiveOperation(Session& session, OpKind kind) {
    Operation& op = OperationOf(session, kind);
    Require(op.kind == kind, CKR_OPERATION_NOT_INITIALIZED);
    return op;
}

// Runs the body of an operation step; every outcome but a size answer ends it.
template <typename Body>
CK_RV Step(Session& session, OpKind kind, Body body) {
    // The body returns true to keep the operation for further calls and false when it is finished.
    // Either way the result is CKR_OK, so a body with a verdict of its own hands it out through a
    // captured variable, as Verify does.
    Operation& op = ActiveOperation(session, kind);
    try {
        bool keep = body(op);
        if (!keep) op.Reset();
        return CKR_OK;
    } catch (const Failure& failure) {
        // A short buffer is the failure a caller mends by calling again, so the operation and its
        // gathered data have to survive it.
        if (failure.rv != CKR_BUFFER_TOO_SMALL) op.Reset();
        throw;
    }
}

// Gathers input in this process until the final step. A null pointer with length 0 is a valid
// empty piece.
void Append(Operation& op, CK_BYTE_PTR data, CK_ULONG length) {
    Require(data || length == 0, CKR_ARGUMENTS_BAD);
    if (length) op.data.insert(op.data.end(), data, data + length);
}

// ---- key generation ----

// The container slot a new pair goes to: the one its CKA_ID names, else the first free one.
unsigned TargetSlot(Slot& slot, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern, bool* signPair) {
    *signPair = true;
    // CKA_ID names the container and the pair in it, and PairOfId takes it apart. An ID it rejects
    // is an error and does not fall back to a free slot; an empty one counts as not given.
    if (const Bytes* id = Find(pattern, CKA_ID); id && !id->empty()) {
        unsigned target;
        Require(PairOfId(*id, &target, signPair), CKR_ATTRIBUTE_VALUE_INVALID);
        return target;
    }
    std::optional<unsigned> free;
    // Without an ID the result is a signing pair, as signPair was set to true above. No free
    // container is reported as CKR_DEVICE_MEMORY.
    CheckSar(slot, slot.token->FreeSlot(&free));
    Require(free.has_value(), CKR_DEVICE_MEMORY);
    return *free;
}

// Reads the key afresh, because the cached list may lack a pair that another program has made
// since, and the answer decides whether a container may be written.
bool SlotOccupied(Slot& slot, unsigned target) {
    ReadObjects(slot);
    // Either private key of a container, signing or encryption, makes it count as taken.
    return std::any_of(slot.objects.begin(), slot.objects.end(),
                       [&](const Object& o) { return o.source.slot == target && o.objectClass == CKO_PRIVATE_KEY; });
}

void CheckRsaTemplate(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern) {
    // Missing attributes pass. A given one must match the one size offered, so a wish for 4096
    // bits fails and is not dropped silently.
    if (auto bits = UlongIn(pattern, CKA_MODULUS_BITS)) Require(*bits == 2048, CKR_ATTRIBUTE_VALUE_INVALID);
    // The exponent is a big-endian number that may have leading zeros. They are stripped before
    // the comparison: 00 01 00 01 becomes 01 00 01, which is 65537.
    if (const Bytes* exponent = Find(pattern, CKA_PUBLIC_EXPONENT)) {
        Bytes e = *exponent;
        while (!e.empty() && e.front() == 0) e.erase(e.begin());
        Require(e == Bytes({0x01, 0x00, 0x01}), CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

void CheckSm2Template(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern) {
    // Compares the encoded bytes as they stand. The attribute may be left out, as there is just
    // one curve.
    if (const Bytes* params = Find(pattern, CKA_EC_PARAMS)) Require(*params == kSm2CurveOid, CKR_CURVE_NOT_SUPPORTED);
}

void FindPairHandles(Slot& slot, unsigned target, bool signPair, CK_OBJECT_HANDLE_PTR publicKey,
                     CK_OBJECT_HANDLE_PTR privateKey) {
    // The handles follow from slot, pair and class and need no search. The read is there so that
    // ObjectOf finds the new pair when the application uses them.
    ReadObjects(slot);
    *publicKey = TokenObjectHandle(target, signPair, CKO_PUBLIC_KEY);
    *privateKey = TokenObjectHandle(target, signPair, CKO_PRIVATE_KEY);
}

// ---- certificates ----

// The container a certificate belongs to: the pair whose public key it holds,
// else the pair its CKA_ID names (an RSA pair whose public key is unknown).
void CertificateTarget(Slot& slot, const Bytes& der, const Bytes* id, unsigned* target, bool* signPair) {
    KeyKind kind;
    Bytes publicKey;
    // Kind and public key come from the certificate itself; if they cannot be extracted, it is
    // refused before the containers are read.
    Require(CertificatePublicKey(der, &kind, &publicKey), CKR_ATTRIBUTE_VALUE_INVALID);
    ReadObjects(slot);
    // A matching public key settles the target, even if CKA_ID names another pair.
    for (const Object& object : slot.objects)
        if (object.objectClass == CKO_PRIVATE_KEY && object.source.kind == kind && object.source.publicKey == publicKey) {
            *target = object.source.slot;
            *signPair = object.source.signPair;
            return;
        }
    // No private key on the token is known to have this public key, so the ID is the last hint.
    // Without one that names a pair the certificate has no place to go.
    Require(id && PairOfId(*id, target, signPair), CKR_TEMPLATE_INCONSISTENT);
    for (const Object& object : slot.objects)
        if (object.objectClass == CKO_PRIVATE_KEY && object.source.slot == *target &&
            object.source.signPair == *signPair) {
            // A key whose public key is known and differs never gets this certificate.
            Require(object.source.kind == kind && object.source.publicKey.empty(), CKR_TEMPLATE_INCONSISTENT);
            return;
        }
    // The ID is well formed, but the pair it names has no private key on the token.
    throw Failure{CKR_TEMPLATE_INCONSISTENT};
}

CK_OBJECT_HANDLE CreateCertificate(Session& session, Slot& slot,
                                   const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern) {
    if (auto type = UlongIn(pattern, CKA_CERTIFICATE_TYPE)) Require(*type == CKC_X_509, CKR_ATTRIBUTE_VALUE_INVALID);
    // A certificate is stored on the key or refused: CKA_TOKEN must be present and true, as
    // leaving it out counts as false.
    Require(BoolIn(pattern, CKA_TOKEN).value_or(false), CKR_TEMPLATE_INCONSISTENT);
    Require(session.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
    const Bytes* value = Find(pattern, CKA_VALUE);
    Require(value && !value->empty(), CKR_TEMPLATE_INCOMPLETE);
    // The limit applies to the DER bytes: 2048 pass, 2049 do not.
    Require(value->size() <= 2048, CKR_ATTRIBUTE_VALUE_INVALID);
    unsigned target;
    bool signPair;
    CertificateTarget(slot, *value, Find(pattern, CKA_ID), &target, &signPair);
    CheckSar(slot, slot.token->ImportCertificate(target, signPair, *value));
    // Brings the cache up to date, so that the handle returned can be resolved at once.
    ReadObjects(slot);
    return TokenObjectHandle(target, signPair, CKO_CERTIFICATE);
}

CK_OBJECT_HANDLE CreateSecretKey(Session& session, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& pattern,
                                 const Bytes& value) {
    Require(!BoolIn(pattern, CKA_TOKEN).value_or(false), CKR_TEMPLATE_INCONSISTENT);   // the key stores no secret keys
    if (auto type = UlongIn(pattern, CKA_KEY_TYPE)) Require(*type == CKK_SM4, CKR_TEMPLATE_INCONSISTENT);
    // The block constant checks the key length here, as both are 16 bytes.
    Require(value.size() == kSm4Block, CKR_ATTRIBUTE_VALUE_INVALID);
    const Bytes* label = Find(pattern, CKA_LABEL);
    const Bytes* id = Find(pattern, CKA_ID);
    CK_OBJECT_HANDLE handle = gNextSessionObject++;
    // With a silent template the key is not sensitive and is extractable. The session handle is
    // stored as the owner, by which CloseSessionObjects finds the entry later.
    gSessionObjects[handle] = SecretKeyObject(handle, session.handle, value, BoolIn(pattern, CKA_SENSITIVE).value_or(false),
                                              BoolIn(pattern, CKA_EXTRACTABLE).value_or(true), label ? *label : Bytes{},
                                              id ? *id : Bytes{});
    return handle;
}

// ---- the boundary ----

template <typename Body>
CK_RV Guard(Body body) noexcept {
    // No C++ exception may reach the C caller, so the handlers turn each one into a code. The lock
    // is taken inside the try because locking can throw as well; it is released before a handler
    // runs.
    try {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        return body();
    } catch (const Failure& failure) {
        return failure.rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Guard plus the session lookup. The body runs under the lock with a live session; an
// uninitialized library, an unknown handle or a removed key ends the call before it.
template <typename Body>
CK_RV InSession(CK_SESSION_HANDLE handle, Body body) noexcept {
    return Guard([&] {
        Session& session = SessionOf(handle);
        return body(session);
    });
}

CK_RV Initialize(CK_VOID_PTR initArgs) {
    return Guard([&] {
        Require(!gInitialized, CKR_CRYPTOKI_ALREADY_INITIALIZED);
        if (initArgs) {
            auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);
            Require(args->pReserved == nullptr, CKR_ARGUMENTS_BAD);
            // PKCS#11 wants the four mutex functions all given or all absent; three out of four is
            // an error.
            bool some = args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex;
            bool all = args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex;
            Require(!some || all, CKR_ARGUMENTS_BAD);
            // Given mutex functions without CKF_OS_LOCKING_OK we still lock with the OS's own.
        }
        // No slots are made here. They appear with the first RefreshSlots, which GetSlotList and
        // PollSlotEvent call; until then OpenSession finds no slot.
        gApplication = ConfiguredApplication();
        // Set last, so an exception on the way leaves the library uninitialized and C_Initialize
        // can be tried again.
        gInitialized = true;
        return CKR_OK;
    });
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    return Guard([&] {
        RequireInitialized();
        Require(reserved == nullptr, CKR_ARGUMENTS_BAD);
        // The handles are gathered first, because CloseSession erases from gSessions and would
        // break a loop running over it.
        std::vector<CK_SESSION_HANDLE> handles;
        for (auto& [handle, session] : gSessions) handles.push_back(handle);
        for (CK_SESSION_HANDLE handle : handles) CloseSession(handle);
        // Comes after the sessions, whose closing still needs the slots for the logout and the
        // tokens for their SM4 handles.
        gSlots.clear();
        gSessionObjects.clear();
        gInitialized = false;
        return CKR_OK;
    });
}

CK_RV GetInfo(CK_INFO_PTR info) {
    return Guard([&] {
        RequireInitialized();
        Require(info != nullptr, CKR_ARGUMENTS_BAD);
        // Also sets flags to 0, the value PKCS#11 prescribes for this structure.
        std::memset(info, 0, sizeof *info);
        info->cryptokiVersion = {2, 40};
        Padded(info->manufacturerID, sizeof info->manufacturerID, "Tolvex");
        Padded(info->libraryDescription, sizeof info->libraryDescription, "Tolvex SKF PKCS#11 module");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Guard([&] {
        RequireInitialized();
        Require(count != nullptr, CKR_ARGUMENTS_BAD);
        // The keys are read anew for the size query and again for the list itself, so a key
        // plugged in between the two calls can make the second answer CKR_BUFFER_TOO_SMALL.
        RefreshSlots();
        std::vector<CK_SLOT_ID> ids;
        // tokenPresent leaves out keys without a usable application. Removed slots are left out in
        // either case, even while sessions keep them in gSlots.
        for (auto& [id, slot] : gSlots)
            if (!slot->removed && (!tokenPresent || slot->token)) ids.push_back(id);
        if (!list) {
            *count = ids.size();
            return CKR_OK;
        }
        // No ID is written in this case; the caller just learns how many to make room for.
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
        *count = ids.size();
        return CKR_OK;
    });
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    return Guard([&] {
        RequireInitialized();
        Require(info != nullptr, CKR_ARGUMENTS_BAD);
        // SlotOf and not TokenSlot, because a slot without a token still has a description and
        // flags to report.
        Slot& slot = SlotOf(id);
        std::memset(info, 0, sizeof *info);
        Padded(info->slotDescription, sizeof info->slotDescription, "Tolvex key " + slot.deviceName);
        Padded(info->manufacturerID, sizeof info->manufacturerID, "Tolvex");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        if (!slot.removed && slot.token) {
            info->flags |= CKF_TOKEN_PRESENT;
            // The versions come from the opened token, so without one both stay 0.0 from the
            // memset.
            const DEVINFO& device = slot.token->deviceInfo();
            info->hardwareVersion = {device.HWVersion.major, device.HWVersion.minor};
            info->firmwareVersion = {device.FirmwareVersion.major, device.FirmwareVersion.minor};
        }
        return CKR_OK;
    });
}

// Turns a retry counter into PKCS#11 flags. Out of 10 tries, 10 left give no flag, 4 left give
// low, 1 left gives low and finalTry, and 0 left gives locked alone.
CK_FLAGS PinFlags(Slot& slot, ULONG pinType, CK_FLAGS low, CK_FLAGS finalTry, CK_FLAGS locked) {
    ULONG maxRetries = 0, remaining = 0;
    BOOL isDefault = FALSE;
    CheckSar(slot, slot.token->PinInfo(pinType, &maxRetries, &remaining, &isDefault));
    if (remaining == 0) return locked;
    CK_FLAGS flags = 0;
    if (remaining < maxRetries) flags |= low;
    if (remaining == 1) flags |= finalTry;
    return flags;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    return Guard([&] {
        RequireInitialized();
        Require(info != nullptr, CKR_ARGUMENTS_BAD);
        Slot& slot = TokenSlot(id);
        const Token& token = *slot.token;
        const DEVINFO& device = token.deviceInfo();
        CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        // Both counters are read from the key in this call, so wrong tries made by another program
        // show up too. A failure throws before info is written.
        flags |= PinFlags(slot, USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
        flags |= PinFlags(slot, ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
        std::memset(info, 0, sizeof *info);
        Padded(info->label, sizeof info->label, token.applicationName());
        std::string manufacturer = FieldText(device.Manufacturer, sizeof device.Manufacturer);
        // The device's own text is preferred; the fixed name stands in when that field is empty.
        Padded(info->manufacturerID, sizeof info->manufacturerID, manufacturer.empty() ? "Tolvex" : manufacturer);
        Padded(info->model, sizeof info->model, "USB key");
        // The field holds 16 characters; the key's serial number has 32.
        Padded(info->serialNumber, sizeof info->serialNumber, token.serialNumber());
        info->flags = flags;
        // The module sets no limit on sessions, and the numbers of open ones are reported as
        // unavailable.
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        // Has to agree with the range PinText accepts.
        info->ulMaxPinLen = 15;
        info->ulMinPinLen = 1;
        info->ulTotalPublicMemory = device.TotalSpace;
        info->ulFreePublicMemory = device.FreeSpace;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {device.HWVersion.major, device.HWVersion.minor};
        info->firmwareVersion = {device.FirmwareVersion.major, device.FirmwareVersion.minor};
        return CKR_OK;
    });
}

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return Guard([&] {
        RequireInitialized();
        Require(count != nullptr, CKR_ARGUMENTS_BAD);
        // Called for its checks only: the list is the same for all slots, but the slot must have a
        // token.
        TokenSlot(id);
        size_t total = sizeof kMechanisms / sizeof kMechanisms[0];
        if (!list) {
            *count = total;
            return CKR_OK;
        }
        if (*count < total) {
            *count = total;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < total; ++i) list[i] = kMechanisms[i].type;
        *count = total;
        return CKR_OK;
    });
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Guard([&] {
        RequireInitialized();
        Require(info != nullptr, CKR_ARGUMENTS_BAD);
        TokenSlot(id);
        for (const MechanismEntry& entry : kMechanisms)
            if (entry.type == type) {
                *info = {entry.minBits, entry.maxBits, entry.flags};
                return CKR_OK;
            }
        return CKR_MECHANISM_INVALID;
    });
}

CK_RV InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Guard([] {
        RequireInitialized();
        return CKR_FUNCTION_NOT_SUPPORTED;   // applications are made with skftool
    });
}

std::string PinText(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    Require(pin != nullptr, CKR_ARGUMENTS_BAD);
    // Checked before the copy is made, so a wrong length costs no PIN try on the key.
    Require(length >= 1 && length <= 15, CKR_PIN_LEN_RANGE);
    std::string text(reinterpret_cast<const char*>(pin), length);
    // A zero byte would end the PIN early as a C string, and the key would be asked about a
    // shorter one.
    Require(text.find('\0') == std::string::npos, CKR_PIN_INVALID);
    return text;
}

// Wipes the PINs of a call on every path.
struct PinGuard {
    // These point at strings of the calling function. They must be declared before the guard, so
    // that they still exist when its destructor wipes them.
    std::vector<std::string*> pins;
    ~PinGuard() {
        for (std::string* pin : pins) Wipe(*pin);
    }
};

CK_RV InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        Slot& slot = SlotOfSession(session);
        // Unblocking needs the SO PIN, which slot.soPin holds only during an SO login.
        Require(slot.loggedIn == CKU_SO, CKR_USER_NOT_LOGGED_IN);
        Require(session.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
        std::string newPin = PinText(pin, length);
        PinGuard guard{{&newPin}};
        CheckSar(slot, slot.token->UnblockUserPin(slot.soPin, newPin), ErrorContext::Pin);
        // The key logged nobody in; the SO's login is verified again for what follows.
        ULONG remaining = 0;
        CheckSar(slot, slot.token->VerifyPin(ADMIN_TYPE, slot.soPin, &remaining), ErrorContext::Pin);
        return CKR_OK;
    });
}

CK_RV SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
    return InSession(handle, [&](Session& session) {
        Slot& slot = SlotOfSession(session);
        Require(session.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
        std::string oldText = PinText(oldPin, oldLength);
        std::string newText = PinText(newPin, newLength);
        PinGuard guard{{&oldText, &newText}};
        // Without an SO login it is the user PIN that changes, even if nobody is logged in.
        ULONG type = slot.loggedIn == CKU_SO ? ADMIN_TYPE : USER_TYPE;
        // The result is kept and checked only after the logout below, so a failed change does not
        // skip it.
        ULONG sar = slot.token->ChangePin(type, oldText, newText);
        // Changing verifies the old PIN on the key first: a session nobody had
        // logged in to stays logged out.
        if (slot.loggedIn == kNoUser) slot.token->Logout();
        CheckSar(slot, sar, ErrorContext::Pin);
        // InitPIN presents the kept SO PIN later, so it has to follow the change.
        if (type == ADMIN_TYPE) slot.soPin = newText;
        return CKR_OK;
    });
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR handle) {
    return Guard([&] {
        RequireInitialized();
        Require(handle != nullptr, CKR_ARGUMENTS_BAD);
        // PKCS#11 makes this flag mandatory, although there is no other kind of session.
        Require(flags & CKF_SERIAL_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
        Slot& slot = TokenSlot(id);
        // Counterpart of the check in Login: while the SO is logged in no read-only session may be
        // opened, and GetSessionInfo relies on that.
        Require((flags & CKF_RW_SESSION) || slot.loggedIn != CKU_SO, CKR_SESSION_READ_WRITE_SO_EXISTS);
        auto session = std::make_unique<Session>();
        session->handle = gNextSession++;
        session->slot = id;
        // Other bits are dropped, so GetSessionInfo reports these two at most.
        session->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        *handle = session->handle;
        gSessions[session->handle] = std::move(session);
        return CKR_OK;
    });
}

CK_RV CloseSessionEntry(CK_SESSION_HANDLE handle) {
    return Guard([&] {
        RequireInitialized();
        // Looks into gSessions directly and not through SessionOf, so a session whose key was
        // removed can still be closed. That in turn lets RefreshSlots drop the old slot.
        Require(gSessions.count(handle) != 0, CKR_SESSION_HANDLE_INVALID);
        CloseSession(handle);
        return CKR_OK;
    });
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
    return Guard([&] {
        RequireInitialized();
        // Checks the ID only. The key may be gone, and its sessions can be closed all the same.
        SlotOf(id);
        std::vector<CK_SESSION_HANDLE> handles;
        for (auto& [handle, session] : gSessions)
            if (session->slot == id) handles.push_back(handle);
        // Closing the last of them also ends the login, through CloseSession.
        for (CK_SESSION_HANDLE handle : handles) CloseSession(handle);
        return CKR_OK;
    });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    return InSession(handle, [&](Session& session) {
        Require(info != nullptr, CKR_ARGUMENTS_BAD);
        Slot& slot = SlotOfSession(session);
        bool rw = session.flags & CKF_RW_SESSION;
        info->slotID = session.slot;
        info->flags = session.flags;
        info->ulDeviceError = 0;
        // The SO has no read-only state, because Login and OpenSession keep read-only sessions and
        // an SO login apart.
        if (slot.loggedIn == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
        else if (slot.loggedIn == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        return CKR_OK;
    });
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        Slot& slot = SlotOfSession(session);
        Require(user == CKU_USER || user == CKU_SO || user == CKU_CONTEXT_SPECIFIC, CKR_USER_TYPE_INVALID);
        // A context-specific login presents the user PIN once more on top of an existing user
        // login. It changes nothing in the slot, hence the early return after the PIN check.
        if (user == CKU_CONTEXT_SPECIFIC) {
            Require(slot.loggedIn == CKU_USER, CKR_USER_NOT_LOGGED_IN);
        } else if (slot.loggedIn != kNoUser) {
            // Answered before the key is asked, so a second login costs no PIN try.
            return slot.loggedIn == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        }
        // Also placed ahead of the PIN check: a login that read-only sessions rule out must not
        // use up a try.
        if (user == CKU_SO) Require(!SlotHasSessions(slot.id, true), CKR_SESSION_READ_ONLY_EXISTS);
        std::string text = PinText(pin, length);
        PinGuard guard{{&text}};
        ULONG remaining = 0;
        // The Pin context turns a failed check on the key into CKR_PIN_INCORRECT. On any error the
        // throw comes before slot.loggedIn is set.
        CheckSar(slot, slot.token->VerifyPin(user == CKU_SO ? ADMIN_TYPE : USER_TYPE, text, &remaining),
                 ErrorContext::Pin);
        if (user == CKU_CONTEXT_SPECIFIC) return CKR_OK;
        slot.loggedIn = user;
        // Kept because InitPIN has to present it again; Slot::Logout wipes it.
        if (user == CKU_SO) slot.soPin = text;
        return CKR_OK;
    });
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
    return InSession(handle, [&](Session& session) {
        Slot& slot = SlotOfSession(session);
        Require(slot.loggedIn != kNoUser, CKR_USER_NOT_LOGGED_IN);
        // The host's side goes first, so private objects are hidden again even if the key's logout
        // fails and CheckSar throws.
        slot.Logout();
        CheckSar(slot, slot.token->Logout());
        return CKR_OK;
    });
}

CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    return InSession(handle, [&](Session& session) {
        Require(object != nullptr, CKR_ARGUMENTS_BAD);
        Slot& slot = SlotOfSession(session);
        auto pattern = TemplateOf(attributes, count);
        auto objectClass = UlongIn(pattern, CKA_CLASS);
        Require(objectClass.has_value(), CKR_TEMPLATE_INCOMPLETE);
        if (*objectClass == CKO_CERTIFICATE) {
            *object = CreateCertificate(session, slot, pattern);
        } else if (*objectClass == CKO_SECRET_KEY) {
            // Only presence is checked here; CreateSecretKey checks the length.
            const Bytes* value = Find(pattern, CKA_VALUE);
            Require(value != nullptr, CKR_TEMPLATE_INCOMPLETE);
            *object = CreateSecretKey(session, pattern, *value);
        } else {
            return CKR_TEMPLATE_INCONSISTENT;   // keys are made on the key, never imported in the clear
        }
        return CKR_OK;
    });
}

CK_RV CopyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    // Goes through InSession, so a bad session handle is reported before the refusal.
    return InSession(handle, [](Session&) { return CKR_ACTION_PROHIBITED; });
}

CK_RV DestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle) {
    return InSession(handle, [&](Session& session) {
        Slot& slot = SlotOfSession(session);
        Object& object = ObjectOf(session, objectHandle);
        // Secret keys live in gSessionObjects and not on the token, so a read-only session may
        // destroy them and no command goes to the key. The reference object is dead after the
        // erase.
        if (object.objectClass == CKO_SECRET_KEY) {
            OPENSSL_cleanse(object.secret.data(), object.secret.size());
            gSessionObjects.erase(objectHandle);
            return CKR_OK;
        }
        Require(session.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
        // Only a container's main private key stands for the container; its
        // other objects go with it.
        Require(object.HasFlag(CKA_DESTROYABLE), CKR_ACTION_PROHIBITED);
        // Takes the slot number from object before ReadObjects replaces the list that object
        // points into.
        CheckSar(slot, slot.token->DeleteContainer(object.source.slot));
        ReadObjects(slot);
        return CKR_OK;
    });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ULONG_PTR size) {
    return InSession(handle, [&](Session& session) {
        Require(size != nullptr, CKR_ARGUMENTS_BAD);
        // Called for its checks: an unknown or hidden handle fails here, while for a valid one the
        // size is reported as unavailable.
        ObjectOf(session, objectHandle);
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    return InSession(handle, [&](Session& session) {
        Require(attributes || count == 0, CKR_ARGUMENTS_BAD);
        // ObjectOf refuses private objects without a user login, so ReadAttributes does not get to
        // see them.
        return ReadAttributes(ObjectOf(session, objectHandle), attributes, count);
    });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return InSession(handle, [&](Session& session) {
        // An unknown handle is reported as such before the change itself is refused.
        ObjectOf(session, objectHandle);
        return CKR_ACTION_PROHIBITED;   // the key keeps no labels or flags to change
    });
}

// The object list is read from the key again here, so a search sees what
// another program changed; the other calls use what was read.
CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    return InSession(handle, [&](Session& session) {
        // One search per session: a second Init before FindObjectsFinal is refused, and the
        // running search keeps its place.
        Require(!session.finding, CKR_OPERATION_ACTIVE);
        auto pattern = TemplateOf(attributes, count);
        Slot& slot = SlotOfSession(session);
        ReadObjects(slot);
        session.found.clear();
        session.foundAt = 0;
        for (const Object& object : slot.objects)
            if (Visible(slot, object) && Matches(object, pattern)) session.found.push_back(object.handle);
        // A secret key counts if the session that owns it is on this slot. The count test must
        // precede operator[], which would insert a null session for an unknown handle.
        for (const auto& [objectHandle, object] : gSessionObjects)
            if (object.owner && gSessions.count(object.owner) && gSessions[object.owner]->slot == slot.id &&
                Matches(object, pattern))
                session.found.push_back(objectHandle);
        // Set at the end, so a read that fails leaves no search open.
        session.finding = true;
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count) {
    return InSession(handle, [&](Session& session) {
        Require(objects && count, CKR_ARGUMENTS_BAD);
        Require(session.finding, CKR_OPERATION_NOT_INITIALIZED);
        // With 5 matches and maxCount 2, successive calls give 2, 2 and 1 handles, and the next
        // gives 0, which tells the caller that the list is done.
        CK_ULONG n = 0;
        while (n < maxCount && session.foundAt < session.found.size()) objects[n++] = session.found[session.foundAt++];
        *count = n;
        return CKR_OK;
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
    return InSession(handle, [&](Session& session) {
        Require(session.finding, CKR_OPERATION_NOT_INITIALIZED);
        session.finding = false;
        session.found.clear();
        return CKR_OK;
    });
}

CK_RV BeginOperation(CK_SESSION_HANDLE handle, OpKind kind, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                     CK_FLAGS use, CK_ATTRIBUTE_TYPE keyUse) {
    return InSession(handle, [&](Session& session) {
        Operation& op = OperationOf(session, kind);
        // Assigning over a running operation would lose its SM4 handle, so it has to end first.
        // Operations of other kinds do not matter here.
        Require(op.kind == OpKind::None, CKR_OPERATION_ACTIVE);
        op = StartKeyOperation(session, mechanism, key, kind, use, keyUse);
        return CKR_OK;
    });
}

// Encrypt and decrypt: SM4 streams block by block; SM2 takes the whole input at the end.
CK_RV CipherOneShot(CK_SESSION_HANDLE handle, OpKind kind, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, kind, [&](Operation& op) {
            Require(in || inLength == 0, CKR_ARGUMENTS_BAD);
            Slot& slot = SlotOfSession(session);
            if (op.mechanism == CKM_TOLVEX_SM2_ENCRYPT) {
                // Input gathered by CipherUpdate does not mix with a one-shot call. The throw also
                // ends the operation.
                Require(op.data.empty(), CKR_OPERATION_ACTIVE);
                Bytes input(in, in + inLength);
                // The probe serves to compute the output size for this input without storing it in
                // op. After a size answer the caller sends the same input again, and the next call
                // would find op.data filled and refuse it.
                Operation probe = op;
                probe.data = input;
                probe.sm4 = nullptr;
                if (SizeOnly(out, outLength, Sm2CipherOutputSize(probe))) return true;
                op.data = input;
                Deliver(RunSm2Cipher(slot, op), out, outLength);
                return false;
            }
            Require(op.data.empty(), CKR_OPERATION_ACTIVE);
            // No padding is added or removed, so 20 bytes fail while 32 pass and give 32 back.
            if (inLength % kSm4Block) throw Failure{DataLengthError(op)};
            if (SizeOnly(out, outLength, inLength)) return true;
            Deliver(RunSm4(slot, op, in, inLength), out, outLength);
            return false;
        });
    });
}

CK_RV CipherUpdate(CK_SESSION_HANDLE handle, OpKind kind, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, kind, [&](Operation& op) {
            Require(in || inLength == 0, CKR_ARGUMENTS_BAD);
            Require(outLength != nullptr, CKR_ARGUMENTS_BAD);
            if (op.mechanism == CKM_TOLVEX_SM2_ENCRYPT) {
                // SM2 yields nothing until the input is complete, so an update just gathers and
                // reports 0 bytes.
                Append(op, in, inLength);
                *outLength = 0;
                return true;
            }
            // The same formula as in RunSm4, so the size announced is the size delivered: 10
            // waiting and 6 new bytes make 16. A size answer returns before the input is taken in,
            // and the caller passes it again.
            size_t whole = (op.data.size() + inLength) / kSm4Block * kSm4Block;
            if (SizeOnly(out, outLength, whole)) return true;
            Deliver(RunSm4(SlotOfSession(session), op, in, inLength), out, outLength);
            return true;
        });
    });
}

CK_RV CipherFinal(CK_SESSION_HANDLE handle, OpKind kind, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, kind, [&](Operation& op) {
            if (op.mechanism == CKM_TOLVEX_SM2_ENCRYPT) {
                // The input is complete here, so the size follows from op.data, which stays in
                // place for the call that brings a buffer.
                if (SizeOnly(out, outLength, Sm2CipherOutputSize(op))) return true;
                Deliver(RunSm2Cipher(SlotOfSession(session), op), out, outLength);
                return false;
            }
            // The updates have handed out all whole blocks already. What can be left is a piece
            // shorter than a block, and without padding it cannot be processed.
            if (!op.data.empty()) throw Failure{DataLengthError(op)};
            Require(outLength != nullptr, CKR_ARGUMENTS_BAD);
            *outLength = 0;
            return false;
        });
    });
}

// The encrypt and decrypt entry points differ in the OpKind, which picks the session's operation,
// and at Init in the flags that the mechanism and the key must carry.
CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return BeginOperation(h, OpKind::Encrypt, m, k, CKF_ENCRYPT, CKA_ENCRYPT);
}
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherOneShot(h, OpKind::Encrypt, in, n, out, outLength);
}
CK_RV EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherUpdate(h, OpKind::Encrypt, in, n, out, outLength);
}
CK_RV EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherFinal(h, OpKind::Encrypt, out, outLength);
}
CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return BeginOperation(h, OpKind::Decrypt, m, k, CKF_DECRYPT, CKA_DECRYPT);
}
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherOneShot(h, OpKind::Decrypt, in, n, out, outLength);
}
CK_RV DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherUpdate(h, OpKind::Decrypt, in, n, out, outLength);
}
CK_RV DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return CipherFinal(h, OpKind::Decrypt, out, outLength);
}

CK_RV DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    return InSession(handle, [&](Session& session) {
        Require(mechanism != nullptr, CKR_ARGUMENTS_BAD);
        Require(session.digest.kind == OpKind::None, CKR_OPERATION_ACTIVE);
        Require(mechanism->mechanism == CKM_SM3, CKR_MECHANISM_INVALID);
        // Nothing is opened on the key yet. The data is gathered in the session and hashed in one
        // go by Sm3OnKey, so no hash session stays open on the key between calls.
        session.digest.kind = OpKind::Digest;
        session.digest.mechanism = CKM_SM3;
        return CKR_OK;
    });
}

Bytes Sm3OnKey(Slot& slot, const Bytes& data) {
    HANDLE hash = nullptr;
    // No public key and no ID are passed, unlike in ComputeSignature, because a plain digest has
    // no signer.
    CheckSar(slot, slot.token->BeginSm3(nullptr, {}, &hash));
    ULONG sar = data.empty() ? SAR_OK : SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()));
    Bytes digest(32);
    ULONG length = 32;
    if (sar == SAR_OK) sar = SKF_DigestFinal(hash, digest.data(), &length);
    // Closed on success and failure alike, before CheckSar can throw.
    SKF_CloseHandle(hash);
    CheckSar(slot, sar);
    return digest;
}

CK_RV Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Digest, [&](Operation& op) {
            // Must come before Append: a size query or a short buffer keeps the operation, and the
            // retry with the same data would otherwise add it a second time.
            if (SizeOnly(out, outLength, 32)) return true;
            Append(op, data, length);
            Deliver(Sm3OnKey(SlotOfSession(session), op.data), out, outLength);
            return false;
        });
    });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Digest, [&](Operation& op) {
            Append(op, data, length);
            return true;
        });
    });
}

CK_RV DigestKey(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE) {
    return InSession(handle, [&](Session& session) {
        // A missing digest operation is reported first. A running one survives the refusal, since
        // Step is not involved.
        ActiveOperation(session, OpKind::Digest);
        return CKR_KEY_INDIGESTIBLE;
    });
}

CK_RV DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Digest, [&](Operation& op) {
            if (SizeOnly(out, outLength, 32)) return true;
            Deliver(Sm3OnKey(SlotOfSession(session), op.data), out, outLength);
            return false;
        });
    });
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return BeginOperation(h, OpKind::Sign, m, k, CKF_SIGN, CKA_SIGN);
}

CK_RV Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Sign, [&](Operation& op) {
            // The mechanism alone gives the size, so the question is settled before the data is
            // taken in; otherwise a retry would sign the message twice over.
            if (SizeOnly(out, outLength, SignatureSize(op.mechanism))) return true;
            Append(op, data, length);
            Deliver(ComputeSignature(SlotOfSession(session), op), out, outLength);
            return false;
        });
    });
}

CK_RV SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Sign, [&](Operation& op) {
            Append(op, data, length);
            // Ends the operation early and does not gather input that ComputeSignature would
            // refuse: 200 bytes and then 46 make 246, one too many.
            Require(op.mechanism != CKM_RSA_PKCS || op.data.size() <= kMaxRsaSignInput, CKR_DATA_LEN_RANGE);
            return true;
        });
    });
}

CK_RV SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Sign, [&](Operation& op) {
            // Answering a size query sends nothing to the key, and the gathered data stays for the
            // real call.
            if (SizeOnly(out, outLength, SignatureSize(op.mechanism))) return true;
            Deliver(ComputeSignature(SlotOfSession(session), op), out, outLength);
            return false;
        });
    });
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    return BeginOperation(h, OpKind::Verify, m, k, CKF_VERIFY, CKA_VERIFY);
}

CK_RV Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG signatureLength) {
    return InSession(handle, [&](Session& session) {
        // Step returns CKR_OK for a body that ran through, so the verdict travels in rv. A thrown
        // Failure passes by both and reaches Guard.
        CK_RV rv = CKR_OK;
        Step(session, OpKind::Verify, [&](Operation& op) {
            Require(signature != nullptr, CKR_ARGUMENTS_BAD);
            Append(op, data, length);
            rv = VerifySignature(op, signature, signatureLength);
            // The operation is finished whatever the verdict, so a wrong signature needs a new
            // Init as well.
            return false;
        });
        return rv;
    });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        return Step(session, OpKind::Verify, [&](Operation& op) {
            Append(op, data, length);
            return true;
        });
    });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    return InSession(handle, [&](Session& session) {
        CK_RV rv = CKR_OK;
        Step(session, OpKind::Verify, [&](Operation& op) {
            Require(signature != nullptr, CKR_ARGUMENTS_BAD);
            // A wrong length comes back as a value and not as a throw; it ends the operation like
            // any other verdict.
            rv = VerifySignature(op, signature, signatureLength);
            return false;
        });
        return rv;
    });
}

CK_RV GenerateKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key) {
    return InSession(handle, [&](Session& session) {
        Require(mechanism && key, CKR_ARGUMENTS_BAD);
        Require(mechanism->mechanism == CKM_SM4_KEY_GEN, CKR_MECHANISM_INVALID);
        auto pattern = TemplateOf(attributes, count);
        // Counted in bytes and optional, since SM4 has just one key length.
        if (auto length = UlongIn(pattern, CKA_VALUE_LEN)) Require(*length == kSm4Block, CKR_ATTRIBUTE_VALUE_INVALID);
        Slot& slot = SlotOfSession(session);
        Bytes value(kSm4Block);
        // The value comes from the key's random source, but then lives in this process as a
        // session object.
        CheckSar(slot, slot.token->Random(value.data(), value.size()));
        *key = CreateSecretKey(session, pattern, value);
        OPENSSL_cleanse(value.data(), value.size());
        return CKR_OK;
    });
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    return InSession(handle, [&](Session& session) {
        Require(mechanism && publicKey && privateKey, CKR_ARGUMENTS_BAD);
        bool rsa = mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
        Require(rsa || mechanism->mechanism == CKM_SM2_KEY_PAIR_GEN, CKR_MECHANISM_INVALID);
        Require(session.flags & CKF_RW_SESSION, CKR_SESSION_READ_ONLY);
        Slot& slot = SlotOfSession(session);
        // It has to be the user; an SO login is refused too.
        Require(slot.loggedIn == CKU_USER, CKR_USER_NOT_LOGGED_IN);
        auto publicPattern = TemplateOf(publicTemplate, publicCount);
        auto privatePattern = TemplateOf(privateTemplate, privateCount);
        // CKA_DECRYPT true is accepted (clients ask for it by habit) and reported
        // false afterwards: the key has no RSA decryption.
        auto both = publicPattern;
        // The checks run over both templates joined, so an attribute counts in whichever it was
        // given. If it is in both, the public one is found first.
        both.insert(both.end(), privatePattern.begin(), privatePattern.end());
        if (rsa) CheckRsaTemplate(both); else CheckSm2Template(both);
        bool signPair = true;
        // The private template's CKA_ID wins; the public one is consulted only when the private
        // has none.
        unsigned target = TargetSlot(slot, Find(privatePattern, CKA_ID) ? privatePattern : publicPattern, &signPair);
        Bytes created;
        // A signing pair needs an empty container, an encryption pair one that already has its SM2
        // signing pair.
        if (signPair) {
            Require(!SlotOccupied(slot, target), CKR_ATTRIBUTE_VALUE_INVALID);   // never replace a key
            CheckSar(slot, rsa ? slot.token->GenerateRsa(target, &created) : slot.token->GenerateSm2(target, &created));
        } else {
            Require(!rsa, CKR_ATTRIBUTE_VALUE_INVALID);   // only SM2 containers have an encryption pair
            ReadObjects(slot);
            bool hasSm2 = false, hasEncryption = false;
            for (const Object& o : slot.objects)
                if (o.source.slot == target && o.objectClass == CKO_PRIVATE_KEY) {
                    hasSm2 |= o.source.signPair && o.source.kind == KeyKind::Sm2;
                    hasEncryption |= !o.source.signPair;
                }
            // Refuses a container without an SM2 signing key and one whose encryption pair exists
            // already, so that pair is not replaced either.
            Require(hasSm2 && !hasEncryption, CKR_ATTRIBUTE_VALUE_INVALID);
            CheckSar(slot, slot.token->GenerateSm2Encryption(target, &created));
        }
        FindPairHandles(slot, target, signPair, publicKey, privateKey);
        return CKR_OK;
    });
}

CK_RV SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
    return InSession(handle, [](Session&) { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    return InSession(handle, [&](Session& session) {
        Require(out || length == 0, CKR_ARGUMENTS_BAD);
        Slot& slot = SlotOfSession(session);
        CheckSar(slot, slot.token->Random(out, length));
        return CKR_OK;
    });
}

// Compares the attached keys with the slots: the first key that came or went is the event.
bool PollSlotEvent(CK_SLOT_ID* event) {
    std::vector<std::string> names;
    // A failed listing counts as no event; taken as an empty list it would mark all keys as
    // removed.
    if (ListKeys(&names) != SAR_OK) return false;
    // Departures are looked for first. MarkRemoved sets the flag tested here, so the same
    // departure is not reported again.
    for (auto& [id, slot] : gSlots)
        if (!slot->removed && std::find(names.begin(), names.end(), slot->deviceName) == names.end()) {
            MarkRemoved(*slot);
            *event = id;
            return true;
        }
    for (const std::string& name : names)
        if (!FindSlotByName(name)) {
            // The new key needs a slot before its ID can be reported. Afterwards its name is
            // known, so the next poll does not take it for new again.
            RefreshSlots();
            // Null is possible, because RefreshSlots lists the keys once more and this one may be
            // gone by then.
            Slot* slot = FindSlotByName(name);
            if (slot) {
                *event = slot->id;
                return true;
            }
        }
    return false;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    for (;;) {
        // The lock is taken for each poll and not for the whole wait, or all other calls would
        // hang until a key comes or goes.
        CK_RV rv = Guard([&] {
            RequireInitialized();
            Require(slot != nullptr && reserved == nullptr, CKR_ARGUMENTS_BAD);
            return PollSlotEvent(slot) ? CKR_OK : CKR_NO_EVENT;
        });
        // CKR_NO_EVENT reaches the caller only with CKF_DONT_BLOCK. Any other code ends the wait,
        // so a C_Finalize in another thread shows at the next poll as
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK)) return rv;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the lock is free meanwhile
    }
}

// Fills the places in the function list that have no implementation. The explicit types at its
// uses give each instance the exact signature that place requires.
template <typename... Args>
CK_RV Unsupported(Args...) {
    return Guard([] {
        RequireInitialized();
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV NotParallel(CK_SESSION_HANDLE handle) {
    return InSession(handle, [](Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

// Declared ahead, because the table holds this function's address and the function returns the
// table's.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Entries are matched by position, so the order of CK_FUNCTION_LIST is binding. EncryptInit and
// DecryptInit, for example, have the same type: swapping them would compile and fail only at run
// time.
CK_FUNCTION_LIST gFunctionList = {
    {2, 40},
    Initialize,
    Finalize,
    GetInfo,
    GetFunctionList,
    GetSlotList,
    GetSlotInfo,
    GetTokenInfo,
    GetMechanismList,
    GetMechanismInfo,
    InitToken,
    InitPIN,
    SetPIN,
    OpenSession,
    CloseSessionEntry,
    CloseAllSessions,
    GetSessionInfo,
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,                                    // GetOperationState
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>,     // SetOperationState
    Login,
    Logout,
    CreateObject,
    CopyObject,
    DestroyObject,
    GetObjectSize,
    GetAttributeValue,
    SetAttributeValue,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    EncryptInit,
    Encrypt,
    EncryptUpdate,
    EncryptFinal,
    DecryptInit,
    Decrypt,
    DecryptUpdate,
    DecryptFinal,
    DigestInit,
    Digest,
    DigestUpdate,
    DigestKey,
    DigestFinal,
    SignInit,
    Sign,
    SignUpdate,
    SignFinal,
    Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,                            // SignRecoverInit
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // SignRecover
    VerifyInit,
    Verify,
    VerifyUpdate,
    VerifyFinal,
    Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,                            // VerifyRecoverInit
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // VerifyRecover
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // DigestEncryptUpdate
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // DecryptDigestUpdate
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // SignEncryptUpdate
    Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,              // DecryptVerifyUpdate
    GenerateKey,
    GenerateKeyPair,
    Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR>,                                                                      // WrapKey
    Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                CK_ULONG, CK_OBJECT_HANDLE_PTR>,                                                    // UnwrapKey
    Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                CK_OBJECT_HANDLE_PTR>,                                                              // DeriveKey
    SeedRandom,
    GenerateRandom,
    NotParallel,   // GetFunctionStatus
    NotParallel,   // CancelFunction
    WaitForSlotEvent,
};

// Works without Guard, as it changes no shared state. It must answer before C_Initialize, because
// applications obtain C_Initialize through this very table.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &gFunctionList;
    return CKR_OK;
}

}  // namespace
}  // namespace tolvex

// The exported way in: applications look up this unmangled name and reach the other functions
// through the table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return tolvex::GetFunctionList(list);
}
