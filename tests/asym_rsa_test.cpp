// RSA on the virtual key through the real library: key generation, signing,
// verification, raw public-key operations, session-key export and key import.
// Every result is checked against OpenSSL's own RSA, SM4 and SHA-256.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "bytes.h"

using namespace testsupport;

namespace {

using testbytes::Bytes;
using testbytes::Concat;

// Length in bytes of a 2048-bit modulus, and so of a signature, a padded block and a wrapped
// session key under such a key.
constexpr ULONG kBlock = 256;
constexpr uint8_t kSlot = 1;   // Container1: a slot byte other than 0 shows up in every frame
// The first byte of a command frame. In the frames built here the slot follows these four opcodes,
// whereas the random command carries a byte count in that place.
constexpr uint8_t kOpPrivateKey = 178, kOpRead = 179, kOpGenerate = 222, kOpImport = 223;
constexpr uint8_t kOpRandom = 182, kOpSm4 = 186;

// ---- OpenSSL side ----

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Helpers that return a value use EXPECT, because GoogleTest's ASSERT macros need a function
// returning void. A failure is recorded and the helper carries on.
Bytes RandomBytes(size_t count) {
    Bytes bytes(count);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(count)), 1);
    return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One OpenSSL key pair per size for the whole run: generating 4096-bit keys is slow.
EVP_PKEY* OpensslKey(int bits) {
    // The map owns the keys until the process ends. Callers get a borrowed pointer and must not
    // free it or wrap it in a Pkey.
    static std::map<int, Pkey> keys;
    // Indexing inserts an empty Pkey for a size not seen before, and the next line fills it.
    Pkey& key = keys[bits];
    if (!key) key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    EXPECT_NE(key, nullptr);
    return key.get();
}

// Writes the number big-endian and left-padded with zeros to exactly `size` bytes. An exponent of
// 65537 with size 4 becomes 00 01 00 01. BN_bn2binpad returns -1 when the number does not fit,
// which the second check reports.
Bytes BigParam(const EVP_PKEY* key, const char* name, size_t size) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1);
    Bytes bytes(size);
    EXPECT_EQ(BN_bn2binpad(value, bytes.data(), static_cast<int>(size)), static_cast<int>(size));
    // OpenSSL allocated the number because `value` started as null, so it is released here. It is
    // wiped too, since this helper also fetches private parts such as d and the primes.
    BN_clear_free(value);
    return bytes;
}

// The public half as the SKF record carries it; the bytes after the modulus hold
// garbage, which every reader must ignore.
RSAPUBLICKEYBLOB PublicBlobOf(const EVP_PKEY* key) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xA5, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    Bytes n = BigParam(key, OSSL_PKEY_PARAM_RSA_N, blob.BitLen / 8);
    Bytes e = BigParam(key, OSSL_PKEY_PARAM_RSA_E, 4);
    // The modulus is left-aligned in its 512-byte field. With a 1024-bit key 128 bytes are copied
    // and the other 384 keep the 0xA5 fill.
    std::copy(n.begin(), n.end(), blob.Modulus);
    std::copy(e.begin(), e.end(), blob.PublicExponent);
    return blob;
}

// An OpenSSL public key made from a record the library wrote.
Pkey PublicKeyOf(const RSAPUBLICKEYBLOB& blob) {
    // BitLen decides how much of the field is read, so the record must be filled in before this is
    // called.
    BIGNUM* n = BN_bin2bn(blob.Modulus, static_cast<int>(blob.BitLen / 8), nullptr);
    BIGNUM* e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder stores a pointer to the number and copies the value no earlier than
    // OSSL_PARAM_BLD_to_param. Both numbers therefore have to live until that call is done.
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    // Ownership passes to the returned Pkey, which is empty if the import above failed.
    return Pkey(key);
}

Bytes Sha256(const Bytes& message) {
    Bytes digest(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    return digest;
}

// The DER DigestInfo of a SHA-256 hash, written out by hand: OpenSSL's
// verification builds its own, so a wrong prefix here fails the test.
Bytes Sha256DigestInfo(const Bytes& message) {
    // These 19 bytes plus the 32-byte hash make 51 bytes. The second byte, 0x31, is the DER length
    // of what follows it: 17 + 32 = 49.
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digest = Sha256(message);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Takes the message and not its hash, so OpenSSL hashes it and builds the expected block
// independently of Sha256DigestInfo. The results are compared with 1 because EVP calls can also
// return negative values, which would count as true.
bool OpensslVerifiesSha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to the digest context and is freed with it, so it gets no deleter of its own.
    EVP_PKEY_CTX* pctx = nullptr;
    return EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes OpensslSignSha256(EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
    // On input the size of the buffer, on output the size of the signature.
    size_t length = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()), 1);
    signature.resize(length);
    return signature;
}

// OpenSSL's raw RSA with no padding: the public operation m^e, or the private one.
Bytes OpensslRaw(EVP_PKEY* key, const Bytes& input, bool privateOperation) {
    // The input is a full block of the key's size, numerically below the modulus. Without padding
    // OpenSSL adds and strips nothing, so the two directions undo each other exactly. The tests
    // use this to open a signature into its block and to build a signature or a wrapped key from a
    // block of their own.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes output(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = output.size();
    if (privateOperation) {
        // Raw decryption computes c^d, the same arithmetic as a raw signature. It lets a test sign
        // a block that ordinary signing would not produce.
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), output.data(), &length, input.data(), input.size()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), output.data(), &length, input.data(), input.size()), 1);
    }
    output.resize(length);
    return output;
}

// The type-2 padding is random, so two calls with the same key and plain text give different
// results. With a 256-byte key at most 245 bytes fit.
Bytes OpensslPkcs1Encrypt(EVP_PKEY* key, const Bytes& plain) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes output(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = output.size();
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), output.data(), &length, plain.data(), plain.size()), 1);
    output.resize(length);
    return output;
}

Bytes OpensslPkcs1Decrypt(EVP_PKEY* key, const Bytes& cipher) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes output(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = output.size();
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    // A refusal by OpenSSL gives an empty result without failing the test here. The caller's check
    // for a 16-byte key turns it into a failure.
    if (EVP_PKEY_decrypt(ctx.get(), output.data(), &length, cipher.data(), cipher.size()) != 1) return {};
    output.resize(length);
    return output;
}

// With padding off the input must be a multiple of 16 bytes, otherwise the final step fails. The
// output is as long as the input.
Bytes Sm4Ecb(const Bytes& key, const Bytes& input, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes output(input.size() + 16);
    int length = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    // OpenSSL pads block ciphers by default, which would turn a 16-byte input into 32 bytes of
    // output.
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), output.data(), &length, input.data(), static_cast<int>(input.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), output.data() + length, &tail), 1);
    output.resize(static_cast<size_t>(length + tail));
    return output;
}

