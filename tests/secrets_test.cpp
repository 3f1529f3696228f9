// What the library leaves on its own stack once a call has returned: no PIN,
// authentication value, key byte or decrypted byte of an exchange, whether the
// exchange went through or its SET_REPORT failed. The secrets come from the heap
// and go to the key through a failed SET_REPORT or come back as a replaced
// answer, so the virtual key never holds them: whatever is found on the stack was
// left there by the library. The test binds its symbols at load time: a lazy
// binding's resolver saves the vector registers, which still hold the last bytes
// copied, on the stack.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "bytes.h"

namespace {

using testbytes::Bytes;
using testbytes::Pattern;
using testsupport::BusTest;
using testsupport::StatusAnswer;

// The frames of the call that just returned lay below the caller's frame; a
// fresh frame as deep reads what they left there.
__attribute__((noinline)) bool LeftOnStack(const Bytes& secret) {
    unsigned char probe[64 * 1024];
    __asm__ __volatile__("" : : "r"(probe) : "memory");
    return memmem(probe, sizeof probe, secret.data(), secret.size()) != nullptr;
}

// An answer carrying `payload` after a success status, as long as a report.
Bytes AnswerWith(const Bytes& payload) {
    Bytes answer = StatusAnswer(0);
    std::copy(payload.begin(), payload.end(), answer.begin() + 2);
    return answer;
}

class SecretsTest : public BusTest {
public:  // the table's calls reach the device and the helper
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey();
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override { SKF_DisConnectDev(device_); }

    // An SM4-ECB session key set up for decryption.
    HANDLE DecryptionKey(Bytes& key) {
        HANDLE handle = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(device_, key.data(), SGD_SM4_ECB, &handle), SAR_OK);
        BLOCKCIPHERPARAM param{};
        EXPECT_EQ(SKF_DecryptInit(handle, param), SAR_OK);
        return handle;
    }

    DEVHANDLE device_ = nullptr;
};

TEST_F(SecretsTest, NoSecretOfAnExchangeStaysOnTheStack) {
    struct Row {
        const char* what;
        Bytes secret;
        std::function<ULONG(SecretsTest&, const Bytes& secret)> call;
        ULONG code;
    } rows[] = {
        {"device-authentication value, SET_REPORT failed", Pattern(16, 0x11),
         [](SecretsTest& t, const Bytes& secret) {
             vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_PIPE);
             Bytes value = secret;
             return SKF_DevAuth(t.device_, value.data(), 16);
         },
         SAR_FAIL},
        {"pass-through command, SET_REPORT failed", Pattern(48, 0x22),
         [](SecretsTest& t, const Bytes& secret) {
             vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_PIPE);
             Bytes command = secret;
             Bytes answer(64);
             ULONG length = static_cast<ULONG>(answer.size());
             return SKF_Transmit(t.device_, command.data(), static_cast<ULONG>(command.size()), answer.data(),
                                 &length);
         },
         SAR_FAIL},
        {"random bytes from the answer", Pattern(32, 0x33),
         [](SecretsTest& t, const Bytes& secret) {
             vbus::OverrideNextResponse(AnswerWith(secret));
             Bytes random(32);
             ULONG code = SKF_GenRandom(t.device_, random.data(), 32);
             EXPECT_EQ(random, secret);
             return code;
         },
         SAR_OK},
        {"decrypted data from the answer", Pattern(32, 0x44),
         [](SecretsTest& t, const Bytes& secret) {
             Bytes key = Pattern(16, 0x99);
             HANDLE handle = t.DecryptionKey(key);
             vbus::OverrideNextResponse(AnswerWith(secret));
             Bytes cipher(32, 0xC3), plain(32);
             ULONG length = 32;
             ULONG code = SKF_Decrypt(handle, cipher.data(), 32, plain.data(), &length);
             EXPECT_EQ(plain, secret);
             SKF_CloseHandle(handle);
             return code;
         },
         SAR_OK},
        {"session key in a command, SET_REPORT failed", Pattern(16, 0x55),
         [](SecretsTest& t, const Bytes& secret) {
             Bytes key = secret;
             HANDLE handle = t.DecryptionKey(key);
             vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_PIPE);
             Bytes cipher(16, 0xC3), plain(16);
             ULONG length = 16;
             ULONG code = SKF_Decrypt(handle, cipher.data(), 16, plain.data(), &length);
             SKF_CloseHandle(handle);
             return code;
         },
         SAR_FAIL},
    };
    // A first pass lets every object the calls go through (the virtual bus among
    // them) bind its symbols: a lazy binding's resolver saves the vector registers
    // on the stack, and those may hold the bytes just copied.
    for (Row& row : rows) row.call(*this, Pattern(row.secret.size(), 7));
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(LeftOnStack(row.secret)) << "the test itself left the secret on the stack";
        EXPECT_EQ(row.call(*this, row.secret), row.code);
        EXPECT_FALSE(LeftOnStack(row.secret));
    }
    ExpectBalanced();
}

}  // namespace
