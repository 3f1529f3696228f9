// The OpenSSL provider in-process, where the sanitizers see it: loaded into a
// library context of its own beside OpenSSL's default provider, its
// libTolvexSKF on the virtual bus in test mode. Every signature is checked by
// the default provider alone, with the public key the provider exported.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "token.h"
#include "vbus/vbus.h"
#include "vkey/key.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The test URIs spell this PIN out as pin-value=123456, so a change here must be made in them too.
constexpr const char* kUserPin = "123456";
// The ID that a signature must verify under when the signer set none; Sign leaves the choice to
// the provider, while Verify always names the ID it expects.
const std::string kDefaultId = "1234567812345678";

// Reading removes the entries, so a second call returns an empty string. The text holds codes and
// reasons only; ErrorsWithData adds the detail.
std::string Errors() {
    std::string text;
    char line[512];
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        text += "\n";
    }
    return text;
}

// The error queue with the data OpenSSL attaches to the last entries.
std::string ErrorsWithData() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        // The data pointer belongs to the error queue, so its text is copied at once. Without
        // ERR_TXT_STRING it is not known to be printable text and is left out.
        if (data && (flags & ERR_TXT_STRING)) text += std::string(" ") + data;
        text += "\n";
    }
    return text;
}

// Gives each test a reset bus with one plugged key, holding an application "Demo" with two key
// pairs, and a library context with both providers loaded. The keys are made before the provider
// is loaded, so the tests see them only through URIs.
class Provider : public testing::Test {
protected:
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* defaults = nullptr;
    OSSL_PROVIDER* tolvex = nullptr;
    // The bus's number for the plugged key, with which tests unplug it or look into its state.
    int key = 0;
    // Filled by MakeKeys from the open token, so that a test can build a URI with a matching
    // serial.
    std::string serial;

    void SetUp() override {
        ERR_clear_error();
        vbus::Reset();
        key = vbus::PlugKey();
        // The application is written straight into the simulated key's first slot, so no device
        // authentication or create command is needed before MakeKeys opens it by name.
        vkey::Application& application = vbus::KeyOf(key).State().applications[0];
        application.used = true;
        application.name = "Demo";
        application.adminPin.Set("admin-1");
        application.adminPin.maxRetries = application.adminPin.remainingRetries = 3;
        application.userPin.Set(kUserPin);
        // Both counters must be set: one wrong PIN then leaves 4 of 5, the number that
        // PinsAndAddressing expects in the error text and in the key's state.
        application.userPin.maxRetries = application.userPin.remainingRetries = 5;
        MakeKeys();

        libctx = OSSL_LIB_CTX_new();
        ASSERT_NE(libctx, nullptr);
        // The path must be set before the load below, which looks for the "tolvex" module there.
        // It applies to this library context alone.
        ASSERT_TRUE(OSSL_PROVIDER_set_default_search_path(libctx, TOLVEX_PROVIDER_DIR));
        // In this order: OpenSSL 3.0 takes a key's signature from the first
        // provider that offers the algorithm, not from the key's own.
        tolvex = OSSL_PROVIDER_load(libctx, "tolvex");
        // Once a provider has been loaded explicitly, OpenSSL no longer brings in the default one
        // by itself, so it has to be loaded by name.
        defaults = OSSL_PROVIDER_load(libctx, "default");
        ASSERT_NE(defaults, nullptr);
        ASSERT_NE(tolvex, nullptr) << Errors();
    }
    void TearDown() override {
        // The providers live in the library context, so both are unloaded before it is freed.
        // Tests free their keys before they end for the same reason.
        OSSL_PROVIDER_unload(tolvex);
        OSSL_PROVIDER_unload(defaults);
        OSSL_LIB_CTX_free(libctx);
    }

    // An SM2 pair in Container0, an RSA pair in Container1, made through the
    // token layer (the same calls skftool and the PKCS#11 module make).
    void MakeKeys() {
        std::vector<std::string> names;
        ASSERT_EQ(tolvex::ListKeys(&names), SAR_OK);
        // SetUp resets the bus and plugs a single key, so names[0] can only be that one.
        ASSERT_EQ(names.size(), 1u);
        tolvex::Token* token = nullptr;
        ASSERT_EQ(tolvex::Token::Open(names[0], "Demo", &token), SAR_OK);
        ASSERT_NE(token, nullptr);
        serial = token->serialNumber();
        ULONG remaining = 0;
        Bytes publicKey;
        // From here on the checks are EXPECT, which does not return on failure, so Logout and
        // delete still run and the token is not leaked.
        EXPECT_EQ(token->VerifyPin(USER_TYPE, kUserPin, &remaining), SAR_OK);
        // The public key handed back here is overwritten by the next call and not used; the tests
        // take theirs from the provider through PublicCopy.
        EXPECT_EQ(token->GenerateSm2(0, &publicKey), SAR_OK);
        EXPECT_EQ(token->GenerateRsa(1, &publicKey), SAR_OK);
        token->Logout();
        delete token;
    }