// The private-key record a provisioning tool builds for a 2048-bit OpenSSL key.
RSAPRIVATEKEYBLOB PrivateBlobOf(const EVP_PKEY* key) {
    // Starts from zeros, so the part of the 512-byte modulus field behind the 256 bytes of n is
    // zero. The fixed sizes below suit a 2048-bit key with two 1024-bit primes.
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = 2048;
    // Pads each number to a fixed width, so one that happens to start with a zero byte still lands
    // at the right place in its field.
    auto put = [&](BYTE* field, const char* name, size_t size) {
        Bytes value = BigParam(key, name, size);
        std::copy(value.begin(), value.end(), field);
    };
    put(blob.Modulus, OSSL_PKEY_PARAM_RSA_N, 256);
    put(blob.PublicExponent, OSSL_PKEY_PARAM_RSA_E, 4);
    put(blob.PrivateExponent, OSSL_PKEY_PARAM_RSA_D, 256);
    put(blob.Prime1, OSSL_PKEY_PARAM_RSA_FACTOR1, 128);
    put(blob.Prime2, OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
    put(blob.Prime1Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128);
    put(blob.Prime2Exponent, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128);
    put(blob.Coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
    return blob;
}

// The record SM4-ECB encrypted under the session key, zero-filled to `length` bytes.
Bytes EncryptedRecord(const RSAPRIVATEKEYBLOB& record, const Bytes& sessionKey, size_t length = 2320) {
    // The record is 2316 bytes, and the default of 2320 is the next multiple of 16 (145 blocks). A
    // smaller length would make the copy below run past the buffer.
    Bytes plain(length, 0);
    std::memcpy(plain.data(), &record, sizeof record);
    return Sm4Ecb(sessionKey, plain, true);
}

// A type-2 block as a wrapping key holds it: 0x00 0x02, non-zero padding, the zero
// separator at `separator`, then the key bytes.
Bytes TypeTwoBlock(size_t separator, const Bytes& tail) {
    Bytes block(kBlock);
    block[0] = 0x00;
    block[1] = 0x02;
    // Yields values from 1 to 250 and never zero, as i = 249 gives 250 and i = 250 gives 1. The
    // first zero after the leading byte is thus the separator.
    for (size_t i = 2; i < separator; ++i) block[i] = static_cast<uint8_t>(1 + i % 250);
    block[separator] = 0x00;
    // The tail repeats when there is room left. With a 16-byte key, separator 239 leaves exactly
    // 16 places, 238 leaves 17 and repeats the first key byte, and 240 leaves 15 and drops the
    // last one. An empty tail would divide by zero.
    for (size_t i = separator + 1; i < kBlock; ++i) block[i] = tail[(i - separator - 1) % tail.size()];
    return block;
}

// PKCS#1 v1.5 type 1 around `data`, as a signature block must look.
Bytes TypeOneBlock(const Bytes& data) {
    // Filling with 0xFF first leaves the padding in place once the header, separator and data are
    // written over it.
    Bytes block(kBlock, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // For 51 bytes of data the separator falls at 256 - 51 - 1 = 204, behind 202 bytes of 0xFF.
    // For 245 bytes it falls at 10, behind eight.
    block[kBlock - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
    return block;
}

// ---- wire side ----

Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// Ten bytes, with offset and length as 32-bit little-endian numbers. The private-key and import
// commands differ: they use a 16-bit offset and a one-byte length.
Bytes ReadFrame(uint32_t offset, uint32_t length) { return Concat({{kOpRead, kSlot}, Le32(offset), Le32(length)}); }

// Five header bytes and 128 bytes of the block, 133 in all. The offset counts bytes, so it is 0
// for the first half and 128 for the second.
Bytes HalfFrame(const Bytes& block, uint16_t offset) {
    return Concat(
        {{kOpPrivateKey, kSlot}, Le16(offset), {128}, Bytes(block.begin() + offset, block.begin() + offset + 128)});
}

// The frame as sent, and nothing but zeros after `expected`.
void ExpectFrame(const Bytes& sent, const Bytes& expected, const std::string& what) {
    // Fatal, because the comparisons below would otherwise run past a frame that is too short. It
    // leaves this helper but not the test that called it.
    ASSERT_GE(sent.size(), expected.size()) << what;
    EXPECT_EQ(Prefix(sent, expected.size()), expected) << what;
    auto isZero = [](uint8_t b) { return b == 0; };
    EXPECT_TRUE(std::all_of(sent.begin() + static_cast<long>(expected.size()), sent.end(), isZero))
        << what << ": bytes after the frame";
}

// Compares both the number and the order of the commands. A frame whose SetReport was made to fail
// does not appear in the log, so the expected lists end before it.
void ExpectOpcodes(const std::vector<uint8_t>& expected) {
    std::vector<uint8_t> opcodes;
    for (const Bytes& frame : SentFrames()) opcodes.push_back(frame[0]);
    EXPECT_EQ(opcodes, expected);
}

// ---- fixture: a key with an application whose user PIN is verified, and Container1 ----

class RsaTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
        LogInUser(id_);
        ASSERT_EQ(SKF_OpenApplication(device_, const_cast<char*>("APP"), &application_), SAR_OK);
        // The tests count on this container using key slot kSlot, which Slot() and the frame
        // builders name directly.
        ASSERT_EQ(SKF_CreateContainer(application_, const_cast<char*>("Container1"), &container_), SAR_OK);
        // Drops the exchanges made so far, so that a test counts and indexes nothing but its own.
        vbus::ClearLog();
    }

    // GoogleTest runs this even when an ASSERT in SetUp stopped halfway, hence the null checks.
    // Handles are closed in the reverse order of opening.
    void TearDown() override {
        if (container_) SKF_CloseContainer(container_);
        if (application_) SKF_CloseApplication(application_);
        if (device_) SKF_DisConnectDev(device_);
    }

    // A reference into the key's own state. Tests use it to see what the key holds without going
    // through the library.
    vkey::KeySlot& Slot() { return vbus::KeyOf(id_).State().keySlots[kSlot]; }

    // Also clears the log, so the first frame a test sees afterwards comes from its own next
    // command.
    RSAPUBLICKEYBLOB Generate() {
        RSAPUBLICKEYBLOB blob;
        EXPECT_EQ(SKF_GenRSAKeyPair(container_, 2048, &blob), SAR_OK);
        vbus::ClearLog();
        return blob;
    }

    // Resets the buffer to 256 bytes on each call, so one vector can serve for several signatures.
    // The reported length is checked here, leaving the return code to the caller.
    ULONG Sign(const Bytes& data, Bytes& signature) {
        signature.assign(kBlock, 0);
        ULONG length = kBlock;
        ULONG code = SKF_RSASignData(container_, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                                     signature.data(), &length);
        EXPECT_EQ(length, kBlock);
        return code;
    }

    // Takes its arguments by value because the library wants non-const pointers. The caller's
    // vectors stay unchanged and can be used again.
    ULONG Import(Bytes wrapped, Bytes encrypted) {
        return SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                    encrypted.data(), static_cast<ULONG>(encrypted.size()));
    }

    int id_ = 0;
    DEVHANDLE device_ = nullptr;
    HAPPLICATION application_ = nullptr;
    HCONTAINER container_ = nullptr;
};

// ---- key generation ----

TEST_F(RsaTest, GeneratedKeyIsReadBackInThreeChunksAndFillsTheWholeRecord) {
    RSAPUBLICKEYBLOB blob;
    // With this fill, a field the library left unwritten would show up in the checks below.
    std::memset(&blob, 0xCC, sizeof blob);
    ASSERT_EQ(SKF_GenRSAKeyPair(container_, 2048, &blob), SAR_OK);

    auto frames = SentFrames();
    // One command to generate, then 260 bytes (n and a 4-byte e) read as 128, 128 and 4.
    ASSERT_EQ(frames.size(), 4u);
    ExpectFrame(frames[0], {kOpGenerate, kSlot}, "generate");
    ExpectFrame(frames[1], ReadFrame(0, 128), "read 1");
    ExpectFrame(frames[2], ReadFrame(128, 128), "read 2");
    ExpectFrame(frames[3], ReadFrame(256, 4), "read 3");

    EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(blob.BitLen, 2048u);
    // Compared with the key's own modulus, so an error in joining the chunks cannot pass.
    EXPECT_EQ(Bytes(blob.Modulus, blob.Modulus + 256), Slot().rsaKey.n);
    EXPECT_TRUE(std::all_of(blob.Modulus + 256, blob.Modulus + 512, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), Bytes({0x00, 0x01, 0x00, 0x01}));
    EXPECT_TRUE(Slot().occupied);
    ExpectBalanced();
}

TEST_F(RsaTest, GenerationChecksItsArgumentsAndLeavesTheRecordAloneOnFailure) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xCC, sizeof blob);
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 1024, &blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 2048, nullptr), SAR_INVALIDPARAMERR);
    // A valid handle of another kind is refused with the same code as a null one.
    EXPECT_EQ(SKF_GenRSAKeyPair(device_, 2048, &blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 2048, &blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    // The key reports an output length other than 260 (the answer cut after its status).
    vbus::InjectFault(vbus::Step::ShortGetReport, 2);
    // The length field follows the two status bytes, so with the answer cut to 2 bytes the library
    // finds no 260 there. It stops without reading.
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 2048, &blob), SAR_FAIL);
    EXPECT_EQ(Exchanges(), 1);

    // The last chunk of the read fails: nothing is written.
    vbus::ClearLog();
    // Three reports pass first: the answer to the generate command and the first two chunks. The
    // fourth carries the last 4 bytes, so a full modulus has arrived when the failure comes.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 3);
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 2048, &blob), SAR_FAIL);
    EXPECT_EQ(Exchanges(), 4);
    // Covers all the failed calls above, since the record has not been refilled. The key bytes
    // must be gathered elsewhere and copied once the whole read has succeeded.
    EXPECT_TRUE(std::all_of(reinterpret_cast<BYTE*>(&blob), reinterpret_cast<BYTE*>(&blob + 1),
                            [](BYTE b) { return b == 0xCC; }));

    // Without a verified user PIN the key refuses, and its status comes through.
    vbus::KeyOf(id_).State().applications[0].verifiedPin.reset();
    // The PIN state was reset on the key itself while the library's handles stayed open, so the
    // refusal has to come from the key's status.
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 2048, &blob), SAR_USER_NOT_LOGGED_IN);
    ExpectBalanced();
}

