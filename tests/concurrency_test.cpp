// Threads of one process on one key, on both builds of the library: each call
// has the key to itself, so no caller gets another's answer.
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "support.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes OpensslSm4Ecb(const Bytes& key, const Bytes& data) {
    Bytes out(data.size() + 16);
    int produced = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(produced));
    return out;
}

class ConcurrencyTest : public BusTest {};

// Two threads with their own handles encrypt under different session keys. An
// answer that went to the wrong caller would be the other key's ciphertext,
// reported as success.
TEST_F(ConcurrencyTest, TwoThreadsEncryptUnderTheirOwnKeys) {
    int id = vbus::PlugKey();
    std::string name = KeyName(id);
    constexpr int kCallsPerThread = 300;
    std::atomic<int> failures{0}, wrongAnswers{0};
    auto encrypt = [&](uint8_t keyByte) {
        Bytes key(16, keyByte), plaintext(32, 0x5A);
        Bytes expected = OpensslSm4Ecb(key, plaintext);
        DEVHANDLE device = nullptr;
        HANDLE session = nullptr;
        if (SKF_ConnectDev(name.data(), &device) != SAR_OK ||
            SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &session) != SAR_OK) {
            failures += kCallsPerThread;
            return;
        }
        BLOCKCIPHERPARAM param{};
        for (int i = 0; i < kCallsPerThread; ++i) {
            Bytes ciphertext(32, 0);
            ULONG length = 32;
            if (SKF_EncryptInit(session, param) != SAR_OK ||
                SKF_Encrypt(session, plaintext.data(), 32, ciphertext.data(), &length) != SAR_OK) {
                ++failures;
                continue;
            }
            if (ciphertext != expected) ++wrongAnswers;
        }
        SKF_CloseHandle(session);
        SKF_DisConnectDev(device);
    };
    std::thread first(encrypt, 0x11), second(encrypt, 0x22);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    ExpectBalanced();
    EXPECT_TRUE(vbus::DriverBound(id));
    EXPECT_FALSE(vbus::Claimed(id));
}

}  // namespace
