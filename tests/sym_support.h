// What the tests of random numbers, SM4, digests, MACs and HMACs share: the
// reference results from OpenSSL's own SM3, SM4 and HMAC, and a fixture with a
// connected key and session-key helpers.
#ifndef TOLVEX_TESTS_SYM_SUPPORT_H
#define TOLVEX_TESTS_SYM_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "bytes.h"

namespace symtest {

using testbytes::Bytes;
using testbytes::Concat;
using testbytes::FromHex;
using testbytes::Pattern;

inline std::string ToHex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}
inline std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }

inline Bytes RandomBytes(size_t size) {
    Bytes bytes(size);
    if (size) {
        EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
    }
    return bytes;
}

inline Bytes Slice(const Bytes& bytes, size_t offset, size_t size) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

// SM4 without padding from OpenSSL.
inline Bytes OpensslSm4(bool encrypt, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int produced = 0, last = 0;
    EXPECT_EQ(EVP_CipherInit_ex(context, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                cbc ? iv.data() : nullptr, encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(context, out.data() + produced, &last), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(produced + last));
    return out;
}

inline Bytes OpensslSm3(const Bytes& data) {
    Bytes digest(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr), 1);
    return digest;
}

inline Bytes OpensslHmacSm3(const Bytes& key, const Bytes& data) {
    Bytes mac(32);
    unsigned length = 0;
    EXPECT_NE(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length),
              nullptr);
    EXPECT_EQ(length, 32u);
    return mac;
}

// The CBC-MAC the standard way: the last block of SM4-CBC over the message
// zero-padded to whole blocks (one zero block when it is empty).
inline Bytes OpensslCbcMac(const Bytes& key, const Bytes& iv, Bytes message) {
    size_t padded = message.empty() ? 16 : (message.size() + 15) / 16 * 16;
    message.resize(padded, 0);
    Bytes ciphertext = OpensslSm4(true, true, key, iv, message);
    return Slice(ciphertext, ciphertext.size() - 16, 16);
}

inline BLOCKCIPHERPARAM Param(const Bytes& iv = Bytes(), ULONG paddingType = 0) {
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.begin() + std::min<size_t>(iv.size(), sizeof param.IV), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    param.PaddingType = paddingType;
    return param;
}

// True when the report holds exactly `frame` and zeros after it.
inline bool SentExactly(const Bytes& report, const Bytes& frame) {
    if (report.size() < frame.size() || !std::equal(frame.begin(), frame.end(), report.begin())) return false;
    return std::all_of(report.begin() + frame.size(), report.end(), [](uint8_t b) { return b == 0; });
}

// The frames of one opcode among those sent so far. The log holds whole
// reports: a frame is followed by zeros up to the report's end.
inline std::vector<Bytes> FramesOf(uint8_t opcode) {
    std::vector<Bytes> frames;
    for (const Bytes& frame : testsupport::SentFrames())
        if (frame[0] == opcode) frames.push_back(frame);
    return frames;
}

constexpr uint8_t kOpRandom = 182;
constexpr uint8_t kOpSm4 = 186;
constexpr uint8_t kOpHashOpen = 193;
constexpr uint8_t kOpHashUpdate = 194;
constexpr uint8_t kOpHashFinal = 195;

// A connected key; session keys made on it are closed at the end.
class SymTest : public testsupport::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&keyId_);
    }

    void TearDown() override {
        for (HANDLE handle : handles_) SKF_CloseHandle(handle);
        SKF_DisConnectDev(device_);
    }

    HANDLE SessionKey(ULONG algId, Bytes key) {
        HANDLE handle = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(device_, key.data(), algId, &handle), SAR_OK);
        handles_.push_back(handle);
        return handle;
    }

    // Closing a handle by hand: forget it so TearDown does not close it again.
    ULONG Close(HANDLE handle) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        return SKF_CloseHandle(handle);
    }

    void Keep(HANDLE handle) { handles_.push_back(handle); }

    DEVHANDLE device_ = nullptr;
    int keyId_ = 0;

private:
    std::vector<HANDLE> handles_;
};

}  // namespace symtest

#endif