// ---- signing ----

TEST_F(RsaTest, SignatureOverSha256DigestInfoVerifiesWithOpenssl) {
    RSAPUBLICKEYBLOB blob = Generate();
    Bytes message = Text("a message signed on the key");
    Bytes digestInfo = Sha256DigestInfo(message);
    Bytes signature;
    ASSERT_EQ(Sign(digestInfo, signature), SAR_OK);

    Pkey publicKey = PublicKeyOf(blob);
    // The key was given a DigestInfo, while OpenSSL starts from the message. Agreement therefore
    // covers the hash prefix, the padding and the private operation together.
    EXPECT_TRUE(OpensslVerifiesSha256(publicKey.get(), message, signature));
    EXPECT_FALSE(OpensslVerifiesSha256(publicKey.get(), Text("another message"), signature));

    // Two halves of the type-1 block in order, then the result read in two chunks.
    Bytes block = TypeOneBlock(digestInfo);
    auto frames = SentFrames();
    // Both halves must arrive before the key has a result, so the two reads come after them.
    ASSERT_EQ(frames.size(), 4u);
    ExpectFrame(frames[0], HalfFrame(block, 0), "first half");
    ExpectFrame(frames[1], HalfFrame(block, 128), "second half");
    ExpectFrame(frames[2], ReadFrame(0, 128), "read 1");
    ExpectFrame(frames[3], ReadFrame(128, 128), "read 2");

    // The library's own verification agrees, and needs no exchange.
    vbus::ClearLog();
    // The record goes in exactly as key generation wrote it. Verification takes the device handle,
    // not the container that signed.
    EXPECT_EQ(SKF_RSAVerify(device_, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                            signature.data(), kBlock),
              SAR_OK);
    EXPECT_EQ(Exchanges(), 0);
    ExpectBalanced();
}

TEST_F(RsaTest, SignBlockHasAtLeastEightPaddingBytes) {
    Pkey publicKey = PublicKeyOf(Generate());
    // The longest input: 256 bytes less 00, 01, eight bytes of 0xFF and the separator leave 245.
    Bytes longest(245, 0x5A);
    Bytes signature;
    ASSERT_EQ(Sign(longest, signature), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 4u);
    // 00 01, exactly eight FF, 00, then the data.
    EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].begin() + 17),
              Bytes({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x5A}));
    // The signature opened with OpenSSL's raw public operation is that very block.
    EXPECT_EQ(OpensslRaw(publicKey.get(), signature, false), TypeOneBlock(longest));

    // The other extreme: one byte of data is preceded by 252 bytes of 0xFF.
    Bytes one = {0x42};
    ASSERT_EQ(Sign(one, signature), SAR_OK);
    EXPECT_EQ(OpensslRaw(publicKey.get(), signature, false), TypeOneBlock(one));
}