    // Loads the key a URI names; `passphrase` answers OpenSSL's passphrase
    // callback (through its own UI method), as -passin does.
    EVP_PKEY* Load(const std::string& uri, const char* passphrase = nullptr) {
        UI_METHOD* ui = nullptr;
        // Without a passphrase the UI method stays null and the store has nobody to ask. A URI
        // without pin-value then fails with "no PIN", which PinsAndAddressing relies on.
        if (passphrase)
            ui = UI_UTIL_wrap_read_pem_callback(
                [](char* buffer, int size, int, void* pin) {
                    int length = static_cast<int>(strlen(static_cast<const char*>(pin)));
                    // The callback reports a length and writes no terminator. A PIN that would
                    // fill the buffer is refused with -1 rather than cut short: 6 characters need
                    // a size of at least 7.
                    if (length >= size) return -1;
                    memcpy(buffer, pin, length);
                    return length;
                },
                0);
        // The passphrase travels as the UI data and comes back as the callback's last argument.
        // The const_cast is harmless because the callback only reads it.
        OSSL_STORE_CTX* store = OSSL_STORE_open_ex(uri.c_str(), libctx, nullptr, ui, const_cast<char*>(passphrase),
                                                   nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = nullptr;
        // Takes the first private or public key object the store yields and skips other kinds. A
        // null result is the failure signal, with the reasons left in the error queue for the
        // caller.
        while (store && !pkey && !OSSL_STORE_eof(store)) {
            OSSL_STORE_INFO* info = OSSL_STORE_load(store);
            // get1 takes a reference of its own, so the key outlives the info object freed on the
            // next line.
            if (info && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) pkey = OSSL_STORE_INFO_get1_PKEY(info);
            OSSL_STORE_INFO_free(info);
            // A failed load need not mark the store as ended, so without this break the loop could
            // spin for ever.
            if (!info) break;
        }
        OSSL_STORE_close(store);
        // The store may use the UI method until it is closed, so the method is destroyed after
        // that.
        if (ui) UI_destroy_method(ui);
        return pkey;
    }

    // The public key as the default provider holds it, from its SubjectPublicKeyInfo.
    EVP_PKEY* PublicCopy(EVP_PKEY* pkey) {
        unsigned char* der = nullptr;
        int length = i2d_PUBKEY(pkey, &der);
        if (length <= 0) return nullptr;
        // d2i moves the pointer it is given, so a second one is passed and der keeps the address
        // that must be freed.
        const unsigned char* cursor = der;
        // The property query pins the copy to the default provider, so a later verification cannot
        // be answered by the provider under test.
        EVP_PKEY* copy = d2i_PUBKEY_ex(nullptr, &cursor, length, libctx, "provider=default");
        OPENSSL_free(der);
        return copy;
    }

    // Signs with EVP_DigestSign; the ID (when given) is set after init, as
    // pkeyutl and req set it.
    Bytes Sign(EVP_PKEY* pkey, const char* digest, const std::string& message, const std::string* id = nullptr) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // This context is created by the init call and belongs to md; freeing it separately would
        // free it twice.
        EVP_PKEY_CTX* pctx = nullptr;
        Bytes signature;
        size_t length = 0;
        if (EVP_DigestSignInit_ex(md, &pctx, digest, libctx, nullptr, pkey, nullptr) == 1 &&
            (!id || EVP_PKEY_CTX_set1_id(pctx, id->data(), id->size()) == 1) &&
            EVP_DigestSignUpdate(md, message.data(), message.size()) == 1 &&
            EVP_DigestSignFinal(md, nullptr, &length) == 1) {
            // The first final call gives only an upper bound. A DER-coded SM2 signature varies in
            // length, so the second call's length trims the buffer. An empty result means that
            // some step failed, and the tests check for it.
            signature.resize(length);
            if (EVP_DigestSignFinal(md, signature.data(), &length) == 1) signature.resize(length);
            else signature.clear();
        }
        EVP_MD_CTX_free(md);
        return signature;
    }

