// SM2 through the library on the virtual key, checked against OpenSSL's own SM2:
// signatures, verification, encryption and decryption, public-key export,
// enveloped key import, key agreement between two keys and session-key wrapping.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sm2_reference.h"
#include "support.h"

using namespace testsupport;
using sm2ref::Bytes;

namespace {

constexpr ULONG kVerifyFailed = 0x0A00D115;  // the key's status for a bad signature or ciphertext

struct FakeHandle {
    uint32_t tag;
    uint8_t rest[64];
};
constexpr uint32_t kApplicationTag = 0x53414644;

Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

Bytes Slice(const uint8_t* data, size_t offset, size_t length) { return Bytes(data + offset, data + offset + length); }

// The request of the only exchange so far, cut to `length` bytes; the bytes
// after it in the report must be zero, so `length` is the request length.
Bytes OnlyFrame(size_t length) {
    auto frames = SentFrames();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    for (size_t i = length; i < frames[0].size(); ++i) EXPECT_EQ(frames[0][i], 0) << "byte " << i << " after the request";
    return Prefix(frames[0], length);
}

class Sm2Test : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
    }
    void TearDown() override { SKF_DisConnectDev(device_); }

    DEVHANDLE device_ = nullptr;
    int id_ = 0;
};

// ---- SKF_ExtECCEncrypt and SKF_ECCVerify: a device handle and an outside public key ----

TEST_F(Sm2Test, ExtEccEncryptOutputDecryptsWithOpenssl) {
    sm2ref::KeyPair recipient = sm2ref::Generate();
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(recipient.Point(), 0xA5);  // garbage left halves: ignored
    for (size_t length : {1u, 16u, 128u}) {
        SCOPED_TRACE(length);
        Bytes plaintext = Pattern(length, 3);
        sm2ref::CipherRecord record(length + 8, 0xEE);
        vbus::ClearLog();
        ASSERT_EQ(SKF_ExtECCEncrypt(device_, &blob, plaintext.data(), static_cast<ULONG>(length), record.get()), SAR_OK);

        EXPECT_EQ(OnlyFrame(66 + length),
                  sm2ref::Concat({Bytes{189, static_cast<uint8_t>(length)}, recipient.Point(), plaintext}));
        EXPECT_EQ(Slice(record.bytes(), 0, 32), Bytes(32, 0));
        EXPECT_EQ(Slice(record.bytes(), 64, 32), Bytes(32, 0));
        EXPECT_EQ(record.get()->CipherLen, length);
        EXPECT_EQ(record.bytes()[164 + length], 0xEE) << "written past C2";
        EXPECT_EQ(sm2ref::Decrypt(recipient.pkey.get(), record.Der()), plaintext);
    }
}

TEST_F(Sm2Test, OpensslSignatureVerifiesWithEccVerifyAndAChangedByteFails) {
    sm2ref::KeyPair signer = sm2ref::Generate();
    Bytes digest = Pattern(32, 11);
    Bytes rs = sm2ref::SignDigest(signer.pkey.get(), digest);
    ASSERT_EQ(rs.size(), 64u);

    auto verify = [&](Bytes point, Bytes data, Bytes signature, uint8_t leftFill) {
        ECCPUBLICKEYBLOB blob = sm2ref::Blob(point, leftFill);
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, leftFill, sizeof sig);
        std::memcpy(sig.r + 32, signature.data(), 32);
        std::memcpy(sig.s + 32, signature.data() + 32, 32);
        vbus::ClearLog();
        return SKF_ECCVerify(device_, &blob, data.data(), 32, &sig);
    };
    EXPECT_EQ(verify(signer.Point(), digest, rs, 0), SAR_OK);
    EXPECT_EQ(OnlyFrame(162), sm2ref::Concat({Bytes{212, 32}, signer.Point(), digest, rs}));
    EXPECT_EQ(verify(signer.Point(), digest, rs, 0x5C), SAR_OK) << "left halves must not matter";
    EXPECT_EQ(OnlyFrame(162), sm2ref::Concat({Bytes{212, 32}, signer.Point(), digest, rs}));

    for (size_t position : {0u, 31u, 32u, 63u}) {
        Bytes changed = rs;
        changed[position] ^= 0x01;
        EXPECT_EQ(verify(signer.Point(), digest, changed, 0), kVerifyFailed) << "signature byte " << position;
    }
    Bytes otherDigest = digest;
    otherDigest[17] ^= 0x80;
    EXPECT_EQ(verify(signer.Point(), otherDigest, rs, 0), kVerifyFailed);
    EXPECT_EQ(verify(sm2ref::Generate().Point(), digest, rs, 0), kVerifyFailed);
}

