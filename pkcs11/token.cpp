/*
 * Runs the token's operations through the SKF library and converts between its blobs and plain
 * byte strings. Token::Open connects a device and picks an application, and the later calls work
 * on the handles it leaves in the Token. Key operations open the slot's container, do their work
 * and close it again before returning. An RSA public key comes from the application's key file or,
 * failing that, from the certificate, because an RSA pair does not export it. GenerateRsa,
 * GenerateSm2 and DeleteContainer also write that file, so the user PIN must be verified before
 * them.
 */
#include "token.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "rsa_public_file.h"

namespace tolvex {
namespace {

constexpr ULONG kNotFound = TOLVEX_SAR_KEY_STATUS_110;   // the key's "no such object"
constexpr size_t kRsaModulusSize = 256;
constexpr size_t kCoordinateSize = 32;
constexpr size_t kMaxCertificate = 2048;
constexpr size_t kRandomChunk = 128;

// Blank text gives an empty string, and "  a b \r\n" gives "a b". Removing '\r' lets a
// configuration file with Windows line ends work.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first usable variable wins. TOLVEX_PKCS11_CONFIG counts even when set to an empty string,
// which leaves no file to read; the other two are skipped when empty.
std::string ConfigPath() {
    if (const char* path = std::getenv("TOLVEX_PKCS11_CONFIG")) return path;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/tolvex/pkcs11.conf";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/tolvex/pkcs11.conf";
    return "";
}

// "NAME\0NAME\0\0" into names.
std::vector<std::string> SplitNames(const std::vector<char>& list) {
    std::vector<std::string> names;
    // For "A\0BC\0\0" the position goes 0, 2, 5 and stops at the second zero. An empty name ends
    // the list, so no returned name is empty, which ReadContainers relies on when it takes the
    // last character.
    for (size_t at = 0; at < list.size() && list[at] != '\0';) {
        std::string name(&list[at]);
        at += name.size() + 1;
        names.push_back(std::move(name));
    }
    return names;
}

// The size protocol of a name list, run twice.
template <typename Call>
ULONG ReadNames(Call call, std::vector<std::string>* names) {
    ULONG size = 0;
    ULONG result = call(nullptr, &size);
    if (result != SAR_OK) return result;
    // The extra zero byte guarantees a terminator for SplitNames whatever the call writes within
    // its size. It also keeps the buffer pointer non-null when the size is 0, so the second call
    // is not another size query.
    std::vector<char> list(size + 1, '\0');
    result = call(list.data(), &size);
    if (result != SAR_OK) return result;
    *names = SplitNames(list);
    return SAR_OK;
}

SkfFileCalls LinkedSkfFileCalls() { return {&SKF_CreateFile, &SKF_ReadFile, &SKF_WriteFile}; }

// ReadContainers turns the last character back into the slot, so this naming works for the
// one-digit slots 0 to 9.
std::string ContainerName(unsigned slot) { return "Container" + std::to_string(slot); }

// The blob holds each coordinate right-aligned in a 64-byte field, so the value is in bytes
// 32..63. The result is x || y, 64 bytes, without the leading 04.
Bytes PointOf(const ECCPUBLICKEYBLOB& blob) {
    Bytes point(2 * kCoordinateSize);
    std::memcpy(point.data(), blob.XCoordinate + 32, kCoordinateSize);
    std::memcpy(point.data() + kCoordinateSize, blob.YCoordinate + 32, kCoordinateSize);
    return point;
}

// The reverse of PointOf. The point must hold 64 bytes, as its length is not checked here; the
// upper halves of both fields stay zero.
ECCPUBLICKEYBLOB BlobOf(const Bytes& point) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, point.data(), kCoordinateSize);
    std::memcpy(blob.YCoordinate + 32, point.data() + kCoordinateSize, kCoordinateSize);
    return blob;
}

// A certificate as the key stored it (DER or one PEM block) in DER.
Bytes CertificateDer(const Bytes& stored) {
    // 0x30 is the ASN.1 SEQUENCE tag that starts a DER certificate, so such data is returned as it
    // is, without parsing. Anything else is tried as PEM, and input that cannot be read gives an
    // empty result.
    if (!stored.empty() && stored[0] == 0x30) return stored;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(stored.data(), static_cast<int>(stored.size())),
                                                  &BIO_free);
    if (!bio) return {};
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            &X509_free);
    if (!certificate) return {};
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets a separate variable.
    int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate.get(), &out);
    return der;
}

}  // namespace

