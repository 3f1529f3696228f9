// What the tests of application-level functions share: a connected virtual
// key, applications put straight into its slots, device authentication as a
// GM/T 0016 client does it (checked with OpenSSL's SM4), and frame checks.
#ifndef TOLVEX_TESTS_ACCESS_SUPPORT_H
#define TOLVEX_TESTS_ACCESS_SUPPORT_H

#include <openssl/evp.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "bytes.h"

namespace testsupport {

using testbytes::Bytes;
using testbytes::Concat;
using testbytes::FromHex;

constexpr uint8_t kOpRandom = 182;
constexpr uint8_t kOpSelectApplication = 216;

// The virtual key's statuses as the library passes them on (vkey/README.md).
constexpr ULONG kKeyNotFound = 0x0A00D110;          // -110
constexpr ULONG kKeyAlreadyExists = 0x0A00D111;     // -111
constexpr ULONG kKeyNoRoom = 0x0A00D112;            // -112
constexpr ULONG kKeyNotAuthenticated = 0x0A00D113;  // -113
constexpr ULONG kKeyOutOfRange = 0x0A00D114;        // -114

// A stand-in for a handle of another kind: only its tag is ever read.
struct FakeHandle {
    uint32_t tag;
    uint8_t rest[64];
};
constexpr uint32_t kDeviceTag = 0x53444644;
constexpr uint32_t kApplicationTag = 0x53414644;

// The first n bytes of every frame sent so far.
inline std::vector<Bytes> FramePrefixes(size_t n) {
    std::vector<Bytes> prefixes;
    for (const Bytes& frame : SentFrames()) prefixes.push_back(Prefix(frame, n));
    return prefixes;
}

// A frame is exactly `expected` when the report holds nothing after it.
inline void ExpectFrame(const Bytes& frame, const Bytes& expected) {
    EXPECT_EQ(Prefix(frame, expected.size()), expected);
    for (size_t i = expected.size(); i < frame.size(); ++i) {
        if (frame[i] != 0) {
            ADD_FAILURE() << "frame longer than " << expected.size() << " bytes: byte " << i << " is "
                          << int(frame[i]);
            return;
        }
    }
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One SM4-ECB block by OpenSSL, the reference for what a host sends to authenticate.
inline Bytes Sm4EcbBlock(const Bytes& key, const Bytes& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    Bytes out(32);
    int produced = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &produced, block.data(), static_cast<int>(block.size())), 1);
    out.resize(static_cast<size_t>(produced));
    return out;
}

// The factory device-authentication key of a fresh virtual key.
inline const Bytes kFactoryAuthKey = Text("1234567812345678");

class ApplicationTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
    }
    void TearDown() override { SKF_DisConnectDev(device_); }

    vkey::KeyState& Key() { return vbus::KeyOf(id_).State(); }

    // An application as a provisioned key holds it, put straight into its slot.
    void PutApplication(int slot, const std::string& name, const std::string& adminPin = "admin-pin",
                        const std::string& userPin = "user-pin", uint8_t retries = 6) {
        vkey::Application application;
        application.used = true;
        application.name = name;
        application.adminPin.Set(adminPin);
        application.adminPin.maxRetries = application.adminPin.remainingRetries = retries;
        application.userPin.Set(userPin);
        application.userPin.maxRetries = application.userPin.remainingRetries = retries;
        Key().applications[slot] = application;
    }

    // 8 random bytes from the key: the challenge device authentication answers.
    Bytes DrawChallenge() {
        BYTE command[2] = {kOpRandom, 8};
        BYTE response[10] = {};
        ULONG length = sizeof response;
        EXPECT_EQ(SKF_Transmit(device_, command, sizeof command, response, &length), SAR_OK);
        return Bytes(response + 2, response + 10);
    }

    // What a GM/T 0016 client sends: SM4-ECB under the key of the challenge, zero-filled to 16.
    Bytes AuthValue(const Bytes& authKey) {
        Bytes challenge = DrawChallenge();
        challenge.resize(16, 0);
        return Sm4EcbBlock(authKey, challenge);
    }

    ULONG Authenticate(const Bytes& authKey = kFactoryAuthKey) {
        Bytes value = AuthValue(authKey);
        return SKF_DevAuth(device_, value.data(), static_cast<ULONG>(value.size()));
    }

    HAPPLICATION Create(const std::string& name, const std::string& adminPin, const std::string& userPin,
                        DWORD retries = 6) {
        HAPPLICATION application = nullptr;
        EXPECT_EQ(SKF_CreateApplication(device_, const_cast<char*>(name.c_str()), const_cast<char*>(adminPin.c_str()),
                                        retries, const_cast<char*>(userPin.c_str()), retries, SECURE_USER_ACCOUNT,
                                        &application),
                  SAR_OK);
        vbus::ClearLog();
        return application;
    }

    HAPPLICATION Open(const std::string& name) {
        HAPPLICATION application = nullptr;
        EXPECT_EQ(SKF_OpenApplication(device_, const_cast<char*>(name.c_str()), &application), SAR_OK) << name;
        vbus::ClearLog();
        return application;
    }

    int id_ = 0;
    DEVHANDLE device_ = nullptr;
};

}  // namespace testsupport

#endif