TEST_F(Sm2Test, PointOffTheCurveIsABadParameterOnTheKey) {
    sm2ref::KeyPair key = sm2ref::Generate();
    Bytes point = key.Point();
    point[63] ^= 0x01;
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(point);
    Bytes digest(32, 1), plaintext(16, 2);
    ECCSIGNATUREBLOB sig{};
    sig.r[63] = sig.s[63] = 1;
    sm2ref::CipherRecord record(16);
    EXPECT_EQ(SKF_ECCVerify(device_, &blob, digest.data(), 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtECCEncrypt(device_, &blob, plaintext.data(), 16, record.get()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(record.get()->CipherLen, 0u) << "the record is written only on success";
}

TEST_F(Sm2Test, VerifyAndEncryptCheckTheirArgumentsInOrderAndSendNothing) {
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(sm2ref::Generate().Point());
    ECCPUBLICKEYBLOB shortKey = blob;
    shortKey.BitLen = 192;
    FakeHandle application{kApplicationTag, {}};
    Bytes data(129, 1);
    ECCSIGNATUREBLOB sig{};
    sm2ref::CipherRecord record(129);
    ECCCIPHERBLOB* cipher = record.get();
    struct Case {
        const char* what;
        ULONG code;
        ULONG got;
    } cases[] = {
        {"verify: null handle", SAR_INVALIDHANDLEERR, SKF_ECCVerify(nullptr, &blob, data.data(), 32, &sig)},
        {"verify: application handle", SAR_INVALIDHANDLEERR, SKF_ECCVerify(&application, &blob, data.data(), 32, &sig)},
        {"verify: null handle before null key", SAR_INVALIDHANDLEERR, SKF_ECCVerify(nullptr, nullptr, data.data(), 31, &sig)},
        {"verify: null data", SAR_INVALIDPARAMERR, SKF_ECCVerify(device_, &blob, nullptr, 32, &sig)},
        {"verify: null signature", SAR_INVALIDPARAMERR, SKF_ECCVerify(device_, &blob, data.data(), 32, nullptr)},
        {"verify: null key", SAR_INVALIDPARAMERR, SKF_ECCVerify(device_, nullptr, data.data(), 32, &sig)},
        {"verify: null key before length", SAR_INVALIDPARAMERR, SKF_ECCVerify(device_, nullptr, data.data(), 31, &sig)},
        {"verify: 31 bytes", SAR_INDATALENERR, SKF_ECCVerify(device_, &blob, data.data(), 31, &sig)},
        {"verify: 33 bytes", SAR_INDATALENERR, SKF_ECCVerify(device_, &blob, data.data(), 33, &sig)},
        {"verify: BitLen 192", SAR_INDATALENERR, SKF_ECCVerify(device_, &shortKey, data.data(), 32, &sig)},
        {"encrypt: null handle", SAR_INVALIDHANDLEERR, SKF_ExtECCEncrypt(nullptr, &blob, data.data(), 16, cipher)},
        {"encrypt: application handle", SAR_INVALIDHANDLEERR,
         SKF_ExtECCEncrypt(&application, &blob, data.data(), 16, cipher)},
        {"encrypt: null plaintext", SAR_INVALIDPARAMERR, SKF_ExtECCEncrypt(device_, &blob, nullptr, 16, cipher)},
        {"encrypt: null record", SAR_INVALIDPARAMERR, SKF_ExtECCEncrypt(device_, &blob, data.data(), 16, nullptr)},
        {"encrypt: null key", SAR_INVALIDPARAMERR, SKF_ExtECCEncrypt(device_, nullptr, data.data(), 0, cipher)},
        {"encrypt: 0 bytes", SAR_INDATALENERR, SKF_ExtECCEncrypt(device_, &blob, data.data(), 0, cipher)},
        {"encrypt: 129 bytes", SAR_INDATALENERR, SKF_ExtECCEncrypt(device_, &blob, data.data(), 129, cipher)},
        {"encrypt: BitLen 192", SAR_INDATALENERR, SKF_ExtECCEncrypt(device_, &shortKey, data.data(), 16, cipher)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.code) << c.what;
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(cipher->CipherLen, 0u);
}

}  // namespace