TEST_F(RsaTest, SignRefusesBadLengthsBeforeAnyExchange) {
    Generate();
    // Longer than the 246 of the rejected row but shorter than the 1000 of a size query, which
    // therefore must not touch the data.
    Bytes data(300, 1);
    BYTE signature[kBlock];
    // A null output makes the call a size query, which succeeds whatever the data length and the
    // incoming size are. In each row the size ends up as 256, on refusal too, so a caller with a
    // 255-byte buffer learns what it needs.
    struct Row {
        ULONG dataLength;
        BYTE* output;
        ULONG size;
        ULONG code;
        ULONG sizeAfter;
    } rows[] = {
        {246, signature, kBlock, SAR_INDATALENERR, kBlock},
        {0, signature, kBlock, SAR_INDATALENERR, kBlock},
        {0, nullptr, 0, SAR_OK, kBlock},       // the size query does not look at the data length
        {246, nullptr, 7, SAR_OK, kBlock},
        {1000, nullptr, 0, SAR_OK, kBlock},
        {32, signature, 255, SAR_BUFFER_TOO_SMALL, kBlock},
    };
    for (const Row& row : rows) {
        ULONG size = row.size;
        EXPECT_EQ(SKF_RSASignData(container_, data.data(), row.dataLength, row.output, &size), row.code)
            << row.dataLength;
        EXPECT_EQ(size, row.sizeAfter) << row.dataLength;
    }
    ULONG size = kBlock;
    EXPECT_EQ(SKF_RSASignData(container_, nullptr, 32, signature, &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 32, signature, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSASignData(application_, data.data(), 32, signature, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

// The halves go in order; a failure ends the operation where it happens.
TEST_F(RsaTest, SignStopsAtTheFirstFailedExchange) {
    Generate();
    Bytes data(32, 7);
    BYTE signature[kBlock];
    // `skip` is the number of matching steps that pass before the fault. In the third row the
    // answer to the first half passes and the one to the second is cut to its status, so no output
    // length of 256 is seen and no read follows. In the last row two answers to the halves and one
    // chunk pass.
    struct Row {
        const char* what;
        vbus::Step step;
        int result;
        int skip;
        ULONG code;
        std::vector<uint8_t> opcodes;
    } rows[] = {
        {"first half refused", vbus::Step::SetReport, LIBUSB_ERROR_IO, 0, SAR_FAIL, {}},
        {"second half refused", vbus::Step::SetReport, LIBUSB_ERROR_IO, 1, SAR_FAIL, {kOpPrivateKey}},
        {"second half reports no result", vbus::Step::ShortGetReport, 2, 1, SAR_FAIL, {kOpPrivateKey, kOpPrivateKey}},
        {"second chunk of the read fails", vbus::Step::GetReport, LIBUSB_ERROR_IO, 3, SAR_FAIL,
         {kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead}},
    };
    for (const Row& row : rows) {
        vbus::ClearLog();
        vbus::InjectFault(row.step, row.result, row.skip);
        std::memset(signature, 0xEE, sizeof signature);
        // Deliberately not 256, so that a length written on a failed exchange would be noticed.
        ULONG size = 300;
        EXPECT_EQ(SKF_RSASignData(container_, data.data(), 32, signature, &size), row.code) << row.what;
        EXPECT_EQ(size, 300u) << row.what;
        ExpectOpcodes(row.opcodes);
    }
    // The first chunk of the signature stays where it was read to.
    EXPECT_NE(Bytes(signature, signature + 128), Bytes(128, 0xEE));
    EXPECT_EQ(Bytes(signature + 128, signature + 256), Bytes(128, 0xEE));

    // The key refuses the first half without a verified PIN: the second is not sent.
    vbus::ClearLog();
    vbus::KeyOf(id_).State().applications[0].verifiedPin.reset();
    ULONG size = kBlock;
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 32, signature, &size), SAR_USER_NOT_LOGGED_IN);
    ExpectOpcodes({kOpPrivateKey});
    ExpectBalanced();
}

// ---- verification in software ----

TEST_F(RsaTest, VerifyAcceptsOpensslSignaturesAndRejectsAnyChange) {
    EVP_PKEY* key = OpensslKey(2048);
    RSAPUBLICKEYBLOB blob = PublicBlobOf(key);
    Bytes message = Text("signed by OpenSSL");
    Bytes signature = OpensslSignSha256(key, message);
    Bytes data = Sha256DigestInfo(message);
    // The data and signature are copied, because the library takes non-const pointers and the same
    // originals are used for many variations.
    auto verify = [&](RSAPUBLICKEYBLOB& record, Bytes bytes, Bytes sig) {
        return SKF_RSAVerify(device_, &record, bytes.data(), static_cast<ULONG>(bytes.size()), sig.data(),
                             static_cast<ULONG>(sig.size()));
    };
    EXPECT_EQ(verify(blob, data, signature), SAR_OK);

    // A flipped bit in the signature opens to an unrelated block. Further down a flipped bit in
    // the data leaves the signature valid for a different block. Both must fail.
    Bytes changed = signature;
    changed[100] ^= 0x01;
    EXPECT_EQ(verify(blob, data, changed), SAR_FAIL);
    Bytes otherData = data;
    otherData.back() ^= 0x80;
    EXPECT_EQ(verify(blob, otherData, signature), SAR_FAIL);

    // The whole block counts: a signature over a block with one padding byte
    // changed carries the right digest and is still refused.
    Bytes forgedBlock = TypeOneBlock(data);
    // Byte 5 lies in the run of 0xFF, which spans bytes 2 to 203 for this 51-byte DigestInfo. The
    // data behind the separator is unchanged.
    forgedBlock[5] = 0xFE;
    EXPECT_EQ(verify(blob, data, OpensslRaw(key, forgedBlock, true)), SAR_FAIL);
    // A signature not below the modulus: OpenSSL refuses the operation itself.
    EXPECT_EQ(verify(blob, data, Bytes(kBlock, 0xFF)), SAR_FAIL);

    // AlgID is not looked at; BitLen and the signature length are.
    RSAPUBLICKEYBLOB otherAlg = blob;
    otherAlg.AlgID = SGD_SM2_1;
    EXPECT_EQ(verify(otherAlg, data, signature), SAR_OK);
    // The signature has the right 256 bytes here, so the code can come from nothing but the
    // record's BitLen of 1024.
    RSAPUBLICKEYBLOB shortKey = PublicBlobOf(OpensslKey(1024));
    EXPECT_EQ(verify(shortKey, data, signature), SAR_INDATALENERR);
    EXPECT_EQ(verify(blob, data, Bytes(signature.begin(), signature.end() - 1)), SAR_INDATALENERR);
    // One byte more than a type-1 block can hold, the same limit as for signing.
    EXPECT_EQ(verify(blob, Bytes(246, 1), signature), SAR_INDATALENERR);
    EXPECT_EQ(SKF_RSAVerify(device_, &blob, data.data(), 0, signature.data(), kBlock), SAR_INDATALENERR);

    EXPECT_EQ(SKF_RSAVerify(device_, nullptr, data.data(), 51, signature.data(), kBlock), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAVerify(device_, &blob, nullptr, 51, signature.data(), kBlock), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAVerify(device_, &blob, data.data(), 51, nullptr, kBlock), SAR_INVALIDPARAMERR);
    // Signing needs the container. Verification uses no key from it and refuses its handle.
    EXPECT_EQ(SKF_RSAVerify(container_, &blob, data.data(), 51, signature.data(), kBlock), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

// ---- raw public-key operation in software ----

TEST_F(RsaTest, PublicKeyOperationMatchesOpensslForEverySize) {
    for (int bits : {1024, 2048, 4096}) {
        EVP_PKEY* key = OpensslKey(bits);
        RSAPUBLICKEYBLOB blob = PublicBlobOf(key);
        ULONG size = static_cast<ULONG>(bits / 8);
        Bytes input = RandomBytes(size);
        // The modulus has its top bit set, so a first byte of zero keeps a random input below it.
        input[0] = 0x00;   // below the modulus

        ULONG length = 0;
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, input.data(), size, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, size);
        // Eight guard bytes follow the result. The returned length must shrink from size + 8 to
        // size and the guard bytes must keep their fill.
        Bytes output(size + 8, 0xEE);
        length = static_cast<ULONG>(output.size());
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, input.data(), size, output.data(), &length), SAR_OK)
            << bits;
        EXPECT_EQ(length, size);
        EXPECT_EQ(Bytes(output.begin(), output.begin() + size), OpensslRaw(key, input, false)) << bits;
        EXPECT_EQ(Bytes(output.begin() + size, output.end()), Bytes(8, 0xEE)) << bits;
    }
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(RsaTest, PublicKeyOperationChecksSizesInOrder) {
    RSAPUBLICKEYBLOB blob = PublicBlobOf(OpensslKey(1024));
    // A first byte of 0x01 keeps this input below the 1024-bit modulus, so the refusals below come
    // from lengths and pointers.
    Bytes input(200, 0x01);
    Bytes output(200, 0xEE);
    ULONG length = 0;
    // A 127-byte input is the wrong length, also for a size query.
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, input.data(), 127, nullptr, &length), SAR_INDATALENERR);
    // One byte short: the length is raised to the 128 needed and the output is left alone.
    length = 127;
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, input.data(), 128, output.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(output, Bytes(200, 0xEE));

    // Sizes MakePublicRsa refuses; the length test comes first and uses BitLen / 8.
    struct Row {
        ULONG bitLen;
        ULONG alg;
        ULONG code;
    } rows[] = {{1016, SGD_RSA, SAR_INVALIDPARAMERR}, {1028, SGD_RSA, SAR_INVALIDPARAMERR},
                {4104, SGD_RSA, SAR_INVALIDPARAMERR}, {1024, SGD_SM2_1, SAR_INVALIDPARAMERR}};
    for (const Row& row : rows) {
        RSAPUBLICKEYBLOB bad = blob;
        bad.BitLen = row.bitLen;
        bad.AlgID = row.alg;
        // Input and buffer are sized from the row's own BitLen so that the length tests pass and
        // the refusal comes from building the key. 1028 / 8 rounds down to 128, and 4104 / 8 is
        // 513, one more than the modulus field holds.
        Bytes big(row.bitLen / 8, 0x01);
        length = static_cast<ULONG>(big.size());
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &bad, big.data(), length, big.data(), &length), row.code)
            << row.bitLen;
    }
    // An input not below the modulus.
    Bytes tooBig(128, 0xFF);
    length = 128;
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, tooBig.data(), 128, output.data(), &length), SAR_FAIL);

    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, nullptr, input.data(), 128, output.data(), &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, nullptr, 128, output.data(), &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device_, &blob, input.data(), 128, output.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(nullptr, &blob, input.data(), 128, output.data(), &length),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
}