    bool Verify(EVP_PKEY* publicKey, const char* digest, const std::string& message, const Bytes& signature,
                const std::string& id) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(libctx, publicKey, "provider=default");
        // The ID is set before init, in contrast to Sign, and the context carries it into the
        // operation. RSA has no such ID, so its callers pass an empty string that is never used.
        if (EVP_PKEY_is_a(publicKey, "SM2")) EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
        // A context attached this way stays the caller's, so it is freed separately below, after
        // md.
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        bool ok = EVP_DigestVerifyInit_ex(md, nullptr, digest, libctx, "provider=default", publicKey, nullptr) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        // Several tests expect a refusal here; its errors must not turn up in the text of a later
        // check.
        ERR_clear_error();
        return ok;
    }
};

// Each ID is tried both ways: the signature must verify under its own ID and fail under another,
// which shows that the ID really enters the signed hash.
TEST_F(Provider, Sm2SignsOnTheKeyWithTheDefaultIdOrTheOneGiven) {
    EVP_PKEY* pkey = Load("pkcs11:token=Demo;object=Container0?pin-value=123456");
    ASSERT_NE(pkey, nullptr) << ErrorsWithData();
    EXPECT_TRUE(EVP_PKEY_is_a(pkey, "SM2"));
    EVP_PKEY* publicKey = PublicCopy(pkey);
    ASSERT_NE(publicKey, nullptr) << Errors();

    const std::string message = "a message signed on the key";
    Bytes byDefault = Sign(pkey, "SM3", message);
    ASSERT_FALSE(byDefault.empty()) << ErrorsWithData();
    EXPECT_TRUE(Verify(publicKey, "SM3", message, byDefault, kDefaultId));
    EXPECT_FALSE(Verify(publicKey, "SM3", message, byDefault, ""));

    const std::string alice = "ALICE123@YAHOO.COM";
    Bytes byAlice = Sign(pkey, "SM3", message, &alice);
    EXPECT_TRUE(Verify(publicKey, "SM3", message, byAlice, alice));
    EXPECT_FALSE(Verify(publicKey, "SM3", message, byAlice, kDefaultId));

    // With no message bytes the hash still covers the value derived from the ID and the public
    // key, so a valid signature must come out.
    Bytes empty = Sign(pkey, "SM3", "");
    EXPECT_TRUE(Verify(publicKey, "SM3", "", empty, kDefaultId));

    // Z is fixed once data has gone in: a later ID is refused, not ignored.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_ex(md, &pctx, "SM3", libctx, nullptr, pkey, nullptr), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(md, message.data(), message.size()), 1);
    EXPECT_LE(EVP_PKEY_CTX_set1_id(pctx, alice.data(), alice.size()), 0);
    EVP_MD_CTX_free(md);
    ERR_clear_error();

    // SM2 signs SM3 hashes only.
    EXPECT_TRUE(Sign(pkey, "SHA256", message).empty());
    ERR_clear_error();
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(pkey);
}

// Code that signs certificates or requests asks the signature context for this DER value and
// stores it beside the signature, so it is compared byte for byte.
TEST_F(Provider, SignatureAnswersItsAlgorithmIdentifier) {
    struct Case { const char* uri; const char* digest; Bytes der; };
    const Case cases[] = {
        {"pkcs11:object=Container0?pin-value=123456", "SM3",
         {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75}},
        {"pkcs11:id=%02?pin-value=123456", "SHA256",
         {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EVP_PKEY* pkey = Load(c.uri);
        ASSERT_NE(pkey, nullptr) << ErrorsWithData();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit_ex(md, &pctx, c.digest, libctx, nullptr, pkey, nullptr), 1) << Errors();
        unsigned char der[64];
        OSSL_PARAM params[] = {
            OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, der, sizeof der),
            OSSL_PARAM_END,
        };
        ASSERT_EQ(EVP_PKEY_CTX_get_params(pctx, params), 1);
        // return_size is the number of bytes the provider reports, so only that part of the
        // 64-byte buffer is compared; the rest is uninitialised.
        EXPECT_EQ(Bytes(der, der + params[0].return_size), c.der);
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(pkey);
    }
}

