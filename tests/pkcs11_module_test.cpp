// The PKCS#11 module as a client of our own drives it, where no Debian client
// reaches: SM2 and SM4, SM3, the error and PIN rules, the size protocol, a key
// pulled out mid-session, several threads. The module is loaded with dlopen as
// every client loads it; its libTolvexSKF is the one this test links, on the
// virtual bus in test mode. Cryptography is checked with OpenSSL.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TolvexSKF.h"
#include "tolvex_pkcs11.h"
#include "vbus/vbus.h"
#include "vkey/key.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kUserPin = "123456";
constexpr const char* kAdminPin = "admin-1";
constexpr uint8_t kSetReportType = 0x21;

CK_FUNCTION_LIST_PTR LoadModule() {
    static CK_FUNCTION_LIST_PTR functions = [] {
        void* module = dlopen(TOLVEX_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!module) return CK_FUNCTION_LIST_PTR(nullptr);
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR list = nullptr;
        return get && get(&list) == CKR_OK ? list : nullptr;
    }();
    return functions;
}

Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Opcodes of the SET_REPORTs since the log was cleared.
std::vector<uint8_t> SentOpcodes() {
    std::vector<uint8_t> opcodes;
    for (const auto& record : vbus::Log())
        if (record.requestType == kSetReportType && record.data.size() > 1) opcodes.push_back(record.data[1]);
    return opcodes;
}