// ---- session-key export ----

TEST_F(RsaTest, ExportedSessionKeyDecryptsWithOpensslToTheKeyOfTheHandle) {
    // Both sizes work because the wrapping is done in software with the given public key. The
    // container's own signing is tied to 256-byte blocks.
    for (int bits : {2048, 1024}) {
        vbus::ClearLog();
        EVP_PKEY* key = OpensslKey(bits);
        RSAPUBLICKEYBLOB blob = PublicBlobOf(key);
        ULONG size = static_cast<ULONG>(bits / 8);
        HANDLE session = nullptr;
        ULONG length = 0;
        // With a null output the call reports the size. It must not draw a session key or create a
        // handle, as the next checks show.
        ASSERT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, nullptr, &length, &session), SAR_OK);
        EXPECT_EQ(length, size);
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(Exchanges(), 0);

        Bytes wrapped(size);
        // `length` still holds the size from the query, which matches the buffer exactly.
        ASSERT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session), SAR_OK);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(length, size);
        auto frames = SentFrames();
        // Drawing 16 random bytes is the one exchange. The session key is then wrapped by the
        // library.
        ASSERT_EQ(frames.size(), 1u);
        ExpectFrame(frames[0], {kOpRandom, 16}, "random");

        // The matching private key is held by OpenSSL, so the test can recover the session key
        // without asking the library for it.
        Bytes sessionKey = OpensslPkcs1Decrypt(key, wrapped);
        ASSERT_EQ(sessionKey.size(), 16u) << bits;

        // The handle encrypts with exactly that key.
        Bytes plain = Text("sixteen bytes!!!");
        // Zeroed: ECB uses no IV, and the 16-byte text needs no padding.
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(SKF_EncryptInit(session, param), SAR_OK);
        Bytes cipher(16);
        ULONG cipherLength = 16;
        ASSERT_EQ(SKF_Encrypt(session, plain.data(), 16, cipher.data(), &cipherLength), SAR_OK);
        EXPECT_EQ(cipher, Sm4Ecb(sessionKey, plain, true)) << bits;
        EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
    }
    ExpectBalanced();
}