TEST_F(Provider, RsaSignsPkcs1OnlyAndOnlyPublicPartsLeave) {
    EVP_PKEY* pkey = Load("pkcs11:object=Container1;type=private?pin-value=123456");
    ASSERT_NE(pkey, nullptr) << ErrorsWithData();
    EXPECT_TRUE(EVP_PKEY_is_a(pkey, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
    EVP_PKEY* publicKey = PublicCopy(pkey);
    ASSERT_NE(publicKey, nullptr) << Errors();

    const std::string message = "signed with RSA on the key";
    for (const char* digest : {"SHA256", "SHA1", "SHA512"}) {
        SCOPED_TRACE(digest);
        Bytes signature = Sign(pkey, digest, message);
        // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes, whatever the
        // digest.
        ASSERT_EQ(signature.size(), 256u) << ErrorsWithData();
        EXPECT_TRUE(Verify(publicKey, digest, message, signature, ""));
    }

    // PSS cannot be asked of the key.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_ex(md, &pctx, "SHA256", libctx, nullptr, pkey, nullptr), 1);
    EXPECT_LE(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 0);
    EVP_MD_CTX_free(md);
    ERR_clear_error();

    // The private key alone is refused; "everything" gives the public parts.
    auto exported = [](const OSSL_PARAM params[], void* names) {
        // Records the name of each exported parameter followed by a space, up to the entry with a
        // null key, so modulus and exponent give "n e ". Any private part would show up as a
        // further name.
        for (const OSSL_PARAM* p = params; p->key; ++p) static_cast<std::string*>(names)->append(p->key).append(" ");
        return 1;
    };
    std::string names;
    EXPECT_EQ(EVP_PKEY_export(pkey, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, exported, &names), 0);
    // The string is still empty, so the refused export never reached the callback, and the next
    // export starts from a clean list.
    EXPECT_EQ(names, "");
    EXPECT_EQ(EVP_PKEY_export(pkey, OSSL_KEYMGMT_SELECT_ALL, exported, &names), 1);
    EXPECT_EQ(names, "n e ");
    ERR_clear_error();
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(pkey);
}

TEST_F(Provider, PinsAndAddressing) {
    // The passphrase callback supplies the PIN when the URI has none.
    EVP_PKEY* pkey = Load("pkcs11:object=Container0", kUserPin);
    EXPECT_NE(pkey, nullptr) << ErrorsWithData();
    EVP_PKEY_free(pkey);

    EXPECT_EQ(Load("pkcs11:object=Container0?pin-value=000000"), nullptr);
    std::string errors = ErrorsWithData();
    EXPECT_NE(errors.find("wrong user PIN for Demo, 4 tries left"), std::string::npos) << errors;
    // Read from the simulated key itself, so the count in the message is confirmed by what the key
    // holds: 5 - 1 = 4.
    EXPECT_EQ(vbus::KeyOf(key).State().applications[0].userPin.remainingRetries, 4u);

    struct Case { const char* uri; const char* error; };
    // The first three carry the right PIN, so only the address can be at fault. The fourth names
    // an existing pair but gives no PIN and no callback, and the last has an escape with one hex
    // digit instead of two.
    const Case refused[] = {
        {"pkcs11:token=Other?pin-value=123456", "no key pair on the attached keys matches"},
        {"pkcs11:id=%11?pin-value=123456", "no key pair on the attached keys matches"},   // an encryption pair
        {"pkcs11:object=Container0;vendor-x=1?pin-value=123456", "no key pair on the attached keys matches"},
        {"pkcs11:object=Container0", "no PIN"},
        {"pkcs11:object=Container%4", "cannot parse the URI"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(Load(c.uri), nullptr);
        // Reading empties the queue, so each case is judged by its own errors and not by those of
        // the case before.
        errors = ErrorsWithData();
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
    // A right PIN resets the count.
    pkey = Load("pkcs11:serial=" + serial + ";object=Container0?pin-value=123456");
    EXPECT_NE(pkey, nullptr) << ErrorsWithData();
    EVP_PKEY_free(pkey);
}

TEST_F(Provider, RemovedKeyFailsCleanly) {
    EVP_PKEY* pkey = Load("pkcs11:object=Container0?pin-value=123456");
    ASSERT_NE(pkey, nullptr) << ErrorsWithData();
    // The key object was loaded while the device was there and now outlives it; signing must fail
    // with an error, and freeing the object must still work.
    vbus::Unplug(key);
    EXPECT_TRUE(Sign(pkey, "SM3", "too late").empty());
    std::string errors = ErrorsWithData();
    EXPECT_NE(errors.find("signing on the key"), std::string::npos) << errors;
    EVP_PKEY_free(pkey);

    // A new load takes another path than the held key: it finds no device at all, and so reports a
    // different error from the failed signature.
    EXPECT_EQ(Load("pkcs11:object=Container0?pin-value=123456"), nullptr);
    errors = ErrorsWithData();
    EXPECT_NE(errors.find("no key is attached"), std::string::npos) << errors;
}

}  // namespace