// The signer ID customarily used with SM2 when the parties agreed on no other: 16 characters, with
// no terminating zero.
const Bytes kSm2DefaultId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// OPENSSL_cleanse is not optimised away as a plain memset could be. It must run before clear(),
// which only resets the length and leaves the characters in memory.
void Wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

// The environment comes before the file, and in the file the first "application" line wins. An
// empty result means no choice was made, and Open then takes the first application on the key.
std::string ConfiguredApplication() {
    if (const char* name = std::getenv("TOLVEX_PKCS11_APPLICATION"); name && *name) return name;
    std::string path = ConfigPath();
    if (path.empty()) return "";
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        // The line is split at its first '=', so the value may itself contain one: "application =
        // A=B" gives "A=B".
        if (equals != std::string::npos && Trim(line.substr(0, equals)) == "application")
            return Trim(line.substr(equals + 1));
    }
    return "";
}

ULONG ListKeys(std::vector<std::string>* names) {
    return ReadNames([](LPSTR list, ULONG* size) { return SKF_EnumDev(TRUE, list, size); }, names);
}

// The application was opened through the device, so it is closed first. The checks cover a Token
// that Open gave up on halfway.
Token::~Token() {
    if (application_) SKF_CloseApplication(application_);
    if (device_) SKF_DisConnectDev(device_);
}

// SAR_OK with *token still null means the key answered but has no application, or not the one
// asked for, so callers must test both. On every early return the unique_ptr destroys the
// half-built Token, which closes what was already opened.
ULONG Token::Open(const std::string& deviceName, const std::string& application, Token** token) {
    *token = nullptr;
    std::unique_ptr<Token> opened(new Token);
    opened->deviceName_ = deviceName;
    std::string name = deviceName;
    ULONG result = SKF_ConnectDev(name.data(), &opened->device_);
    if (result != SAR_OK) return result;
    std::vector<std::string> applications;
    result = ReadNames([&](LPSTR list, ULONG* size) { return SKF_EnumApplication(opened->device_, list, size); },
                       &applications);
    if (result != SAR_OK) return result;
    if (!application.empty()) {
        if (std::find(applications.begin(), applications.end(), application) == applications.end()) return SAR_OK;
        opened->applicationName_ = application;
    } else {
        if (applications.empty()) return SAR_OK;
        opened->applicationName_ = applications.front();
    }
    result = SKF_OpenApplication(opened->device_, opened->applicationName_.data(), &opened->application_);
    if (result != SAR_OK) return result;
    result = SKF_GetDevInfo(opened->device_, &opened->info_);
    if (result != SAR_OK) return result;
    // The serial number is a fixed-size field that may be filled to its end without a terminator,
    // so the length is bounded by the field.
    opened->serial_.assign(opened->info_.SerialNumber,
                           strnlen(opened->info_.SerialNumber, sizeof opened->info_.SerialNumber));
    *token = opened.release();
    return SAR_OK;
}

ULONG Token::PinInfo(ULONG pinType, ULONG* maxRetries, ULONG* remaining, BOOL* isDefault) {
    return SKF_GetPINInfo(application_, pinType, maxRetries, remaining, isDefault);
}

// The library takes a writable string, so it gets a copy, which is wiped whether or not the PIN
// was right. The caller's own string is left for the caller to wipe.
ULONG Token::VerifyPin(ULONG pinType, const std::string& pin, ULONG* remaining) {
    std::string copy = pin;
    ULONG result = SKF_VerifyPIN(application_, pinType, copy.data(), remaining);
    Wipe(copy);
    return result;
}

// Both copies are wiped on success and failure alike. The retry count is dropped here; PinInfo
// reports it.
ULONG Token::ChangePin(ULONG pinType, const std::string& oldPin, const std::string& newPin) {
    std::string oldCopy = oldPin, newCopy = newPin;
    ULONG retries = 0;
    ULONG result = SKF_ChangePIN(application_, pinType, oldCopy.data(), newCopy.data(), &retries);
    Wipe(oldCopy);
    Wipe(newCopy);
    return result;
}

ULONG Token::UnblockUserPin(const std::string& adminPin, const std::string& newUserPin) {
    std::string adminCopy = adminPin, userCopy = newUserPin;
    ULONG retries = 0;
    ULONG result = SKF_UnblockPIN(application_, adminCopy.data(), userCopy.data(), &retries);
    Wipe(adminCopy);
    Wipe(userCopy);
    return result;
}