TEST_F(RsaTest, SessionKeyExportChecksAndFailures) {
    RSAPUBLICKEYBLOB blob = PublicBlobOf(OpensslKey(2048));
    Bytes wrapped(300, 0xEE);
    HANDLE session = nullptr;
    ULONG length = 300;
    // CBC is accepted here as well as ECB, though key import takes ECB alone. The buffer may be
    // larger than the 256 bytes needed.
    ASSERT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_CBC, &blob, wrapped.data(), &length, &session), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
    vbus::ClearLog();
    // Cleared so that the final check for a null handle speaks for the failing calls and not for
    // this first export.
    session = nullptr;
    for (ULONG alg : {ULONG{SGD_SM4_CFB}, ULONG{SGD_HMAC_KEY}, ULONG{SGD_SM1_ECB}, ULONG{0}}) {
        // Reset for each algorithm, so that no row can be refused for its buffer size.
        length = 300;
        EXPECT_EQ(SKF_RSAExportSessionKey(container_, alg, &blob, wrapped.data(), &length, &session),
                  SAR_INVALIDPARAMERR)
            << alg;
    }
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, nullptr, wrapped.data(), &length, &session),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, wrapped.data(), nullptr, &session),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, wrapped.data(), &length, nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_RSAExportSessionKey(device_, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session),
              SAR_INVALIDHANDLEERR);
    length = 255;
    // The successful export above wrote into this buffer. It is filled anew to show that a size
    // error writes nothing.
    std::fill(wrapped.begin(), wrapped.end(), 0xEE);
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(wrapped, Bytes(300, 0xEE));
    EXPECT_EQ(Exchanges(), 0);

    // A record MakePublicRsa refuses is found only after the random bytes are drawn.
    RSAPUBLICKEYBLOB bad = blob;
    // 2044 / 8 gives 255, so the 300-byte buffer passes the size test. The number of bits is not a
    // multiple of 8, which is noticed when the key is built.
    bad.BitLen = 2044;
    length = 300;
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &bad, wrapped.data(), &length, &session),
              SAR_INVALIDPARAMERR);
    // The log was last cleared before the argument checks, so this also shows that none of them
    // sent a command.
    ExpectOpcodes({kOpRandom});
    // The random draw fails: its code, and no handle.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO);
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session),
              SAR_FAIL);
    EXPECT_EQ(session, nullptr);
    ExpectBalanced();
}

// ---- key import ----

class RsaImportTest : public RsaTest {
protected:
    void SetUp() override {
        RsaTest::SetUp();
        // The container's private half stays in the key, and the test has just the public half.
        // What it wraps can be opened again by the key's private operation.
        wrappingKey_ = PublicKeyOf(Generate());
        sessionKey_ = RandomBytes(16);
    }

    // An ordinary type-2 block around the 16-byte key. The random padding makes each call's result
    // different.
    Bytes WrappedSessionKey() { return OpensslPkcs1Encrypt(wrappingKey_.get(), sessionKey_); }

    // A block the key's private operation turns the wrapped bytes into: the
    // public operation of OpenSSL wraps any block below the modulus.
    Bytes WrappedBlock(const Bytes& block) { return OpensslRaw(wrappingKey_.get(), block, false); }

    // Matches the container until an import succeeds. From then on the container holds the
    // imported pair, and anything wrapped with this key no longer opens.
    Pkey wrappingKey_;
    Bytes sessionKey_;
};

TEST_F(RsaImportTest, ImportedOpensslKeySignsForOpenssl) {
    EVP_PKEY* imported = OpensslKey(2048);
    RSAPRIVATEKEYBLOB record = PrivateBlobOf(imported);
    Bytes wrapped = WrappedSessionKey();
    ASSERT_EQ(Import(wrapped, EncryptedRecord(record, sessionKey_)), SAR_OK);

    // Unwrap: two halves and a two-chunk read; then n, d, e in five chunks.
    auto frames = SentFrames();
    // Two halves and two reads recover the session key, and five chunks then store the new pair.
    ASSERT_EQ(frames.size(), 9u);
    // The key takes n, d and e joined into 516 bytes. This is not the order of the record, where e
    // stands before d, and the primes and CRT values are not sent.
    Bytes string = Concat({Bytes(record.Modulus, record.Modulus + 256),
                           Bytes(record.PrivateExponent, record.PrivateExponent + 256),
                           Bytes(record.PublicExponent, record.PublicExponent + 4)});
    ExpectFrame(frames[0], HalfFrame(wrapped, 0), "first half");
    ExpectFrame(frames[1], HalfFrame(wrapped, 128), "second half");
    ExpectFrame(frames[2], ReadFrame(0, 128), "read 1");
    ExpectFrame(frames[3], ReadFrame(128, 128), "read 2");
    const uint16_t offsets[] = {0, 128, 256, 384, 512};
    for (int i = 0; i < 5; ++i) {
        uint16_t offset = offsets[i];
        // The fifth chunk starts at 512 and holds just the 4 bytes of e.
        uint8_t length = offset == 512 ? 4 : 128;
        ExpectFrame(frames[4 + i],
                    Concat({{kOpImport, kSlot}, Le16(offset), {length},
                            Bytes(string.begin() + offset, string.begin() + offset + length)}),
                    "import chunk " + std::to_string(i));
    }

    Bytes message = Text("signed with an imported key");
    Bytes signature;
    // Verified below with the imported OpenSSL key, so it proves that the container now signs with
    // the new pair and not with the one from SetUp.
    ASSERT_EQ(Sign(Sha256DigestInfo(message), signature), SAR_OK);
    EXPECT_TRUE(OpensslVerifiesSha256(imported, message, signature));
    ExpectBalanced();
}

// Only the blocks that hold the record are decrypted: a caller's length of 2^31
// or more, with the record at the start of the buffer, imports the same pair
// (the buffer here is the record's 2320 bytes, so reading past it shows too).
TEST_F(RsaImportTest, HugeEncryptedLengthDecryptsOnlyTheRecord) {
    EVP_PKEY* imported = OpensslKey(2048);
    Bytes encrypted = EncryptedRecord(PrivateBlobOf(imported), sessionKey_);
    ASSERT_EQ(encrypted.size(), 2320u);
    EVP_PKEY* containerKey = wrappingKey_.get();
    // Both values are multiples of 16 and pass the length test. Neither fits a signed 32-bit int,
    // the type OpenSSL's cipher calls use for lengths.
    for (ULONG claimed : {0x80000000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(claimed);
        // Wrapped anew in each round, because the first import replaces the pair that has to
        // unwrap the second.
        Bytes wrapped = OpensslPkcs1Encrypt(containerKey, sessionKey_);
        vbus::ClearLog();
        // Called directly because the Import helper would pass the real size of the vector.
        ASSERT_EQ(SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, wrapped.data(), 256, encrypted.data(), claimed),
                  SAR_OK);
        EXPECT_EQ(SentFrames().size(), 9u);
        Bytes message = Text("signed after a huge length");
        Bytes signature;
        ASSERT_EQ(Sign(Sha256DigestInfo(message), signature), SAR_OK);
        EXPECT_TRUE(OpensslVerifiesSha256(imported, message, signature));
        containerKey = imported;  // the next unwrap is done by the imported pair
    }
}

