// The token layer: one application of one key, as the PKCS#11 module (and the
// OpenSSL provider) see it. It chooses the application, logs in and out, reads
// what the containers hold and runs the key operations, through the exported
// SKF functions only. It keeps no PKCS#11 notions: results are SKF codes.
//
// Configuration (the library itself reads none, so it lives here):
//   TOLVEX_PKCS11_APPLICATION=NAME   the application a token shows
//   TOLVEX_PKCS11_CONFIG=FILE        a file with a line "application = NAME"
//                                    (default $XDG_CONFIG_HOME/tolvex/pkcs11.conf,
//                                    else ~/.config/tolvex/pkcs11.conf)
// The variable wins over the file; without either, the key's only application,
// else its first.
#ifndef TOLVEX_PKCS11_TOKEN_H
#define TOLVEX_PKCS11_TOKEN_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "TolvexSKF.h"

namespace tolvex {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kContainerSlots = 3;   // key slots Container0..Container2, shared by the key's applications

// The application named by the configuration; empty: the default choice.
std::string ConfiguredApplication();

// Device names of the attached keys.
ULONG ListKeys(std::vector<std::string>* names);

enum class KeyKind { Rsa, Sm2 };

// One key pair of a container as far as it can be known without the private key.
struct KeyPair {
    bool present = false;
    KeyKind kind = KeyKind::Rsa;
    Bytes publicKey;   // RSA: n (256) then e (4); SM2: x (32) then y (32); empty when unknown
    Bytes certificate; // DER; empty when the container has none for this pair
};

// An occupied key slot: an RSA container has its signature pair only; an SM2
// container a signature pair and, when made, an encryption pair.
struct Container {
    unsigned slot = 0;
    KeyPair sign;
    KeyPair encrypt;
};

// Wipes a string that held a PIN.
void Wipe(std::string& secret);

class Token {
public:
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Connects to the key and opens the configured application. SAR_OK with a
    // null token when the key has no (such) application.
    static ULONG Open(const std::string& deviceName, const std::string& application, Token** token);

    const std::string& deviceName() const { return deviceName_; }
    const std::string& applicationName() const { return applicationName_; }
    const DEVINFO& deviceInfo() const { return info_; }
    const std::string& serialNumber() const { return serial_; }
    DEVHANDLE device() const { return device_; }
    HAPPLICATION application() const { return application_; }

    ULONG PinInfo(ULONG pinType, ULONG* maxRetries, ULONG* remaining, BOOL* isDefault);
    ULONG VerifyPin(ULONG pinType, const std::string& pin, ULONG* remaining);
    ULONG ChangePin(ULONG pinType, const std::string& oldPin, const std::string& newPin);
    ULONG UnblockUserPin(const std::string& adminPin, const std::string& newUserPin);
    ULONG Logout();

    // What the occupied containers hold.
    ULONG ReadContainers(std::vector<Container>* containers);

    ULONG SignRsa(unsigned slot, const uint8_t* data, size_t length, Bytes* signature);
    ULONG SignSm2Digest(unsigned slot, const uint8_t* digest, Bytes* signature);   // r || s
    // SM3(Z || message) on the key with the signer's public key and ID.
    ULONG BeginSm3(const Bytes* signerPoint, const Bytes& id, HANDLE* hash);
    ULONG DecryptSm2(unsigned slot, const uint8_t* c1c3c2, size_t length, Bytes* plain);
    ULONG EncryptSm2(const Bytes& point, const uint8_t* plain, size_t length, Bytes* c1c3c2);

    // A free container slot, or none.
    ULONG FreeSlot(std::optional<unsigned>* slot);
    ULONG GenerateRsa(unsigned slot, Bytes* publicKey);
    ULONG GenerateSm2(unsigned slot, Bytes* point);
    ULONG GenerateSm2Encryption(unsigned slot, Bytes* point);
    ULONG ImportCertificate(unsigned slot, bool signPair, const Bytes& der);
    ULONG DeleteContainer(unsigned slot);
    ULONG Random(uint8_t* out, size_t length);

private:
    Token() = default;
    ULONG OpenContainer(unsigned slot, HCONTAINER* container);
    ULONG ReadPair(HCONTAINER container, unsigned slot, bool signPair, KeyPair* pair);
    ULONG ReadRsaPublicKey(unsigned slot, KeyPair* pair);

    std::string deviceName_;
    std::string applicationName_;
    std::string serial_;
    DEVINFO info_{};
    DEVHANDLE device_ = nullptr;
    HAPPLICATION application_ = nullptr;
};

// SM2 signatures and points in the forms the outside world uses.
Bytes Sm2SignatureToDer(const uint8_t* rs);   // r || s -> ECDSA-Sig-Value DER
extern const Bytes kSm2DefaultId;             // "1234567812345678"
// A certificate's public key in KeyPair form; false unless RSA-2048 or SM2.
bool CertificatePublicKey(const Bytes& der, KeyKind* kind, Bytes* publicKey);

}  // namespace tolvex

#endif
