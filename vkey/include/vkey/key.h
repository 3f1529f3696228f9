// One virtual key: everything a USB key of this family keeps between commands, and
// the entry point that turns one command report into the next answer report.
#ifndef TOLVEX_VKEY_KEY_H
#define TOLVEX_VKEY_KEY_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vkey/frame.h"
#include "vkey/sm3.h"

namespace vkey {

using json = nlohmann::json;

constexpr int kApplicationSlots = 2;
constexpr int kFileSlots = 8;
constexpr int kKeySlots = 3;
constexpr size_t kMaxNameLength = 31;
constexpr size_t kMaxCertificateSize = 2048;
constexpr size_t kChipIdSize = 16;
constexpr size_t kAuthKeySize = 16;
constexpr size_t kMaxFileSize = 1024;
constexpr uint8_t kMaxPinRetries = 15;
constexpr size_t kPinSaltSize = 16;
constexpr size_t kPinDigestSize = 32;
constexpr size_t kMaxHashSessions = 8;

// The USB identity of the keys of this family (the bus and the testbed plug them).
constexpr uint16_t kKeyVendor = 0x3689;
constexpr uint16_t kKeyProduct = 0x8762;
constexpr uint16_t kKeyProductAlternate = 0x2020;

enum class PinType : uint8_t { Admin = 0, User = 1 };

// A PIN as the key holds it: never the PIN itself, only a salted PBKDF2 digest, so
// that a saved key file does not give away PINs people reuse elsewhere.
struct Pin {
    Bytes salt;
    Bytes digest;
    uint8_t maxRetries = 0;
    uint8_t remainingRetries = 0;
    bool isDefault = true;   // still the PIN the application was created with

    void Set(const uint8_t* pin, size_t length);
    void Set(const std::string& pin) { Set(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()); }
    bool Matches(const uint8_t* pin, size_t length) const;
    bool Matches(const std::string& pin) const {
        return Matches(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
    }
    bool Locked() const { return remainingRetries == 0; }
};

struct FileSlot {
    bool used = false;
    std::string name;
    uint32_t readRights = 0;
    uint32_t writeRights = 0;
    Bytes data;   // the file's size is data.size(), fixed at creation
};

struct Application {
    bool used = false;
    std::string name;
    Pin adminPin;
    Pin userPin;
    uint32_t fileCreateRights = 0;
    std::optional<PinType> verifiedPin;   // login state of this application
    std::array<FileSlot, kFileSlots> files;
};

// An SM2 key pair as raw big-endian values (32 bytes each); empty when absent.
struct Sm2KeyPair {
    Bytes privateKey;
    Bytes x;
    Bytes y;
    bool Present() const { return !privateKey.empty(); }
};

// A 2048-bit RSA key pair as raw big-endian values. An imported pair carries only
// n, e and d; a generated one also its CRT values. Empty when absent.
struct RsaKeyPair {
    Bytes n, e, d, p, q, dp, dq, qinv;
    bool Present() const { return !n.empty(); }
};

struct KeySlot {
    bool occupied = false;
    Sm2KeyPair signKey;
    Sm2KeyPair encryptKey;
    RsaKeyPair rsaKey;
    Bytes signCertificate;      // up to kMaxCertificateSize bytes
    Bytes encryptCertificate;
    Bytes lastOutput;           // output of the last key operation, read back with opcode 179
    Bytes rsaBlockInput;        // the 256-byte block of a private-key operation, sent in halves
    Bytes rsaImportInput;       // the n, d, e string of an RSA import, sent in chunks
};

// The initiator's side of an SM2 key agreement, kept between its two commands.
struct AgreementState {
    bool active = false;
    uint8_t slot = 0;
    Bytes id;
    Sm2KeyPair tempKey;
};

struct Personalization {
    bool personalized = false;
    Bytes block;                          // 16 bytes
    std::array<std::string, 6> texts;
    uint32_t word = 0;
    uint8_t byte = 0;
};

struct Identity {
    uint32_t idWord1 = 0;
    uint32_t idWord2 = 0;
    uint8_t idVersion = 0;
    uint8_t macStatusByte = 0;   // first byte of the answer to opcode 140
    std::array<uint8_t, kChipIdSize> chipId{};
};

// Everything the key keeps. Handlers work on it directly through Key::State().
struct KeyState {
    Identity identity;
    std::string label;
    Personalization personalization;