TEST_F(RsaImportTest, ArgumentsAreCheckedBeforeAnyExchange) {
    Bytes wrapped = WrappedSessionKey();
    Bytes encrypted(4000, 0);
    // The record takes 2316 bytes. 2304 is 144 full blocks but too short, and 2316 and 2328 are
    // long enough but not whole blocks. The wrapped key must be exactly 256 bytes, and ECB is the
    // one mode accepted.
    struct Row {
        ULONG alg;
        ULONG wrappedLength;
        ULONG encryptedLength;
    } rows[] = {
        {SGD_SM4_ECB, 256, 2316},   // not a multiple of 16
        {SGD_SM4_ECB, 256, 2304},   // shorter than the record
        {SGD_SM4_ECB, 256, 2328},
        {SGD_SM4_ECB, 255, 2320},
        {SGD_SM4_ECB, 257, 2320},
        {SGD_SM4_CBC, 256, 2320},
        {SGD_SM1_ECB, 256, 2320},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SKF_ImportRSAKeyPair(container_, row.alg, wrapped.data(), row.wrappedLength, encrypted.data(),
                                       row.encryptedLength),
                  SAR_INVALIDPARAMERR)
            << row.wrappedLength << " " << row.encryptedLength;
    EXPECT_EQ(SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, nullptr, 256, encrypted.data(), 2320),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, wrapped.data(), 256, nullptr, 2320),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportRSAKeyPair(application_, SGD_SM4_ECB, wrapped.data(), 256, encrypted.data(), 2320),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    // A longer record is accepted; bytes past the 2316 are not looked at.
    EVP_PKEY* imported = OpensslKey(2048);
    // 2400 is 150 blocks, with 84 zero bytes behind the record.
    ASSERT_EQ(Import(wrapped, EncryptedRecord(PrivateBlobOf(imported), sessionKey_, 2400)), SAR_OK);
}

// The unwrapped block must hold a 16-byte key behind 237 padding bytes. Nothing is
// stored otherwise.
TEST_F(RsaImportTest, UnwrappedBlockOfTheWrongShapeIsRefused) {
    Bytes encrypted = EncryptedRecord(PrivateBlobOf(OpensslKey(2048)), sessionKey_);
    // A 16-byte key at the end puts the separator at 256 - 16 - 1 = 239, with padding in bytes 2
    // to 238.
    Bytes good = TypeTwoBlock(239, sessionKey_);
    Bytes typeOne = good;
    typeOne[1] = 0x01;
    Bytes noSeparator = TypeTwoBlock(239, sessionKey_);
    // Any zero found now would lie inside the key bytes, too far back for a 16-byte key.
    noSeparator[239] = 0x33;
    Bytes zeroAtTwo = good;
    // The zero at 239 is still there. It is the first zero that counts, so finding a zero at the
    // right place is not enough.
    zeroAtTwo[2] = 0x00;
    struct Row {
        const char* what;
        Bytes block;
    } rows[] = {
        {"separator at 238", TypeTwoBlock(238, sessionKey_)},
        {"separator at 240", TypeTwoBlock(240, sessionKey_)},
        {"block type 1", typeOne},
        {"no separator", noSeparator},
        {"separator at 2", zeroAtTwo},
    };
    // The modulus of the container's present pair, used to show that a refused import does not
    // replace it.
    Bytes before = Slot().rsaKey.n;
    for (const Row& row : rows) {
        vbus::ClearLog();
        EXPECT_EQ(Import(WrappedBlock(row.block), encrypted), SAR_FAIL) << row.what;
        // The shape can be judged only after both chunks are read. No import command may follow.
        ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead});
    }
    EXPECT_EQ(Slot().rsaKey.n, before);

    // The same through injected answers to the second chunk of the read, after a
    // real first chunk (0x00 0x02 and non-zero padding): the separator moved to 238
    // or 240, and the second chunk cut short so that bytes from 238 on read as zeros.
    for (size_t separator : {238, 240}) {
        vbus::ClearLog();
        Bytes block = TypeTwoBlock(separator, sessionKey_);
        // An answer is two status bytes, zero for success, and then the data. Here that is bytes
        // 128 to 255 of the block.
        Bytes answer = Concat({{0, 0}, Bytes(block.begin() + 128, block.end())});
        // Lets the answers to both halves and to the first chunk pass and replaces the fourth.
        vbus::OverrideNextResponse(answer, 3);
        EXPECT_EQ(Import(WrappedSessionKey(), encrypted), SAR_FAIL) << separator;
        ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead});
    }
    vbus::ClearLog();
    // Two status bytes and 110 bytes of data: 128 + 110 = 238, so the zeros begin one place before
    // the proper separator.
    vbus::InjectFault(vbus::Step::ShortGetReport, 2 + 110, 3);
    EXPECT_EQ(Import(WrappedSessionKey(), encrypted), SAR_FAIL);
    ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead});
    EXPECT_EQ(Slot().rsaKey.n, before);

    // The well-formed block passes.
    vbus::ClearLog();
    // Takes the same route as the refused blocks, which shows that their shape was the reason for
    // the refusal.
    EXPECT_EQ(Import(WrappedBlock(good), encrypted), SAR_OK);
    EXPECT_NE(Slot().rsaKey.n, before);
}

TEST_F(RsaImportTest, RecordMustBeAnRsa2048PrivateKey) {
    struct Row {
        ULONG alg;
        ULONG bits;
    } rows[] = {{SGD_SM2_1, 2048}, {SGD_RSA, 1024}, {SGD_RSA, 4096}};
    for (const Row& row : rows) {
        vbus::ClearLog();
        RSAPRIVATEKEYBLOB record = PrivateBlobOf(OpensslKey(2048));
        record.AlgID = row.alg;
        record.BitLen = row.bits;
        // AlgID and BitLen are readable only after the session key is unwrapped and the record
        // decrypted. The refusal is a parameter error, yet the four unwrap commands have already
        // been sent.
        EXPECT_EQ(Import(WrappedSessionKey(), EncryptedRecord(record, sessionKey_)), SAR_INVALIDPARAMERR);
        ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead});
    }
    // Decrypted under the wrong key, the header is garbage.
    vbus::ClearLog();
    // The unwrap itself succeeds. A random key gives the expected AlgID and BitLen by chance in
    // about one of 2^64 cases.
    EXPECT_EQ(Import(WrappedSessionKey(), EncryptedRecord(PrivateBlobOf(OpensslKey(2048)), RandomBytes(16))),
              SAR_INVALIDPARAMERR);
    ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead});
}