ULONG Token::Logout() { return SKF_ClearSecureState(application_); }

// After SAR_OK the caller owns the handle and must close it on every path.
ULONG Token::OpenContainer(unsigned slot, HCONTAINER* container) {
    std::string name = ContainerName(slot);
    return SKF_OpenContainer(application_, name.data(), container);
}

// The list is cleared first and filled as containers are read, so after an error it may hold only
// some of them and should be used only with SAR_OK.
ULONG Token::ReadContainers(std::vector<Container>* containers) {
    containers->clear();
    std::vector<std::string> names;
    ULONG result = ReadNames(
        [&](LPSTR list, ULONG* size) { return SKF_EnumContainer(application_, list, size); }, &names);
    if (result != SAR_OK) return result;
    for (const std::string& name : names) {
        // "Container2" gives 2. A last character below '0' wraps round to a huge unsigned number,
        // so the next check skips it just like one that is too high.
        unsigned slot = static_cast<unsigned>(name.back() - '0');
        if (slot >= kContainerSlots) continue;
        HCONTAINER handle = nullptr;
        result = OpenContainer(slot, &handle);
        if (result == SAR_KEYNOTFOUNTERR) continue;   // deleted in between
        if (result != SAR_OK) return result;
        Container container;
        container.slot = slot;
        result = ReadPair(handle, slot, true, &container.sign);
        // Only an SM2 container is asked for a second pair. For an RSA container the encryption
        // pair keeps its initial state.
        if (result == SAR_OK && container.sign.kind == KeyKind::Sm2) result = ReadPair(handle, slot, false, &container.encrypt);
        // Closing comes before the result is checked, so a failed read does not leak the handle.
        SKF_CloseContainer(handle);
        if (result != SAR_OK) return result;
        containers->push_back(std::move(container));
    }
    return SAR_OK;
}

// The public key of a pair: an SM2 pair hands it out; an RSA pair does not, and
// then the key's "not found" says the slot holds RSA.
ULONG Token::ReadPair(HCONTAINER container, unsigned slot, bool signPair, KeyPair* pair) {
    ECCPUBLICKEYBLOB blob{};
    ULONG length = sizeof blob;
    ULONG result = SKF_ExportPublicKey(container, signPair ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &length);
    if (result == SAR_OK) {
        pair->present = true;
        pair->kind = KeyKind::Sm2;
        pair->publicKey = PointOf(blob);
    } else if (result != kNotFound) {
        // Only "not found" may be taken as a sign of RSA. Treating other errors the same way would
        // show an SM2 pair as RSA when the key merely failed to answer.
        return result;
    } else if (signPair) {
        pair->present = true;
        pair->kind = KeyKind::Rsa;
    } else {
        return SAR_OK;   // an SM2 container without its encryption pair
    }
    std::vector<BYTE> stored(kMaxCertificate);
    // The size goes in as the room available and comes back as the certificate's length, to which
    // the buffer is then cut.
    ULONG size = static_cast<ULONG>(stored.size());
    result = SKF_ExportCertificate(container, signPair ? TRUE : FALSE, stored.data(), &size);
    if (result == SAR_OK) {
        stored.resize(size);
        pair->certificate = CertificateDer(stored);
    } else if (result == SAR_DEVICE_REMOVED) {
        // Passed on, because a removed key would otherwise look like a pair that simply has no
        // certificate.
        return result;   // anything else: no certificate to show
    }
    // This must follow the certificate step, since ReadRsaPublicKey falls back on
    // pair->certificate.
    if (pair->kind == KeyKind::Rsa) return ReadRsaPublicKey(slot, pair);
    return SAR_OK;
}

// When neither the file nor the certificate yields a key, the result is still SAR_OK and publicKey
// stays empty, meaning unknown.
ULONG Token::ReadRsaPublicKey(unsigned slot, KeyPair* pair) {
    RSAPUBLICKEYBLOB blob{};
    bool found = false;
    ULONG result = LoadRsaPublicKey(LinkedSkfFileCalls(), application_, slot, &blob, &found);
    if (result != SAR_OK) return result;
    if (found) {
        // The layout is n || e, 256 + 4 = 260 bytes, the same as CertificatePublicKey produces, so
        // users of the pair need not know the source.
        pair->publicKey.assign(blob.Modulus, blob.Modulus + kRsaModulusSize);
        pair->publicKey.insert(pair->publicKey.end(), blob.PublicExponent, blob.PublicExponent + 4);
    } else if (!pair->certificate.empty()) {
        KeyKind kind;
        Bytes key;
        // The kind check keeps the 64-byte point of an SM2 certificate from being stored as the
        // key of an RSA pair.
        if (CertificatePublicKey(pair->certificate, &kind, &key) && kind == KeyKind::Rsa) pair->publicKey = key;
    }
    return SAR_OK;
}