class Pkcs11 : public testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    int key = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;

    void SetUp() override {
        p11 = LoadModule();
        ASSERT_NE(p11, nullptr) << dlerror();
        vbus::Reset();
        key = vbus::PlugKey();
        MakeApplication(key, "Demo");
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);
        slot = FirstSlot();
        ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    }

    void TearDown() override {
        if (p11) p11->C_Finalize(nullptr);
    }

    static void MakeApplication(int id, const std::string& name, int slotIndex = 0) {
        vkey::Application& application = vbus::KeyOf(id).State().applications[slotIndex];
        application.used = true;
        application.name = name;
        application.adminPin.Set(kAdminPin);
        application.adminPin.maxRetries = application.adminPin.remainingRetries = 3;
        application.userPin.Set(kUserPin);
        application.userPin.maxRetries = application.userPin.remainingRetries = 3;
    }

    CK_SLOT_ID FirstSlot() {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_GE(count, 1u);
        return count ? slots[0] : 0;
    }

    CK_RV Login(CK_USER_TYPE user = CKU_USER, const char* pin = kUserPin) {
        return p11->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
    }

    CK_FLAGS TokenFlags() {
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }

    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (p11->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return {};
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
        return value;
    }

    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> pattern) {
        EXPECT_EQ(p11->C_FindObjectsInit(session, pattern.data(), pattern.size()), CKR_OK);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_FindObjects(session, found, 16, &count), CKR_OK);
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(found, found + count);
    }

    // An SM2 pair made through the module; its ID names the pair it becomes.
    void GenerateSm2(uint8_t id, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
        CK_MECHANISM mechanism{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_ATTRIBUTE pattern[] = {{CKA_ID, &id, 1}};
        ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, pattern, 1, pattern, 1, publicKey, privateKey), CKR_OK);
    }

    Bytes Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE privateKey, const Bytes& data) {
        EXPECT_EQ(p11->C_SignInit(session, &mechanism, privateKey), CKR_OK);
        Bytes signature(256);
        CK_ULONG length = signature.size();
        EXPECT_EQ(p11->C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    // The SM2 public key of a public-key object, for OpenSSL.
    EVP_PKEY* Sm2Key(CK_OBJECT_HANDLE publicKey) {
        Bytes info = Attribute(publicKey, CKA_PUBLIC_KEY_INFO);
        const unsigned char* in = info.data();
        return d2i_PUBKEY(nullptr, &in, static_cast<long>(info.size()));
    }
};

Bytes SignatureDer(const Bytes& rs) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    Bytes der(static_cast<size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    return der;
}

bool OpenSslVerifySm3Sm2(EVP_PKEY* key, const Bytes& id, const Bytes& message, const Bytes& rs) {
    Bytes der = SignatureDer(rs);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(context, &keyContext, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set1_id(keyContext, id.data(), id.size()) == 1 &&
              EVP_DigestVerify(context, der.data(), der.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

TEST_F(Pkcs11, TokenIsTheApplicationWithTheKeysSerialNumber) {
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Demo" + std::string(28, ' '));
    DEVINFO device;
    DEVHANDLE handle = nullptr;
    std::vector<char> names(512);
    ULONG size = names.size();
    ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
    ASSERT_EQ(SKF_ConnectDev(names.data(), &handle), SAR_OK);
    ASSERT_EQ(SKF_GetDevInfo(handle, &device), SAR_OK);
    SKF_DisConnectDev(handle);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), std::string(device.SerialNumber, 16));
    EXPECT_EQ(info.flags & (CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
}

TEST_F(Pkcs11, ConfigurationChoosesTheApplication) {
    MakeApplication(key, "Second", 1);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    setenv("TOLVEX_PKCS11_APPLICATION", "Second", 1);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    unsetenv("TOLVEX_PKCS11_APPLICATION");
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(FirstSlot(), &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 6), "Second");
}

// PIN flags follow the key's retry counter; the SO unblocks with C_InitPIN.
TEST_F(Pkcs11, PinFlagsLoginAndUnblock) {
    const char* wrong = "999999";
    struct Step {
        const char* pin;
        CK_RV rv;
        CK_FLAGS flags;
    } steps[] = {
        {wrong, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {wrong, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {wrong, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
        {kUserPin, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
    };
    CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(TokenFlags() & pinFlags, 0u);
    for (const Step& step : steps) {
        EXPECT_EQ(Login(CKU_USER, step.pin), step.rv);
        EXPECT_EQ(TokenFlags() & pinFlags, step.flags);
    }
    ASSERT_EQ(Login(CKU_SO, kAdminPin), CKR_OK);
    EXPECT_EQ(Login(CKU_USER), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    const char* newPin = "654321";
    ASSERT_EQ(p11->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin)), 6), CKR_OK);
    EXPECT_EQ(TokenFlags() & pinFlags, 0u);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, newPin), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, newPin), CKR_USER_ALREADY_LOGGED_IN);
}

// Logging out, and closing the last session, clear the key's login.
TEST_F(Pkcs11, LogoutAndLastSessionClearTheKeysLogin) {
    ASSERT_EQ(Login(), CKR_OK);
    vbus::ClearLog();
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(SentOpcodes(), std::vector<uint8_t>({210}));   // clear secure state
    EXPECT_FALSE(vbus::KeyOf(key).State().applications[0].verifiedPin.has_value());
    ASSERT_EQ(Login(), CKR_OK);
    EXPECT_TRUE(vbus::KeyOf(key).State().applications[0].verifiedPin.has_value());
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_FALSE(vbus::KeyOf(key).State().applications[0].verifiedPin.has_value());

    // C_SetPIN with nobody logged in changes the user PIN and leaves nobody logged in.
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    const char* newPin = "222222";
    ASSERT_EQ(p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 6,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin)), 6),
              CKR_OK);
    EXPECT_FALSE(vbus::KeyOf(key).State().applications[0].verifiedPin.has_value());
    EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(CKU_USER, newPin), CKR_OK);
}