TEST_F(RsaImportTest, StoringStopsAtTheFirstFailedChunk) {
    Bytes encrypted = EncryptedRecord(PrivateBlobOf(OpensslKey(2048)), sessionKey_);
    // Six sends pass first: two halves, two reads and two import chunks.
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 6);   // the third 223
    EXPECT_EQ(Import(WrappedSessionKey(), encrypted), SAR_FAIL);
    ExpectOpcodes({kOpPrivateKey, kOpPrivateKey, kOpRead, kOpRead, kOpImport, kOpImport});

    // The unwrap refused by the key: its status, nothing more sent.
    vbus::ClearLog();
    vbus::KeyOf(id_).State().applications[0].verifiedPin.reset();
    // Refused at the first half, before the record is decrypted.
    EXPECT_EQ(Import(WrappedSessionKey(), encrypted), SAR_USER_NOT_LOGGED_IN);
    ExpectOpcodes({kOpPrivateKey});
    ExpectBalanced();
}

// ---- the key's side of the commands, straight through Key::Execute ----

class RsaKeyModelTest : public ::testing::Test {
protected:
    // Sets up by hand what the other fixtures reach through the library: application 0 exists, is
    // selected and has its user PIN verified. No bus is involved, so these tests see the key's raw
    // status numbers.
    void SetUp() override {
        vkey::Application& application = key_.State().applications[0];
        application.used = true;
        application.name = "APP";
        key_.State().selectedApplication = 0;
        application.verifiedPin = vkey::PinType::User;
    }

    // The status is a signed 16-bit little-endian number in the first two bytes: 92 FF is -110.
    // Execute is told that the command has 256 bytes, so callers must pad it with Padded first.
    int16_t Run(const Bytes& command, Bytes* answer = nullptr) {
        Bytes report = key_.Execute(command.data(), 256);
        if (answer) *answer = report;
        return static_cast<int16_t>(report[0] | (report[1] << 8));
    }

    Bytes Padded(Bytes command) {
        command.resize(256, 0);
        return command;
    }

    vkey::Key key_;
};

TEST_F(RsaKeyModelTest, PrivateKeyCommandsCheckLengthsSlotLoginAndOrder) {
    Bytes half(128, 0x11);
    // The 128 data bytes are present whatever length the command claims, so a wrong length is
    // judged by its field alone.
    auto halfCommand = [&](uint8_t slot, uint16_t offset, uint8_t length) {
        return Padded(Concat({{kOpPrivateKey, slot}, Le16(offset), {length}, half}));
    };
    // Has to come before the generate command below, while the slot is still empty.
    EXPECT_EQ(Run(halfCommand(0, 0, 128)), -110);    // no RSA key in the slot
    Bytes answer;
    ASSERT_EQ(Run(Padded({kOpGenerate, 0}), &answer), 0);
    // The output length follows the status as a 32-bit little-endian number: 260 for n and e.
    EXPECT_EQ(Bytes(answer.begin() + 2, answer.begin() + 6), Le32(260));
    EXPECT_EQ(Run(halfCommand(0, 128, 128)), -114);  // second half without a first
    EXPECT_EQ(Run(halfCommand(0, 0, 127)), -912);
    EXPECT_EQ(Run(halfCommand(0, 64, 128)), -913);
    EXPECT_EQ(Run(halfCommand(3, 0, 128)), -913);
    ASSERT_EQ(Run(halfCommand(0, 0, 128), &answer), 0);
    // The first half produces nothing yet. It also discards the result left by key generation, so
    // an old output cannot be read in the middle of an operation.
    EXPECT_EQ(Bytes(answer.begin() + 2, answer.begin() + 6), Le32(0));
    EXPECT_TRUE(key_.State().keySlots[0].lastOutput.empty());
    ASSERT_EQ(Run(halfCommand(0, 128, 128), &answer), 0);
    // The result is ready when the second half arrives. The block is 0x11 throughout, so it is
    // below a modulus whose top bit is set.
    EXPECT_EQ(Bytes(answer.begin() + 2, answer.begin() + 6), Le32(256));
    EXPECT_EQ(key_.State().keySlots[0].lastOutput.size(), 256u);

    key_.State().applications[0].verifiedPin.reset();
    // The same half was accepted above, so the login is what makes the difference here.
    EXPECT_EQ(Run(halfCommand(0, 0, 128)), -99);
    EXPECT_EQ(Run(Padded({kOpGenerate, 0})), -99);
    EXPECT_EQ(Run(Padded(Concat({{kOpImport, 0}, Le16(0), {4}, {1, 2, 3, 4}}))), -99);
}

TEST_F(RsaKeyModelTest, ImportTakesChunksInOrderAndOnlyAWorkingPair) {
    RSAPRIVATEKEYBLOB record = PrivateBlobOf(OpensslKey(2048));
    Bytes string = Concat({Bytes(record.Modulus, record.Modulus + 256),
                           Bytes(record.PrivateExponent, record.PrivateExponent + 256),
                           Bytes(record.PublicExponent, record.PublicExponent + 4)});
    auto chunk = [&](const Bytes& source, uint16_t offset, uint8_t length) {
        return Padded(Concat({{kOpImport, 2}, Le16(offset), {length},
                              Bytes(source.begin() + offset, source.begin() + offset + length)}));
    };
    // An import has to begin at offset 0, and each later chunk must start where the previous one
    // ended.
    EXPECT_EQ(Run(chunk(string, 128, 128)), -114);   // not where the last chunk ended
    EXPECT_EQ(Run(Padded({kOpImport, 2, 0, 0, 0})), -912);
    // Four full chunks cover 512 of the 516 bytes. The slot must stay unoccupied until the 4 bytes
    // of e complete the pair.
    for (uint16_t offset = 0; offset < 512; offset += 128) ASSERT_EQ(Run(chunk(string, offset, 128)), 0);
    EXPECT_FALSE(key_.State().keySlots[2].occupied);
    ASSERT_EQ(Run(chunk(string, 512, 4)), 0);
    EXPECT_TRUE(key_.State().keySlots[2].occupied);
    EXPECT_EQ(key_.State().keySlots[2].rsaKey.d, Bytes(string.begin() + 256, string.begin() + 512));

    // A d that does not belong to n is refused, and the stored pair stays.
    Bytes broken = string;
    // Byte 300 is byte 44 of d, as d starts at 256. The modulus and e stay correct.
    broken[300] ^= 0x01;
    // The chunks are accepted one by one, because n and d can be tested against each other only
    // with e at hand. The refusal comes with the last chunk.
    for (uint16_t offset = 0; offset < 512; offset += 128) ASSERT_EQ(Run(chunk(broken, offset, 128)), 0);
    EXPECT_EQ(Run(chunk(broken, 512, 4)), -913);
    // The incoming pair must be collected apart from the stored one, which is replaced after the
    // test has passed.
    EXPECT_EQ(key_.State().keySlots[2].rsaKey.d, Bytes(string.begin() + 256, string.begin() + 512));
}

}  // namespace