ULONG Token::SignRsa(unsigned slot, const uint8_t* data, size_t length, Bytes* signature) {
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    Bytes input(data, data + length);
    // The buffer has room for a 2048-bit signature, and its size is passed in as the capacity.
    signature->assign(kRsaModulusSize, 0);
    ULONG size = kRsaModulusSize;
    result = SKF_RSASignData(container, input.data(), static_cast<ULONG>(input.size()), signature->data(), &size);
    SKF_CloseContainer(container);
    // Cleared so that the zero-filled buffer cannot be mistaken for a signature.
    if (result != SAR_OK) signature->clear();
    return result;
}

// The digest must be 32 bytes long. The signature comes out as r || s, 64 bytes, taken from the
// low halves of the blob's 64-byte fields; on failure *signature is left untouched.
ULONG Token::SignSm2Digest(unsigned slot, const uint8_t* digest, Bytes* signature) {
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    BYTE input[32];
    std::memcpy(input, digest, sizeof input);
    ECCSIGNATUREBLOB blob{};
    result = SKF_ECCSignData(container, input, sizeof input, &blob);
    SKF_CloseContainer(container);
    if (result != SAR_OK) return result;
    signature->assign(blob.r + 32, blob.r + 64);
    signature->insert(signature->end(), blob.s + 32, blob.s + 64);
    return SAR_OK;
}

// Without a signer point this starts a plain SM3 hash. With one, the signer's key and ID are
// hashed in ahead of the message, as SM2 signatures require, so the point must be the one
// belonging to the signing key.
ULONG Token::BeginSm3(const Bytes* signerPoint, const Bytes& id, HANDLE* hash) {
    if (!signerPoint) return SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, hash);
    ECCPUBLICKEYBLOB blob = BlobOf(*signerPoint);
    Bytes idCopy = id;
    return SKF_DigestInit(device_, SGD_SM3, &blob, idCopy.data(), static_cast<ULONG>(idCopy.size()), hash);
}

