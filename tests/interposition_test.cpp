// A program that defines and exports names the library exports (one that wraps
// the library, or loads several smart-key libraries) keeps its own definitions
// for its own calls; the library's calls to those names stay the library's.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support.h"

namespace {
constexpr unsigned kHostWord = 0x484F5354;  // "HOST"
}

// The host's definitions, exported from this executable (ENABLE_EXPORTS): each
// would give a visibly wrong answer if the library used it.
int Tolvex::GetID(unsigned int* word1, unsigned int* word2, char*) noexcept {
    *word1 = *word2 = kHostWord;
    return 0;
}

extern "C" ULONG SKF_GetDevState(LPSTR, ULONG* pulDevState) noexcept {
    *pulDevState = kHostWord;
    return SAR_OK;
}

extern "C" ULONG SKF_SetSymmKey(DEVHANDLE, BYTE*, ULONG, HANDLE*) noexcept { return SAR_NOTSUPPORTYETERR; }

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::BusTest;
using testsupport::KeyName;

// The library's own definition of an exported name, past the host's.
template <typename Function>
Function* LibraryOwn(const char* symbol) {
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&SKF_ConnectDev), &info), 0);
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << info.dli_fname;
    void* function = library ? dlsym(library, symbol) : nullptr;
    if (library) dlclose(library);
    EXPECT_NE(function, nullptr) << symbol;
    return reinterpret_cast<Function*>(function);
}

using InterpositionTest = BusTest;

TEST_F(InterpositionTest, LibraryKeepsItsOwnChannelAndFunctions) {
    int id = vbus::PlugKey();
    std::string present = KeyName(id);
    char absent[] = "no such key";

    // The host's own calls reach the host's definitions.
    ULONG state = 0;
    ASSERT_EQ(SKF_GetDevState(absent, &state), SAR_OK);
    ASSERT_EQ(state, kHostWord);

    // The library probes with its own identity read.
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_ConnectDev(absent, &device), SAR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr);
    ASSERT_EQ(SKF_ConnectDev(present.data(), &device), SAR_OK);

    auto* libraryGetDevState = LibraryOwn<ULONG(LPSTR, ULONG*)>("SKF_GetDevState");
    ASSERT_NE(libraryGetDevState, nullptr);
    EXPECT_EQ(libraryGetDevState(absent, &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
    EXPECT_EQ(libraryGetDevState(present.data(), &state), SAR_OK);
    EXPECT_EQ(state, static_cast<ULONG>(DEV_PRESENT_STATE));

    // The MAC makes a session key per block through SKF_SetSymmKey: the library's.
    auto* librarySetSymmKey = LibraryOwn<ULONG(DEVHANDLE, BYTE*, ULONG, HANDLE*)>("SKF_SetSymmKey");
    ASSERT_NE(librarySetSymmKey, nullptr);
    Bytes key(16), block(16), mac(16), expected(16);
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 7), block[i] = static_cast<uint8_t>(0xA0 + i);
    HANDLE sessionKey = nullptr, macHandle = nullptr;
    ASSERT_EQ(librarySetSymmKey(device, key.data(), SGD_SM4_ECB, &sessionKey), SAR_OK);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_MacInit(sessionKey, param, &macHandle), SAR_OK);
    ULONG length = 16;
    EXPECT_EQ(SKF_Mac(macHandle, block.data(), 16, mac.data(), &length), SAR_OK);
    // One block under a zero IV: the MAC is SM4 of the block, as OpenSSL has it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &written, block.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(mac, expected);

    SKF_CloseHandle(macHandle);
    SKF_CloseHandle(sessionKey);
    SKF_DisConnectDev(device);
    ExpectBalanced();
}

}  // namespace