TEST_F(Pkcs11, Sm2KeysSignOnTheKeyAndOpenSslVerifies) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE publicKey, privateKey;
    GenerateSm2(0x02, &publicKey, &privateKey);
    EXPECT_EQ(Attribute(privateKey, CKA_ID), Bytes({0x02}));
    EXPECT_EQ(Attribute(publicKey, CKA_EC_PARAMS), Hex("06082a811ccf5501822d"));
    Bytes point = Attribute(publicKey, CKA_EC_POINT);
    ASSERT_EQ(point.size(), 67u);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), Hex("044104"));
    EVP_PKEY* key = Sm2Key(publicKey);
    ASSERT_NE(key, nullptr);

    Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    Bytes id = {'a', 'l', 'i', 'c', 'e'};
    struct Case {
        const char* name;
        CK_MECHANISM mechanism;
        Bytes verifyId;
    } cases[] = {
        {"default ID", {CKM_SM3_SM2DSA, nullptr, 0}, Bytes(Hex("31323334353637383132333435363738"))},
        {"ID as parameter", {CKM_SM3_SM2DSA, id.data(), id.size()}, id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes signature = Sign(c.mechanism, privateKey, message);
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(OpenSslVerifySm3Sm2(key, c.verifyId, message, signature));
        // And the module's own verification agrees, and refuses a changed message.
        CK_MECHANISM mechanism = c.mechanism;
        ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
        EXPECT_EQ(p11->C_Verify(session, message.data(), message.size(), signature.data(), 64), CKR_OK);
        Bytes changed = message;
        changed[0] ^= 1;
        ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
        EXPECT_EQ(p11->C_Verify(session, changed.data(), changed.size(), signature.data(), 64), CKR_SIGNATURE_INVALID);
    }

    // CKM_SM2DSA signs a digest the caller made.
    Bytes digest(32, 0x5A);
    Bytes signature = Sign({CKM_SM2DSA, nullptr, 0}, privateKey, digest);
    Bytes der = SignatureDer(signature);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(context), 1);
    EXPECT_EQ(EVP_PKEY_verify(context, der.data(), der.size(), digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(context);
    CK_MECHANISM sm2dsa{CKM_SM2DSA, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &sm2dsa, privateKey), CKR_OK);
    Bytes out(64);
    CK_ULONG length = out.size();
    EXPECT_EQ(p11->C_Sign(session, digest.data(), 31, out.data(), &length), CKR_DATA_LEN_RANGE);
    EVP_PKEY_free(key);
}