// Ciphertexts cross as C1 (04 || x || y), C3, C2.
ULONG Token::DecryptSm2(unsigned slot, const uint8_t* c1c3c2, size_t length, Bytes* plain) {
    constexpr size_t kOverhead = 1 + 64 + 32;
    // kOverhead is 1 + 64 + 32 = 97, so lengths 98 to 225 pass, that is 1 to 128 bytes of
    // encrypted data. The length is tested first, so the first byte is read only when there is
    // one.
    if (length <= kOverhead || length > kOverhead + 128 || c1c3c2[0] != 0x04) return SAR_INDATALENERR;
    size_t n = length - kOverhead;
    // The ciphertext runs on behind the fixed part of the struct, so n more bytes are allocated.
    // Zero filling also sets the unused upper halves of the coordinates.
    std::vector<BYTE> record(sizeof(ECCCIPHERBLOB) + n, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(record.data());
    std::memcpy(cipher->XCoordinate + 32, c1c3c2 + 1, 32);
    std::memcpy(cipher->YCoordinate + 32, c1c3c2 + 33, 32);
    std::memcpy(cipher->HASH, c1c3c2 + 65, 32);
    // An input of 113 bytes gives n = 16, and the 16 bytes of C2 start at offset 97.
    cipher->CipherLen = static_cast<ULONG>(n);
    std::memcpy(cipher->Cipher, c1c3c2 + kOverhead, n);
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    // SM2 plaintext is as long as C2, so n bytes are enough.
    plain->assign(n, 0);
    ULONG size = static_cast<ULONG>(n);
    result = SKF_ECCDecrypt(container, cipher, plain->data(), &size);
    SKF_CloseContainer(container);
    if (result != SAR_OK) {
        // A failed call may already have written part of the plaintext, so the buffer is wiped
        // before it is emptied.
        OPENSSL_cleanse(plain->data(), plain->size());
        plain->clear();
    }
    return result;
}

// Needs no container, because the public key is passed in as a 64-byte point. The limit of 128
// bytes matches what DecryptSm2 accepts.
ULONG Token::EncryptSm2(const Bytes& point, const uint8_t* plain, size_t length, Bytes* c1c3c2) {
    if (length == 0 || length > 128) return SAR_INDATALENERR;
    ECCPUBLICKEYBLOB blob = BlobOf(point);
    std::vector<BYTE> record(sizeof(ECCCIPHERBLOB) + length, 0);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(record.data());
    Bytes input(plain, plain + length);
    ULONG result = SKF_ExtECCEncrypt(device_, &blob, input.data(), static_cast<ULONG>(length), cipher);
    // Wiped before the result is checked, so the copy of the plaintext does not survive a failure
    // either.
    OPENSSL_cleanse(input.data(), input.size());
    if (result != SAR_OK) return result;
    c1c3c2->assign(1, 0x04);
    c1c3c2->insert(c1c3c2->end(), cipher->XCoordinate + 32, cipher->XCoordinate + 64);
    c1c3c2->insert(c1c3c2->end(), cipher->YCoordinate + 32, cipher->YCoordinate + 64);
    c1c3c2->insert(c1c3c2->end(), cipher->HASH, cipher->HASH + 32);
    // The length comes from the library's CipherLen; with 16 bytes of ciphertext the whole output
    // is 97 + 16 = 113 bytes, in the order DecryptSm2 reads.
    c1c3c2->insert(c1c3c2->end(), cipher->Cipher, cipher->Cipher + cipher->CipherLen);
    return SAR_OK;
}

// SAR_OK with an empty slot means that all slots are taken, which callers must tell apart from an
// error. The lowest free one is chosen: with Container0 and Container2 present, it is 1.
ULONG Token::FreeSlot(std::optional<unsigned>* slot) {
    slot->reset();
    std::vector<std::string> names;
    ULONG result = ReadNames(
        [&](LPSTR list, ULONG* size) { return SKF_EnumContainer(application_, list, size); }, &names);
    if (result != SAR_OK) return result;
    for (unsigned candidate = 0; candidate < kContainerSlots; ++candidate)
        if (std::find(names.begin(), names.end(), ContainerName(candidate)) == names.end()) {
            *slot = candidate;
            break;
        }
    return SAR_OK;
}

// A new pair goes only into a free slot: a key the user has is never replaced.
ULONG Token::GenerateRsa(unsigned slot, Bytes* publicKey) {
    std::string name = ContainerName(slot);
    HCONTAINER container = nullptr;
    ULONG result = SKF_CreateContainer(application_, name.data(), &container);
    if (result != SAR_OK) return result;
    RSAPUBLICKEYBLOB blob{};
    result = SKF_GenRSAKeyPair(container, 2048, &blob);
    if (result == SAR_OK) {
        // Without its stored public key the pair would be of little use: undo it.
        result = StoreRsaPublicKey(LinkedSkfFileCalls(), application_, slot, blob);
        if (result != SAR_OK) {
            // Deleting also ends the handle, so it is set to null and not closed below; if the
            // deletion fails, the handle is still open and gets closed. Either way result keeps
            // the error from storing the key, and the caller sees why generation failed.
            if (SKF_DeleteContainer(container) == SAR_OK) container = nullptr;
        }
    }
    if (container) SKF_CloseContainer(container);
    if (result != SAR_OK) return result;
    publicKey->assign(blob.Modulus, blob.Modulus + kRsaModulusSize);
    publicKey->insert(publicKey->end(), blob.PublicExponent, blob.PublicExponent + 4);
    return SAR_OK;
}

ULONG Token::GenerateSm2(unsigned slot, Bytes* point) {
    std::string name = ContainerName(slot);
    HCONTAINER container = nullptr;
    ULONG result = SKF_CreateContainer(application_, name.data(), &container);
    if (result != SAR_OK) return result;
    ECCPUBLICKEYBLOB blob{};
    // This makes the signing pair only; GenerateSm2Encryption adds the encryption pair to the same
    // container.
    result = SKF_GenECCKeyPair(container, SGD_SM2_1, &blob);
    SKF_CloseContainer(container);
    if (result != SAR_OK) return result;
    *point = PointOf(blob);
    // A record of an earlier RSA pair in this slot no longer applies.
    return ForgetRsaPublicKey(LinkedSkfFileCalls(), application_, slot);
}

// The container must already exist, so GenerateSm2 has to run first for this slot. *point is
// written only on success.
ULONG Token::GenerateSm2Encryption(unsigned slot, Bytes* point) {
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    ECCPUBLICKEYBLOB blob{};
    result = TolvexSKF_GenerateSm2EncryptionKeyPair(container, &blob);
    SKF_CloseContainer(container);
    if (result == SAR_OK) *point = PointOf(blob);
    return result;
}

// signPair chooses which pair of the container the certificate goes with. DER stored here comes
// back unchanged from ReadPair, since CertificateDer passes it through.
ULONG Token::ImportCertificate(unsigned slot, bool signPair, const Bytes& der) {
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    Bytes copy = der;
    result = SKF_ImportCertificate(container, signPair ? TRUE : FALSE, copy.data(), static_cast<ULONG>(copy.size()));
    SKF_CloseContainer(container);
    return result;
}

ULONG Token::DeleteContainer(unsigned slot) {
    HCONTAINER container = nullptr;
    ULONG result = OpenContainer(slot, &container);
    if (result != SAR_OK) return result;
    // After a successful deletion the handle is gone, so it is closed only in the failure branch.
    result = SKF_DeleteContainer(container);
    if (result != SAR_OK) {
        SKF_CloseContainer(container);
        return result;
    }
    // The record is cleared last: if the deletion fails, the pair is still there and keeps its
    // public key on file.
    return ForgetRsaPublicKey(LinkedSkfFileCalls(), application_, slot);
}

// Requests are split into chunks of at most 128 bytes: 300 bytes take calls for 128, 128 and 44. A
// length of 0 makes no call. After an error part of the buffer may be filled, so use it only with
// SAR_OK.
ULONG Token::Random(uint8_t* out, size_t length) {
    for (size_t done = 0; done < length;) {
        ULONG chunk = static_cast<ULONG>(std::min(length - done, kRandomChunk));
        ULONG result = SKF_GenRandom(device_, out + done, chunk);
        if (result != SAR_OK) return result;
        done += chunk;
    }
    return SAR_OK;
}

// Returns false for a certificate that cannot be parsed or whose key is neither 2048-bit RSA nor
// SM2. *kind and *publicKey are written only on success.
bool CertificatePublicKey(const Bytes& der, KeyKind* kind, Bytes* publicKey) {
    const unsigned char* in = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())),
                                                            &X509_free);
    if (!certificate) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(certificate.get()), &EVP_PKEY_free);
    if (!key) return false;
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        Bytes out(260);
        // The chain stops at the first failure. The modulus must fill exactly 256 bytes, and the
        // exponent is padded on the left to 4, so 65537 becomes 00 01 00 01.
        bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) &&
                  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) && BN_num_bytes(n) == 256 &&
                  BN_num_bytes(e) <= 4 && BN_bn2binpad(n, out.data(), 256) > 0 &&
                  BN_bn2binpad(e, out.data() + 256, 4) > 0;
        // BN_free accepts null, so this also works when the chain stopped before n or e was
        // fetched.
        BN_free(n);
        BN_free(e);
        if (!ok) return false;
        *kind = KeyKind::Rsa;
        *publicKey = out;
        return true;
    }
    // SM2 and other EC keys: the certificate says which curve; only SM2's point fits.
    unsigned char point[65];
    // Only the uncompressed form fits, 04 || x || y in 65 bytes; a compressed point of 33 bytes is
    // refused.
    size_t length = 0;
    char group[32] = {};
    if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) ||
        std::string(group) != "SM2" ||
        !EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) ||
        length != 65 || point[0] != 0x04)
        return false;
    *kind = KeyKind::Sm2;
    // The leading 04 is dropped, which gives the same x || y form as PointOf.
    publicKey->assign(point + 1, point + 65);
    return true;
}

// Takes the 64 bytes r || s that SignSm2Digest returns. DER integers lose leading zeros and gain a
// 00 when the top bit is set, so the length varies, up to 72 bytes. A failure gives an empty
// result.
Bytes Sm2SignatureToDer(const uint8_t* rs) {
    ECDSA_SIG* signature = ECDSA_SIG_new();
    if (!signature) return {};
    BIGNUM* r = BN_bin2bn(rs, 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 32, 32, nullptr);
    Bytes der;
    if (r && s && ECDSA_SIG_set0(signature, r, s)) {
        // ECDSA_SIG_set0 has taken ownership of both numbers. Without this line they would be
        // freed twice, here and with the signature.
        r = s = nullptr;
        int length = i2d_ECDSA_SIG(signature, nullptr);
        if (length > 0) {
            der.resize(static_cast<size_t>(length));
            unsigned char* out = der.data();
            i2d_ECDSA_SIG(signature, &out);
        }
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    return der;
}

}  // namespace tolvex