    Bytes deviceAuthKey;          // 16 bytes
    bool deviceAuthenticated = false;
    Bytes lastRandom;             // first bytes (up to 8) of the last random answer: the device-auth challenge

    std::array<Application, kApplicationSlots> applications;
    int selectedApplication = -1;  // -1: none selected

    std::array<KeySlot, kKeySlots> keySlots;

    std::map<uint8_t, Sm3> hashSessions;
    uint8_t nextHashSession = 1;

    AgreementState agreement;
};

struct KeySettings {
    // Device-authentication key a fresh key leaves the factory with.
    Bytes factoryAuthKey = DefaultFactoryAuthKey();
    static Bytes DefaultFactoryAuthKey();
};

class Key;
using Handler = void (*)(Key&, const Request&, Response&);

class Key {
public:
    // A fresh key: random chip ID, default identity (vkey/README.md), factory auth key.
    explicit Key(const KeySettings& settings = KeySettings());

    // Takes one command report (the bytes after the leading report byte; command[0]
    // is the opcode) and returns the whole answer report for the next GET_REPORT.
    Bytes Execute(const uint8_t* command, size_t length);

    // Power loss: what a real key keeps only in RAM is gone (login state, selected
    // application, hash sessions, agreement, pending operation outputs, challenge).
    void PowerCycle();

    // The whole state: what the key stores plus what it holds in RAM.
    json ToJson() const;
    // What survives a power cycle (applications, PINs and their counters, files, key
    // slots, identity...) and what does not (login state, selection, hash sessions,
    // challenge, pending outputs). The two can be saved apart: the RAM part changes on
    // nearly every command, the stored part seldom.
    json StoredJson() const;
    json VolatileJson() const;
    std::string VolatileJsonText() const;   // VolatileJson() as text, written without building the tree
    // Checks every field; throws std::invalid_argument naming the field and the problem
    // ("applications[0].userPin.remainingRetries: 7 is above 6"). The RAM part is read
    // when present, else the key starts as after a power cycle.
    static Key FromJson(const json& j);
    // Replaces the RAM part with one saved by VolatileJson() (same checks).
    void LoadVolatile(const json& j);

    KeyState& State() { return state_; }
    const KeyState& State() const { return state_; }

    // Test hooks.
    uint32_t IdWord1() const { return state_.identity.idWord1; }
    uint32_t IdWord2() const { return state_.identity.idWord2; }
    void SetIdWords(uint32_t word1, uint32_t word2);
    uint8_t IdVersion() const { return state_.identity.idVersion; }
    void SetIdVersion(uint8_t version) { state_.identity.idVersion = version; }
    uint8_t MacStatusByte() const { return state_.identity.macStatusByte; }
    void SetMacStatusByte(uint8_t status) { state_.identity.macStatusByte = status; }
    const std::array<uint8_t, kChipIdSize>& ChipId() const { return state_.identity.chipId; }
    void SetChipId(const std::array<uint8_t, kChipIdSize>& chipId) { state_.identity.chipId = chipId; }
    const std::string& Label() const { return state_.label; }
    void SetLabel(const std::string& label) { state_.label = label; }
    const Personalization& GetPersonalization() const { return state_.personalization; }
    void SetPersonalization(const Personalization& record) { state_.personalization = record; }

    // Checks shared by the handlers; each throws Failure with the status of the table.
    KeySlot& SlotAt(uint8_t slot);                 // kBadParameter beyond slot 2
    Application& SelectedApplication();           // kNotFound when none is selected
    void RequireDeviceAuthenticated() const;      // kNotAuthenticated
    void RequireUserLogin();                      // kNotLoggedIn unless the user PIN of the
                                                  // selected application is verified

private:
    KeyState state_;
};

// The opcode table: one handler per opcode, nullptr for an unsupported one.
using HandlerTable = std::array<Handler, 256>;
const HandlerTable& Handlers();

// True for the opcodes that change only what the key holds in RAM (login, selection,
// hash sessions, challenge, pending outputs), never what it stores: the state file
// need not be looked at after them.
bool ChangesOnlyRam(uint8_t opcode);

// Random bytes from OpenSSL's generator; throws Failure(kInternalError) if it fails.
Bytes RandomBytes(size_t count);

}  // namespace vkey

#endif