// The encryption pair decrypts on the key what OpenSSL encrypted to it.
TEST_F(Pkcs11, Sm2EncryptionPairDecryptsOpenSslCiphertext) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE signPublic, signPrivate, encryptPublic, encryptPrivate;
    GenerateSm2(0x03, &signPublic, &signPrivate);
    GenerateSm2(0x13, &encryptPublic, &encryptPrivate);
    EXPECT_EQ(Attribute(encryptPrivate, CKA_ID), Bytes({0x13}));
    EVP_PKEY* key = Sm2Key(encryptPublic);
    ASSERT_NE(key, nullptr);
    Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    size_t derLength = 0;
    ASSERT_EQ(EVP_PKEY_encrypt_init(context), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(context, nullptr, &derLength, plain.data(), plain.size()), 1);
    Bytes der(derLength);
    ASSERT_EQ(EVP_PKEY_encrypt(context, der.data(), &derLength, plain.data(), plain.size()), 1);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    // SM2Ciphertext ::= SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, ciphertext OCTET STRING }
    const unsigned char* in = der.data();
    long contentLength = 0;
    int tag = 0, xclass = 0;
    ASSERT_EQ(ASN1_get_object(&in, &contentLength, &tag, &xclass, static_cast<long>(derLength)) & 0x80, 0);
    ASSERT_EQ(tag, V_ASN1_SEQUENCE);
    const unsigned char* end = in + contentLength;
    Bytes c1c3c2 = {0x04};
    for (int i = 0; i < 2; ++i) {
        ASN1_INTEGER* integer = d2i_ASN1_INTEGER(nullptr, &in, end - in);
        ASSERT_NE(integer, nullptr);
        BIGNUM* n = ASN1_INTEGER_to_BN(integer, nullptr);
        Bytes coordinate(32);
        BN_bn2binpad(n, coordinate.data(), 32);
        BN_free(n);
        ASN1_INTEGER_free(integer);
        c1c3c2.insert(c1c3c2.end(), coordinate.begin(), coordinate.end());
    }
    for (int i = 0; i < 2; ++i) {
        ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &in, end - in);
        ASSERT_NE(octets, nullptr);
        c1c3c2.insert(c1c3c2.end(), octets->data, octets->data + octets->length);
        ASN1_OCTET_STRING_free(octets);
    }

    CK_MECHANISM mechanism{CKM_TOLVEX_SM2_ENCRYPT, nullptr, 0};
    ASSERT_EQ(p11->C_DecryptInit(session, &mechanism, encryptPrivate), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(p11->C_Decrypt(session, c1c3c2.data(), c1c3c2.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, plain.size());
    Bytes out(length);
    ASSERT_EQ(p11->C_Decrypt(session, c1c3c2.data(), c1c3c2.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, plain);
    // The key's "check failed" is bad ciphertext here.
    c1c3c2[70] ^= 1;
    ASSERT_EQ(p11->C_DecryptInit(session, &mechanism, encryptPrivate), CKR_OK);
    length = out.size();
    EXPECT_EQ(p11->C_Decrypt(session, c1c3c2.data(), c1c3c2.size(), out.data(), &length), CKR_ENCRYPTED_DATA_INVALID);
    // The signature pair never decrypts.
    EXPECT_EQ(p11->C_DecryptInit(session, &mechanism, signPrivate), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Pkcs11, Sm3OnTheKeyMatchesThePublishedVector) {
    CK_MECHANISM mechanism{CKM_SM3, nullptr, 0};
    Bytes abc = {'a', 'b', 'c'};
    Bytes expected = Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    ASSERT_EQ(p11->C_DigestInit(session, &mechanism), CKR_OK);
    Bytes out(32);
    CK_ULONG length = out.size();
    ASSERT_EQ(p11->C_Digest(session, abc.data(), 3, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, expected);
    // In parts, over more than one chunk of the key's hash command.
    Bytes big(1000, 'x');
    Bytes reference(32);
    unsigned int referenceLength = 0;
    EVP_Digest(big.data(), big.size(), reference.data(), &referenceLength, EVP_sm3(), nullptr);
    ASSERT_EQ(p11->C_DigestInit(session, &mechanism), CKR_OK);
    ASSERT_EQ(p11->C_DigestUpdate(session, big.data(), 300), CKR_OK);
    ASSERT_EQ(p11->C_DigestUpdate(session, big.data() + 300, 700), CKR_OK);
    length = out.size();
    ASSERT_EQ(p11->C_DigestFinal(session, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, reference);
}

TEST_F(Pkcs11, Sm4SessionKeysMatchOpenSsl) {
    Bytes keyValue = Hex("0123456789abcdeffedcba9876543210");
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE sm4 = CKK_SM4;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                              {CKA_KEY_TYPE, &sm4, sizeof sm4},
                              {CKA_VALUE, keyValue.data(), keyValue.size()}};
    CK_OBJECT_HANDLE secret;
    ASSERT_EQ(p11->C_CreateObject(session, pattern, 3, &secret), CKR_OK);

    // The standard's example block.
    CK_MECHANISM ecb{CKM_SM4_ECB, nullptr, 0};
    ASSERT_EQ(p11->C_EncryptInit(session, &ecb, secret), CKR_OK);
    Bytes out(16);
    CK_ULONG length = out.size();
    ASSERT_EQ(p11->C_Encrypt(session, keyValue.data(), 16, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, Hex("681edf34d206965e86b3e94f536e4246"));

    // CBC in uneven parts, against OpenSSL.
    Bytes iv(16, 0x42), plain(160);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    Bytes reference(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_sm4_cbc(), nullptr, keyValue.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, reference.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, reference.data() + n1, &n2);
    EVP_CIPHER_CTX_free(context);
    reference.resize(static_cast<size_t>(n1 + n2));

    CK_MECHANISM cbc{CKM_SM4_CBC, iv.data(), iv.size()};
    ASSERT_EQ(p11->C_EncryptInit(session, &cbc, secret), CKR_OK);
    Bytes cipher;
    for (size_t at = 0, part = 7; at < plain.size(); at += part, part += 20) {
        part = std::min(part, plain.size() - at);
        Bytes chunk(part + 16);
        length = chunk.size();
        ASSERT_EQ(p11->C_EncryptUpdate(session, plain.data() + at, part, chunk.data(), &length), CKR_OK);
        cipher.insert(cipher.end(), chunk.begin(), chunk.begin() + length);
    }
    length = 0;
    ASSERT_EQ(p11->C_EncryptFinal(session, nullptr, &length), CKR_OK);
    EXPECT_EQ(cipher, reference);

    ASSERT_EQ(p11->C_DecryptInit(session, &cbc, secret), CKR_OK);
    Bytes decrypted(reference.size());
    length = decrypted.size();
    ASSERT_EQ(p11->C_Decrypt(session, reference.data(), reference.size(), decrypted.data(), &length), CKR_OK);
    EXPECT_EQ(decrypted, plain);

    // Input that is no whole number of blocks.
    ASSERT_EQ(p11->C_EncryptInit(session, &ecb, secret), CKR_OK);
    length = out.size();
    EXPECT_EQ(p11->C_Encrypt(session, plain.data(), 15, out.data(), &length), CKR_DATA_LEN_RANGE);
}

TEST_F(Pkcs11, GeneratedSm4KeyComesFromTheKeysRandom) {
    CK_MECHANISM mechanism{CKM_SM4_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE secret;
    vbus::ClearLog();
    ASSERT_EQ(p11->C_GenerateKey(session, &mechanism, nullptr, 0, &secret), CKR_OK);
    EXPECT_EQ(SentOpcodes(), std::vector<uint8_t>({182}));
    EXPECT_EQ(Attribute(secret, CKA_VALUE_LEN).size(), sizeof(CK_ULONG));
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &token, 1}};
    EXPECT_EQ(p11->C_GenerateKey(session, &mechanism, onToken, 1, &secret), CKR_TEMPLATE_INCONSISTENT);
}

// A NULL buffer gets the length, a short one CKR_BUFFER_TOO_SMALL, and the
// operation stays ready for the real call.
TEST_F(Pkcs11, SizeProtocolKeepsTheOperation) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE publicKey, privateKey;
    GenerateSm2(0x01, &publicKey, &privateKey);
    Bytes message = {'x'};
    CK_MECHANISM mechanism{CKM_SM3_SM2DSA, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    CK_ULONG length = 0;
    vbus::ClearLog();
    ASSERT_EQ(p11->C_Sign(session, message.data(), 1, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    Bytes signature(63);
    length = signature.size();
    EXPECT_EQ(p11->C_Sign(session, message.data(), 1, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    EXPECT_TRUE(SentOpcodes().empty());   // nothing reached the key yet
    signature.resize(64);
    ASSERT_EQ(p11->C_Sign(session, message.data(), 1, signature.data(), &length), CKR_OK);
    EVP_PKEY* key = Sm2Key(publicKey);
    EXPECT_TRUE(OpenSslVerifySm3Sm2(key, Hex("31323334353637383132333435363738"), message, signature));
    EVP_PKEY_free(key);
    EXPECT_EQ(p11->C_Sign(session, message.data(), 1, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // Attributes: unknown, NULL buffer, short buffer, and all in one call.
    Bytes point(10);
    CK_ATTRIBUTE attributes[] = {{CKA_MODULUS, nullptr, 0}, {CKA_EC_POINT, nullptr, 0}, {CKA_ID, point.data(), 0}};
    EXPECT_EQ(p11->C_GetAttributeValue(session, publicKey, attributes, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(attributes[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[1].ulValueLen, 67u);
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE idOnly = {CKA_ID, point.data(), 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, publicKey, &idOnly, 1), CKR_BUFFER_TOO_SMALL);

    // Slot list.
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    count = 0;
    CK_SLOT_ID none;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, &none, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
}

TEST_F(Pkcs11, BadArgumentsAndWrongStates) {
    CK_ULONG length = 0;
    CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
    CK_MECHANISM unknown{0x12345678, nullptr, 0};
    struct Case {
        const char* name;
        CK_RV got;
        CK_RV expected;
    } cases[] = {
        {"C_GetInfo(NULL)", p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
        {"C_GetSlotList NULL count", p11->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"C_GetSlotInfo unknown slot", p11->C_GetSlotInfo(999, nullptr), CKR_ARGUMENTS_BAD},
        {"C_GetTokenInfo unknown slot", [&] { CK_TOKEN_INFO i; return p11->C_GetTokenInfo(999, &i); }(), CKR_SLOT_ID_INVALID},
        {"C_Sign without C_SignInit", p11->C_Sign(session, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED},
        {"C_DigestInit unknown mechanism", p11->C_DigestInit(session, &unknown), CKR_MECHANISM_INVALID},
        {"unknown session", p11->C_DigestInit(session + 100, &sm3), CKR_SESSION_HANDLE_INVALID},
        {"C_Login wrong user type", p11->C_Login(session, 7, nullptr, 0), CKR_USER_TYPE_INVALID},
        {"C_Login NULL PIN", p11->C_Login(session, CKU_USER, nullptr, 6), CKR_ARGUMENTS_BAD},
        {"C_Logout when nobody is", p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN},
        {"C_Initialize twice", p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED},
        {"C_GenerateRandom NULL", p11->C_GenerateRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"C_SeedRandom", p11->C_SeedRandom(session, nullptr, 0), CKR_RANDOM_SEED_NOT_SUPPORTED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    // What the key refuses comes back through the error table.
    CK_MECHANISM keyGen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a, b;
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &keyGen, nullptr, 0, nullptr, 0, &a, &b), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_HANDLE readOnly;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &readOnly), CKR_OK);
    EXPECT_EQ(Login(CKU_SO, kAdminPin), CKR_SESSION_READ_ONLY_EXISTS);
}

TEST_F(Pkcs11, RsaPublicKeyIsStoredAndTheContainerDestroyed) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    uint8_t exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicPattern[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE privatePattern[] = {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE publicKey, privateKey;
    ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, publicPattern, 2, privatePattern, 2, &publicKey, &privateKey),
              CKR_OK);
    EXPECT_EQ(Attribute(privateKey, CKA_DECRYPT), Bytes({CK_FALSE}));
    Bytes modulus = Attribute(publicKey, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_EQ(Bytes(vbus::KeyOf(key).State().keySlots[0].rsaKey.n), modulus);

    // Another process (here: the module started again) finds it in the application's file.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_OpenSession(FirstSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    auto found = Find({{CKA_CLASS, &privateClass, sizeof privateClass}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attribute(found[0], CKA_MODULUS), modulus);
    Bytes digestInfo = Hex("3031300d060960864801650304020105000420") ;
    digestInfo.resize(digestInfo.size() + 32, 0x11);
    Bytes signature = Sign({CKM_RSA_PKCS, nullptr, 0}, found[0], digestInfo);
    ASSERT_EQ(signature.size(), 256u);
    CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_VerifyInit(session, &rsaPkcs, publicKey), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, digestInfo.data(), digestInfo.size(), signature.data(), 256), CKR_OK);

    // A public key is no container; the private key is.
    EXPECT_EQ(p11->C_DestroyObject(session, publicKey), CKR_ACTION_PROHIBITED);
    ASSERT_EQ(p11->C_DestroyObject(session, found[0]), CKR_OK);
    EXPECT_TRUE(Find({{CKA_CLASS, &privateClass, sizeof privateClass}}).empty());
    EXPECT_FALSE(vbus::KeyOf(key).State().keySlots[0].occupied);
}

// A key made outside the module with no stored public key and no certificate:
// its private key is listed with what is known.
TEST_F(Pkcs11, RsaKeyWithoutPublicKeyIsListedWithoutModulus) {
    ASSERT_EQ(Login(), CKR_OK);
    std::vector<char> names(512);
    ULONG size = names.size();
    DEVHANDLE device;
    HAPPLICATION application;
    HCONTAINER container;
    RSAPUBLICKEYBLOB blob;
    char appName[] = "Demo", containerName[] = "Container2";
    ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
    ASSERT_EQ(SKF_ConnectDev(names.data(), &device), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(device, appName, &application), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(application, containerName, &container), SAR_OK);
    ASSERT_EQ(SKF_GenRSAKeyPair(container, 2048, &blob), SAR_OK);
    SKF_CloseContainer(container);
    SKF_CloseApplication(application);
    SKF_DisConnectDev(device);

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    auto found = Find({{CKA_CLASS, &privateClass, sizeof privateClass}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attribute(found[0], CKA_ID), Bytes({0x03}));
    CK_ATTRIBUTE modulus{CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, found[0], &modulus, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    EXPECT_TRUE(Find({{CKA_CLASS, &publicClass, sizeof publicClass}}).empty());
}

TEST_F(Pkcs11, KeyRemovedMidSession) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE publicKey, privateKey;
    GenerateSm2(0x01, &publicKey, &privateKey);
    CK_MECHANISM mechanism{CKM_SM3_SM2DSA, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    vbus::Unplug(key);
    Bytes message = {'x'}, signature(64);
    CK_ULONG length = 64;
    EXPECT_EQ(p11->C_Sign(session, message.data(), 1, signature.data(), &length), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_DEVICE_REMOVED);
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(p11->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO tokenInfo;
    EXPECT_EQ(p11->C_GetTokenInfo(slot, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_ID event;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

    // Plugged in again it is a new slot; the old session stays dead until closed.
    vbus::Replug(key);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
    EXPECT_NE(event, slot);
    EXPECT_EQ(p11->C_GetTokenInfo(event, &tokenInfo), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(session, signature.data(), 8), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
}

// Sessions of several threads sign and draw random numbers at once.
TEST_F(Pkcs11, SeveralThreads) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE publicKey, privateKey;
    GenerateSm2(0x01, &publicKey, &privateKey);
    EVP_PKEY* key = Sm2Key(publicKey);
    constexpr int kThreads = 4, kRounds = 5;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE own;
            if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) return;
            for (int round = 0; round < kRounds; ++round) {
                Bytes message = {static_cast<uint8_t>(t), static_cast<uint8_t>(round)};
                CK_MECHANISM mechanism{CKM_SM3_SM2DSA, nullptr, 0};
                Bytes signature(64), random(40);
                CK_ULONG length = 64;
                if (p11->C_SignInit(own, &mechanism, privateKey) == CKR_OK &&
                    p11->C_Sign(own, message.data(), message.size(), signature.data(), &length) == CKR_OK &&
                    p11->C_GenerateRandom(own, random.data(), random.size()) == CKR_OK &&
                    OpenSslVerifySm3Sm2(key, Hex("31323334353637383132333435363738"), message, signature))
                    ++good[t];
            }
            p11->C_CloseSession(own);
        });
    for (std::thread& thread : threads) thread.join();
    EVP_PKEY_free(key);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << "thread " << t;
}

TEST_F(Pkcs11, CertificateGoesToTheContainerOfItsKey) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_OBJECT_HANDLE first[2], second[2];
    GenerateSm2(0x01, &first[0], &first[1]);
    GenerateSm2(0x02, &second[0], &second[1]);
    // A certificate for the second pair, signed by OpenSSL with a key of its own.
    EVP_PKEY* subject = Sm2Key(second[0]);
    EVP_PKEY* issuer = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("second"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, subject);
    ASSERT_GT(X509_sign(certificate, issuer, EVP_sm3()), 0);
    Bytes der(static_cast<size_t>(i2d_X509(certificate, nullptr)));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    X509_free(certificate);
    EVP_PKEY_free(subject);
    EVP_PKEY_free(issuer);

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    uint8_t wrongId = 0x01;   // the key decides, not the ID
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                              {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_ID, &wrongId, 1},
                              {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE created;
    // Writing needs the user's login on the key; its refusal comes back as such.
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(p11->C_CreateObject(session, pattern, 5, &created), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(), CKR_OK);
    ASSERT_EQ(p11->C_CreateObject(session, pattern, 5, &created), CKR_OK);
    EXPECT_EQ(Attribute(created, CKA_ID), Bytes({0x02}));
    EXPECT_EQ(Attribute(created, CKA_VALUE), der);
    EXPECT_EQ(vbus::KeyOf(key).State().keySlots[1].signCertificate, der);
    EXPECT_TRUE(vbus::KeyOf(key).State().keySlots[0].signCertificate.empty());
}

}  // namespace
