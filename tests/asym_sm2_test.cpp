// SM2 through the library on the virtual key, checked against OpenSSL's own SM2:
// signatures, verification, encryption and decryption, public-key export,
// enveloped key import, key agreement between two keys and session-key wrapping.
#include <array>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "sm2_reference.h"
#include "support.h"
#include "bytes.h"

using namespace testsupport;
using sm2ref::Bytes;

namespace {

using testbytes::Pattern;

// Expected for an altered signature, an altered ciphertext, a key wrapped for somebody else and an
// envelope whose two halves do not belong together. A missing key pair has a different status,
// 0x0A00D110, written out where it is expected.
constexpr ULONG kVerifyFailed = 0x0A00D115;  // the key's status for a bad signature or ciphertext

// Stands in for a handle of the wrong kind. The tests initialise it as {kApplicationTag, {}},
// which zeroes the 64 bytes behind the tag, so a look past the tag still lands in memory the test
// owns.
struct FakeHandle {
    uint32_t tag;
    uint8_t rest[64];
};
constexpr uint32_t kApplicationTag = 0x53414644;

// Copies bytes out of a raw record by offset. Nothing is bounds-checked, so the caller must keep
// offset + length inside the record.
Bytes Slice(const uint8_t* data, size_t offset, size_t length) { return Bytes(data + offset, data + offset + length); }

// The request of the only exchange so far, cut to `length` bytes; the bytes
// after it in the report must be zero, so `length` is the request length.
Bytes OnlyFrame(size_t length) {
    // A wrong frame count is a non-fatal failure, so the test carries on. With no frame at all the
    // result is empty, and the caller's comparison fails as well instead of indexing into nothing.
    auto frames = SentFrames();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    for (size_t i = length; i < frames[0].size(); ++i)
        EXPECT_EQ(frames[0][i], 0) << "byte " << i << " after the request";
    return Prefix(frames[0], length);
}

// Base fixture with one freshly connected virtual key and no login or container. That is enough
// for the functions that take a device handle and a public key from outside.
class Sm2Test : public BusTest {
protected:
    // The base set-up has to run before a key is connected. ConnectNewKey also fills in id_, which
    // later gives access to the key's internal state through vbus::KeyOf.
    void SetUp() override {
        BusTest::SetUp();
        device_ = ConnectNewKey(&id_);
    }
    // Derived fixtures close their container and application first and then call this, so the
    // device handle is the last one to go.
    void TearDown() override { SKF_DisConnectDev(device_); }

    DEVHANDLE device_ = nullptr;
    int id_ = 0;
};

// ---- SKF_ExtECCEncrypt and SKF_ECCVerify: a device handle and an outside public key ----

TEST_F(Sm2Test, ExtEccEncryptOutputDecryptsWithOpenssl) {
    sm2ref::KeyPair recipient = sm2ref::Generate();
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(recipient.Point(), 0xA5);  // garbage left halves: ignored
    // The accepted range is 1 to 128 bytes, so this takes both ends and one SM4-key-sized value
    // from the middle.
    for (size_t length : {1u, 16u, 128u}) {
        SCOPED_TRACE(length);
        Bytes plaintext = Pattern(length, 3);
        // Eight spare bytes behind the ciphertext, filled with 0xEE like the rest, leave room for
        // the guard byte read below.
        sm2ref::CipherRecord record(length + 8, 0xEE);
        // OnlyFrame insists on a single logged request, so the log has to be emptied in each round
        // of the loop.
        vbus::ClearLog();
        ASSERT_EQ(SKF_ExtECCEncrypt(device_, &blob, plaintext.data(), static_cast<ULONG>(length), record.get()),
                  SAR_OK);

        // The request is command 189, the length, the 64-byte point and the plaintext. For 16
        // bytes that makes 2 + 64 + 16 = 82, the same as 66 + 16. The 0xA5 filler of the key blob
        // must not appear in it.
        EXPECT_EQ(OnlyFrame(66 + length),
                  sm2ref::Concat({Bytes{189, static_cast<uint8_t>(length)}, recipient.Point(), plaintext}));
        // Coordinates are 32 bytes right-aligned in 64-byte fields. X fills bytes 0 to 63 and Y
        // bytes 64 to 127, so the left halves start at 0 and 64. The record began as 0xEE, so
        // zeros here prove that the call wrote them.
        EXPECT_EQ(Slice(record.bytes(), 0, 32), Bytes(32, 0));
        EXPECT_EQ(Slice(record.bytes(), 64, 32), Bytes(32, 0));
        EXPECT_EQ(record.get()->CipherLen, length);
        // C2 starts at 164: two 64-byte coordinates, a 32-byte hash and the 4-byte CipherLen.
        // Index 164 + length is therefore the first byte behind it.
        EXPECT_EQ(record.bytes()[164 + length], 0xEE) << "written past C2";
        // SM2 encryption is randomised, so the ciphertext cannot be compared with a fixed value.
        // Decrypting it with OpenSSL is what proves it correct.
        EXPECT_EQ(sm2ref::Decrypt(recipient.pkey.get(), record.Der()), plaintext);
    }
}

TEST_F(Sm2Test, OpensslSignatureVerifiesWithEccVerifyAndAChangedByteFails) {
    sm2ref::KeyPair signer = sm2ref::Generate();
    Bytes digest = Pattern(32, 11);
    Bytes rs = sm2ref::SignDigest(signer.pkey.get(), digest);
    ASSERT_EQ(rs.size(), 64u);

    // Puts r and s into the right halves of their 64-byte fields and fills the left halves of both
    // signature and key with leftFill. Arguments come by value, so a caller can pass an altered
    // copy without touching the originals.
    auto verify = [&](Bytes point, Bytes data, Bytes signature, uint8_t leftFill) {
        ECCPUBLICKEYBLOB blob = sm2ref::Blob(point, leftFill);
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, leftFill, sizeof sig);
        std::memcpy(sig.r + 32, signature.data(), 32);
        std::memcpy(sig.s + 32, signature.data() + 32, 32);
        // Clearing here lets OnlyFrame, called after a verification, see that verification's
        // request alone.
        vbus::ClearLog();
        return SKF_ECCVerify(device_, &blob, data.data(), 32, &sig);
    };
    EXPECT_EQ(verify(signer.Point(), digest, rs, 0), SAR_OK);
    // 162 bytes: command and digest length (2), point (64), digest (32), then r and s (64).
    EXPECT_EQ(OnlyFrame(162), sm2ref::Concat({Bytes{212, 32}, signer.Point(), digest, rs}));
    EXPECT_EQ(verify(signer.Point(), digest, rs, 0x5C), SAR_OK) << "left halves must not matter";
    EXPECT_EQ(OnlyFrame(162), sm2ref::Concat({Bytes{212, 32}, signer.Point(), digest, rs}));

    // The first and last bytes of r (0 and 31) and of s (32 and 63), so a mix-up at either end of
    // a half would show.
    for (size_t position : {0u, 31u, 32u, 63u}) {
        Bytes changed = rs;
        changed[position] ^= 0x01;
        EXPECT_EQ(verify(signer.Point(), digest, changed, 0), kVerifyFailed) << "signature byte " << position;
    }
    Bytes otherDigest = digest;
    otherDigest[17] ^= 0x80;
    EXPECT_EQ(verify(signer.Point(), otherDigest, rs, 0), kVerifyFailed);
    // This key is a valid point that simply did not sign, so the status is the one for a bad
    // signature and not the bad-parameter status of a point off the curve.
    EXPECT_EQ(verify(sm2ref::Generate().Point(), digest, rs, 0), kVerifyFailed);
}

TEST_F(Sm2Test, PointOffTheCurveIsABadParameterOnTheKey) {
    sm2ref::KeyPair key = sm2ref::Generate();
    Bytes point = key.Point();
    // Byte 63 is the lowest byte of Y. For a given X only Y and p - Y lie on the curve, so
    // flipping one bit of Y leaves the curve.
    point[63] ^= 0x01;
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(point);
    Bytes digest(32, 1), plaintext(16, 2);
    ECCSIGNATUREBLOB sig{};
    // r = s = 1 lies in the range SM2 allows for signature values, which leaves the point as the
    // reason for the rejection.
    sig.r[63] = sig.s[63] = 1;
    sm2ref::CipherRecord record(16);
    EXPECT_EQ(SKF_ECCVerify(device_, &blob, digest.data(), 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExtECCEncrypt(device_, &blob, plaintext.data(), 16, record.get()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(record.get()->CipherLen, 0u) << "the record is written only on success";
}

TEST_F(Sm2Test, VerifyAndEncryptCheckTheirArgumentsInOrderAndSendNothing) {
    ECCPUBLICKEYBLOB blob = sm2ref::Blob(sm2ref::Generate().Point());
    ECCPUBLICKEYBLOB shortKey = blob;
    // A blob that differs from the good one in BitLen alone. Verification and encryption answer it
    // with SAR_INDATALENERR, while the agreement functions further down use SAR_INVALIDPARAMERR.
    shortKey.BitLen = 192;
    FakeHandle application{kApplicationTag, {}};
    // One byte more than the encryption limit, so even the 129-byte case points at real memory.
    Bytes data(129, 1);
    ECCSIGNATUREBLOB sig{};
    sm2ref::CipherRecord record(129);
    ECCCIPHERBLOB* cipher = record.get();
    // The calls run while this array is being initialised, one after the other, and the loop below
    // merely compares the stored results. Cases with several wrong arguments fix the order of
    // checks: a null handle, a null key and 31 bytes together must give the handle error, and a
    // null key with a bad length the parameter error. So the order is handle, pointers, lengths.
    struct Case {
        const char* what;
        ULONG code;
        ULONG got;
    } cases[] = {
        {"verify: null handle", SAR_INVALIDHANDLEERR, SKF_ECCVerify(nullptr, &blob, data.data(), 32, &sig)},
        {"verify: application handle", SAR_INVALIDHANDLEERR, SKF_ECCVerify(&application, &blob, data.data(), 32, &sig)},
        {"verify: null handle before null key", SAR_INVALIDHANDLEERR,
         SKF_ECCVerify(nullptr, nullptr, data.data(), 31, &sig)},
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
    // Covers all the calls in the table at once, since they had already run before the loop.
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(cipher->CipherLen, 0u);
}

// ---- functions on a container ----

// A key with an application whose user PIN is verified and a container in slot 1
// that holds an SM2 signature pair made by OpenSSL, so the test knows its values.
class Sm2ContainerTest : public Sm2Test {
protected:
    // Has to agree with the name "Container1" opened in SetUp. The frames checked in these tests
    // carry this number as their second byte.
    static constexpr uint8_t kSlot = 1;

    // The signature pair is written straight into the key's state before the container is opened.
    // The log is cleared last, so tests count their own exchanges and not those of the set-up.
    void SetUp() override {
        Sm2Test::SetUp();
        LogInUser(id_);
        signKey_ = sm2ref::Generate();
        PutPair(KeySlot().signKey, signKey_);
        KeySlot().occupied = true;
        char applicationName[] = "APP";
        char containerName[] = "Container1";
        ASSERT_EQ(SKF_OpenApplication(device_, applicationName, &application_), SAR_OK);
        ASSERT_EQ(SKF_OpenContainer(application_, containerName, &container_), SAR_OK);
        vbus::ClearLog();
    }

    // Handles are closed from the inside out: container, application, then the device in the base
    // class.
    void TearDown() override {
        SKF_CloseContainer(container_);
        SKF_CloseApplication(application_);
        Sm2Test::TearDown();
    }

    // A reference into the live state of the virtual key. Writing through it changes the key at
    // once, without an exchange in the log.
    vkey::KeySlot& KeySlot() { return vbus::KeyOf(id_).State().keySlots[kSlot]; }

    static void PutPair(vkey::Sm2KeyPair& to, const sm2ref::KeyPair& from) {
        to.privateKey = from.d;
        to.x = from.x;
        to.y = from.y;
    }

    // Called by the tests that need decryption. The others run with an empty encryption pair, and
    // the envelope test relies on that to show that a failed import stored nothing.
    void GiveEncryptionPair() {
        encryptKey_ = sm2ref::Generate();
        PutPair(KeySlot().encryptKey, encryptKey_);
    }

    // Drops the login inside the key without going through the library. The handles stay open and
    // the exchange count does not move, so the next call reaches the key and is refused there.
    void LogOut() { vbus::KeyOf(id_).State().applications[0].verifiedPin.reset(); }

    HAPPLICATION application_ = nullptr;
    HCONTAINER container_ = nullptr;
    sm2ref::KeyPair signKey_, encryptKey_;
};

TEST_F(Sm2ContainerTest, SignatureOfADigestWithZVerifiesWithOpensslForTheSameId) {
    Bytes message = Pattern(300, 1);
    // An SM2 signature covers SM3(Z || message), where Z hashes the signer's identity, the curve
    // parameters and the public key. SKF_ECCSignData takes the finished digest, so Z has to be
    // worked in here first.
    Bytes z = sm2ref::IdentityHash(Bytes(sm2ref::kDefaultId.begin(), sm2ref::kDefaultId.end()), signKey_.Point());
    Bytes digest = sm2ref::Sm3(sm2ref::Concat({z, message}));
    ECCSIGNATUREBLOB signature;
    // Starting from 0xFF makes the zero checks on the left halves meaningful.
    std::memset(&signature, 0xFF, sizeof signature);
    ASSERT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_OK);

    auto frames = SentFrames();
    // Signing takes two exchanges: 180 carries slot and digest, then 179 fetches the 64-byte
    // signature.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Prefix(frames[0], 36), sm2ref::Concat({Bytes{180, kSlot, 32}, digest, Bytes{0}}));
    EXPECT_EQ(Prefix(frames[1], 11), (Bytes{179, kSlot, 0, 0, 0, 0, 64, 0, 0, 0, 0}));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&signature);
    EXPECT_EQ(Slice(bytes, 0, 32), Bytes(32, 0));
    EXPECT_EQ(Slice(bytes, 64, 32), Bytes(32, 0));
    Bytes rs = sm2ref::RsOf(signature);
    EXPECT_TRUE(sm2ref::VerifyMessage(signKey_.pkey.get(), sm2ref::kDefaultId, message, rs));
    // VerifyMessage builds Z from the identity it is given. Another identity yields another
    // digest, so the same signature must fail.
    EXPECT_FALSE(sm2ref::VerifyMessage(signKey_.pkey.get(), "another id", message, rs));
    message[0] ^= 1;
    EXPECT_FALSE(sm2ref::VerifyMessage(signKey_.pkey.get(), sm2ref::kDefaultId, message, rs));
}

TEST_F(Sm2ContainerTest, SignatureOverDigestInitWithTheSignersKeyVerifiesWithOpenssl) {
    // Each full update carries 192 bytes: 1000 = 5 * 192 + 40, which makes six updates with a
    // short last one.
    Bytes message = Pattern(1000, 2);  // several digest updates
    ECCPUBLICKEYBLOB signer;
    ULONG size = sizeof signer;
    ASSERT_EQ(SKF_ExportPublicKey(container_, TRUE, reinterpret_cast<BYTE*>(&signer), &size), SAR_OK);
    std::string id = sm2ref::kDefaultId;
    HANDLE hash = nullptr;
    // Cleared after the export, so that request does not enter the count of 16 checked below.
    vbus::ClearLog();
    // With a public key and an identity passed in, the digest starts from Z, and the test hashes
    // nothing itself. Signer and verifier must use the same identity.
    ASSERT_EQ(SKF_DigestInit(device_, SGD_SM3, &signer, reinterpret_cast<BYTE*>(id.data()), 16, &hash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, message.data(), static_cast<ULONG>(message.size())), SAR_OK);
    Bytes digest(32);
    ULONG length = 32;
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &length), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);

    ECCSIGNATUREBLOB signature;
    ASSERT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_OK);
    // Z (7 exchanges), the message in 192-byte updates (6), the final (1), the
    // signature and its read-back (2).
    EXPECT_EQ(Exchanges(), 16);
    Bytes rs = sm2ref::RsOf(signature);
    EXPECT_TRUE(sm2ref::VerifyMessage(signKey_.pkey.get(), id, message, rs));
    EXPECT_FALSE(sm2ref::VerifyMessage(signKey_.pkey.get(), "1234567812345679", message, rs));
    // The key accepts its own signature too.
    EXPECT_EQ(SKF_ECCVerify(device_, &signer, digest.data(), 32, &signature), SAR_OK);
}

TEST_F(Sm2ContainerTest, SignDataChecksTheDigestLengthAsAParameterAndWritesOnlyOnSuccess) {
    // 33 bytes, so the too-long case still points at memory the test owns.
    Bytes digest(33, 7);
    ECCSIGNATUREBLOB signature;
    // One fill for the whole test: no call here succeeds, so the check at the end covers all the
    // failures together.
    std::memset(&signature, 0xAB, sizeof signature);
    FakeHandle application{kApplicationTag, {}};
    EXPECT_EQ(SKF_ECCSignData(nullptr, digest.data(), 32, &signature), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCSignData(&application, digest.data(), 32, &signature), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCSignData(device_, digest.data(), 32, &signature), SAR_INVALIDHANDLEERR);
    // A wrong digest length is SAR_INVALIDPARAMERR here, whereas SKF_ECCVerify reports
    // SAR_INDATALENERR for the same mistake.
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 31, &signature), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 33, &signature), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCSignData(container_, nullptr, 32, &signature), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 32, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);

    LogOut();
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_USER_NOT_LOGGED_IN);
    // The key refuses the signing request itself, so the read-back is not sent and the count stops
    // at one.
    EXPECT_EQ(Exchanges(), 1);
    LogInUser(id_);

    // A key that claims a signature of another length is not read from.
    vbus::ClearLog();
    // The response puts 63 where a signature of 64 bytes is expected. The call must give up after
    // this one exchange and not fetch a signature of the wrong size.
    vbus::OverrideNextResponse({0, 0, 63, 0, 0, 0});
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_FAIL);
    EXPECT_EQ(Exchanges(), 1);

    // The fault skips the signing exchange and hits the one after it, so the key has signed but
    // the library never receives the result.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO, 1);  // the read of the signature
    EXPECT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_FAIL);
    for (size_t i = 0; i < sizeof signature; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&signature)[i], 0xAB) << "signature written on failure";
}

TEST_F(Sm2ContainerTest, GenEccKeyPairMakesTheSlotsSignaturePairThroughProvisioning) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xFF, sizeof blob);
    // The algorithm must be SGD_SM2_1. Another SM2 identifier is refused as a parameter before
    // anything is sent.
    EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_3, &blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenECCKeyPair(application_, SGD_SM2_1, &blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    ASSERT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &blob), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    // Generation takes two exchanges in this order: 216, then 184 with the slot number.
    EXPECT_EQ(Prefix(frames[0], 3), (Bytes{216, 0, 0}));
    EXPECT_EQ(Prefix(frames[1], 3), (Bytes{184, kSlot, 0}));
    EXPECT_EQ(blob.BitLen, 256u);
    EXPECT_EQ(Slice(blob.XCoordinate, 0, 32), Bytes(32, 0));
    EXPECT_EQ(Slice(blob.YCoordinate, 0, 32), Bytes(32, 0));
    const vkey::Sm2KeyPair& made = KeySlot().signKey;
    // Compares the returned public key with what the slot now holds. The fixture's signKey_ still
    // has the old pair from here on, so checks on new signatures must use the blob.
    EXPECT_EQ(sm2ref::PointOf(blob), sm2ref::Concat({made.x, made.y}));

    // The new pair signs, and OpenSSL verifies with the exported record's key.
    Bytes digest = Pattern(32, 9);
    ECCSIGNATUREBLOB signature;
    ASSERT_EQ(SKF_ECCSignData(container_, digest.data(), 32, &signature), SAR_OK);
    // Built from the exported blob alone, which shows that the blob is enough for an outside
    // verifier.
    sm2ref::Pkey key = sm2ref::FromRaw(sm2ref::PointOf(blob));
    EXPECT_TRUE(sm2ref::VerifyDigest(key.get(), digest, sm2ref::RsOf(signature)));
    ECCPUBLICKEYBLOB before = blob;
    LogOut();
    // The refusal must leave the caller's blob byte for byte as the earlier success filled it,
    // hence the copy taken before the logout.
    EXPECT_EQ(SKF_GenECCKeyPair(container_, SGD_SM2_1, &blob), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(std::memcmp(&before, &blob, sizeof blob), 0) << "record written on failure";
}

TEST_F(Sm2ContainerTest, ExportPublicKeyChoosesThePairAndFollowsTheSizeProtocol) {
    GiveEncryptionPair();
    // Pairs the caller's flag with the byte expected in the request. The flag 2 must be sent as 1,
    // so a nonzero value other than TRUE still selects the signature pair.
    struct Case {
        BOOL flag;
        uint8_t byte;
        const sm2ref::KeyPair* pair;
    } cases[] = {{TRUE, 1, &signKey_}, {2, 1, &signKey_}, {FALSE, 0, &encryptKey_}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // The blob is written from index 1, so it occupies bytes 1 to 132 and index 133 is the
        // guard checked at the end.
        std::vector<uint8_t> buffer(140, 0xEE);
        ULONG size = 140;
        vbus::ClearLog();
        ASSERT_EQ(SKF_ExportPublicKey(container_, c.flag, buffer.data() + 1, &size), SAR_OK);  // unaligned on purpose
        EXPECT_EQ(OnlyFrame(3), (Bytes{200, kSlot, c.byte}));
        EXPECT_EQ(size, 132u);
        ECCPUBLICKEYBLOB blob;
        // Copied out before use because the buffer address is not aligned for the structure.
        std::memcpy(&blob, buffer.data() + 1, sizeof blob);
        EXPECT_EQ(blob.BitLen, 256u);
        // BitLen takes the first 4 bytes, so X starts at 4 and Y at 4 + 64 = 68, each with a zero
        // left half of 32 bytes.
        EXPECT_EQ(Slice(buffer.data() + 1, 4, 32), Bytes(32, 0));
        EXPECT_EQ(Slice(buffer.data() + 1, 68, 32), Bytes(32, 0));
        EXPECT_EQ(sm2ref::PointOf(blob), c.pair->Point());
        EXPECT_EQ(buffer[133], 0xEE);
    }

    vbus::ClearLog();
    ULONG size = 0;
    // A null buffer asks for the size. The answer is fixed at 132, so no exchange is needed, even
    // when the buffer turns out to be too small.
    EXPECT_EQ(SKF_ExportPublicKey(container_, TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 132u);
    // One byte short of 132. The call must report the needed size in place of the 131 passed in.
    BYTE small[131];
    size = sizeof small;
    EXPECT_EQ(SKF_ExportPublicKey(container_, TRUE, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 132u);
    EXPECT_EQ(SKF_ExportPublicKey(container_, TRUE, small, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExportPublicKey(device_, TRUE, small, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    // No encryption pair: the key says so, and nothing of the caller's changes.
    KeySlot().encryptKey = vkey::Sm2KeyPair();
    BYTE buffer[132];
    std::memset(buffer, 0x33, sizeof buffer);
    // 200 is large enough to pass the size check, so the request reaches the key. It also differs
    // from 132, so a size written in spite of the failure would be noticed.
    size = 200;
    EXPECT_EQ(SKF_ExportPublicKey(container_, FALSE, buffer, &size), 0x0A00D110u);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(Bytes(buffer, buffer + 132), Bytes(132, 0x33));
}

TEST_F(Sm2ContainerTest, OpensslCiphertextDecryptsWithEccDecrypt) {
    GiveEncryptionPair();
    for (size_t length : {1u, 16u, 128u}) {
        SCOPED_TRACE(length);
        Bytes plaintext = Pattern(length, 40);
        sm2ref::CipherRecord record = sm2ref::CipherFromDer(sm2ref::Encrypt(encryptKey_.pkey.get(), plaintext), 0x77);
        // The parts the key needs: the right halves of X (32 to 63) and Y (96 to 127), and the
        // hash C3 (128 to 159).
        Bytes c1x = Slice(record.bytes(), 32, 32), c1y = Slice(record.bytes(), 96, 32),
              c3 = Slice(record.bytes(), 128, 32);
        // One byte more than the plaintext, which serves as a guard. The call is told about the
        // larger buffer and must bring size down to the real length.
        Bytes out(length + 1, 0xEE);
        ULONG size = static_cast<ULONG>(out.size());
        vbus::ClearLog();
        ASSERT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), &size), SAR_OK);
        // 99 is 3 bytes of header plus 32 each for X, Y and C3. With 16 bytes of ciphertext the
        // request is 115 bytes long.
        EXPECT_EQ(OnlyFrame(99 + length),
                  sm2ref::Concat({Bytes{190, kSlot, static_cast<uint8_t>(length)}, c1x, c1y, c3, record.C2()}));
        EXPECT_EQ(size, length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plaintext);
        EXPECT_EQ(out[length], 0xEE);
    }
}

TEST_F(Sm2ContainerTest, EccDecryptChecksLengthBeforeTheSizeQueryAndLeavesOutputsOnFailure) {
    GiveEncryptionPair();
    sm2ref::CipherRecord record = sm2ref::CipherFromDer(sm2ref::Encrypt(encryptKey_.pkey.get(), Pattern(20, 1)));
    Bytes out(32, 0xEE);
    ULONG size = 0;
    // The plaintext is as long as C2, so the library answers a size query from CipherLen without
    // asking the key.
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 20u);
    size = 19;
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    EXPECT_EQ(SKF_ECCDecrypt(container_, nullptr, out.data(), &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCDecrypt(device_, record.get(), out.data(), &size), SAR_INVALIDHANDLEERR);
    // CipherLen must be 1 to 128. The check comes before the null-buffer query, so an impossible
    // length is never reported back as a size, and size keeps its 7.
    for (ULONG length : {0u, 129u}) {
        record.get()->CipherLen = length;
        size = 7;
        EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), nullptr, &size), SAR_INDATALENERR) << length;
        EXPECT_EQ(size, 7u);
    }
    EXPECT_EQ(Exchanges(), 0);

    record.get()->CipherLen = 20;
    // Byte 130 is inside the hash field, which covers 128 to 159. The key recomputes the hash over
    // the decrypted text and refuses to release it on a mismatch.
    record.bytes()[130] ^= 0x01;  // C3 no longer matches
    size = 32;
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), &size), kVerifyFailed);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(out, Bytes(32, 0xEE));

    // The same XOR again restores the byte, so the next failures are due to the login and the
    // missing pair.
    record.bytes()[130] ^= 0x01;
    LogOut();
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), &size), SAR_USER_NOT_LOGGED_IN);
    // The login has to come back first, or the refusal would again be about the PIN and not about
    // the missing pair.
    LogInUser(id_);
    KeySlot().encryptKey = vkey::Sm2KeyPair();  // a container that only signs never decrypts
    EXPECT_EQ(SKF_ECCDecrypt(container_, record.get(), out.data(), &size), 0x0A00D110u);
    EXPECT_EQ(out, Bytes(32, 0xEE));
}

// An envelope as a CA would make one: a fresh SM4 key encrypted to the container's
// signature key, the new private value right-aligned in 64 bytes and SM4-ECB encrypted.
struct Envelope {
    ENVELOPEDKEYBLOB blob;
    // The key pair inside the blob in plain form, so a test can compare the imported private value
    // and encrypt to the public one.
    sm2ref::KeyPair pair;
};

// Builds a complete, valid envelope. Tests that need a bad one change a field of the result or
// pass another wrapping key.
Envelope MakeEnvelope(const sm2ref::KeyPair& wrapFor) {
    Envelope envelope;
    envelope.pair = sm2ref::Generate();
    Bytes sm4Key = Pattern(16, 0x31);
    // 32 zero bytes followed by the 32-byte private value: 64 bytes, or four SM4 blocks, which is
    // just the size of cbEncryptedPriKey.
    Bytes privateField = sm2ref::Concat({Bytes(32, 0), envelope.pair.d});
    std::memset(&envelope.blob, 0, sizeof envelope.blob);
    envelope.blob.Version = 1;
    envelope.blob.ulSymmAlgID = SGD_SM4_ECB;
    envelope.blob.ulBits = 256;
    Bytes encrypted = sm2ref::Sm4Encrypt(sm4Key, privateField);
    std::memcpy(envelope.blob.cbEncryptedPriKey, encrypted.data(), 64);
    envelope.blob.PubKey = sm2ref::Blob(envelope.pair.Point(), 0x42);
    sm2ref::CipherRecord wrapped = sm2ref::CipherFromDer(sm2ref::Encrypt(wrapFor.pkey.get(), sm4Key), 0x24);
    std::memcpy(&envelope.blob.ECCCipherBlob, wrapped.bytes(), offsetof(ECCCIPHERBLOB, Cipher) + 16);
    return envelope;
}

TEST_F(Sm2ContainerTest, EnvelopeMadeWithOpensslImportsAndTheKeyThenDecrypts) {
    Envelope envelope = MakeEnvelope(signKey_);
    ASSERT_EQ(SKF_ImportECCKeyPair(container_, &envelope.blob), SAR_OK);

    const uint8_t* record = reinterpret_cast<const uint8_t*>(&envelope.blob);
    // Offsets in the envelope: three 4-byte fields put the encrypted private value at 12, the
    // 132-byte public key follows at 76 and the wrapped key starts at 208. Its right halves are at
    // 208 + 32 = 240 and 272 + 32 = 304, C3 at 336 and C2 at 372. The four bytes after the slot
    // are the algorithm identifier, lowest byte first.
    Bytes expected = sm2ref::Concat({Bytes{211, kSlot, 0x01, 0x04, 0, 0}, Slice(record, 12, 64), envelope.pair.Point(),
                                     Bytes{16}, Slice(record, 240, 32), Slice(record, 304, 32), Slice(record, 336, 32),
                                     Slice(record, 372, 16)});
    // 6 + 64 + 64 + 1 + 32 + 32 + 32 + 16 = 247. The test stops here if its own expectation is put
    // together wrongly.
    ASSERT_EQ(expected.size(), 247u);
    EXPECT_EQ(OnlyFrame(247), expected);
    EXPECT_EQ(KeySlot().encryptKey.privateKey, envelope.pair.d);

    // The stored private value alone would not show that the slot is usable, so a ciphertext made
    // for the new public key goes through the normal decryption call.
    Bytes plaintext = Pattern(48, 5);
    sm2ref::CipherRecord cipher = sm2ref::CipherFromDer(sm2ref::Encrypt(envelope.pair.pkey.get(), plaintext));
    Bytes out(48);
    ULONG size = 48;
    ASSERT_EQ(SKF_ECCDecrypt(container_, cipher.get(), out.data(), &size), SAR_OK);
    EXPECT_EQ(out, plaintext);
}

TEST_F(Sm2ContainerTest, EnvelopeHeaderIsCheckedBeforeAnythingIsSentAndItsKeyOnTheKey) {
    Envelope good = MakeEnvelope(signKey_);
    // Each change is applied to a fresh copy of the good envelope, so one wrong field is the
    // reason for the rejection. The lambdas capture nothing, which lets them convert to a plain
    // function pointer.
    struct Case {
        const char* what;
        void (*change)(ENVELOPEDKEYBLOB&);
    } cases[] = {
        {"version 2", [](ENVELOPEDKEYBLOB& e) { e.Version = 2; }},
        {"SM4-CBC", [](ENVELOPEDKEYBLOB& e) { e.ulSymmAlgID = SGD_SM4_CBC; }},
        {"128 bits", [](ENVELOPEDKEYBLOB& e) { e.ulBits = 128; }},
        {"public key of 192 bits", [](ENVELOPEDKEYBLOB& e) { e.PubKey.BitLen = 192; }},
        {"wrapped key of 32 bytes", [](ENVELOPEDKEYBLOB& e) { e.ECCCipherBlob.CipherLen = 32; }},
    };
    for (const Case& c : cases) {
        ENVELOPEDKEYBLOB changed = good.blob;
        c.change(changed);
        EXPECT_EQ(SKF_ImportECCKeyPair(container_, &changed), SAR_INVALIDPARAMERR) << c.what;
    }
    EXPECT_EQ(SKF_ImportECCKeyPair(container_, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportECCKeyPair(application_, &good.blob), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);

    // What only the key can judge: the private value must belong to the public key,
    // and the SM4 key must have been wrapped for this container.
    ENVELOPEDKEYBLOB otherKey = good.blob;
    // A valid public key that does not belong to the encrypted private value. The header passes,
    // and the mismatch appears only after the key has unwrapped the envelope.
    otherKey.PubKey = sm2ref::Blob(sm2ref::Generate().Point());
    EXPECT_EQ(SKF_ImportECCKeyPair(container_, &otherKey), kVerifyFailed);
    // Wrapped for a signature key this container does not have, so the SM4 key cannot be
    // recovered.
    Envelope forSomeoneElse = MakeEnvelope(sm2ref::Generate());
    EXPECT_EQ(SKF_ImportECCKeyPair(container_, &forSomeoneElse.blob), kVerifyFailed);
    // The slot had no encryption pair at the start, so its absence shows that neither failed
    // import left a partial result.
    EXPECT_FALSE(KeySlot().encryptKey.Present());
    LogOut();
    EXPECT_EQ(SKF_ImportECCKeyPair(container_, &good.blob), SAR_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(KeySlot().encryptKey.Present());
}

// ---- key agreement and session-key wrapping between two keys ----

// One virtual key with an application whose user PIN is verified and a
// container in slot `slot` holding signature and encryption pairs made by OpenSSL.
struct KeyWithContainer {
    int id = 0;
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
    sm2ref::KeyPair signKey, encryptKey;

    // Plugs in a key, writes login, name and both pairs directly into its state and then opens
    // handles through the library. The application must be marked used and named before
    // SKF_OpenApplication looks for it.
    void Set(uint8_t slot) {
        id = vbus::PlugKey();
        std::string name = KeyName(id);
        ASSERT_EQ(SKF_ConnectDev(name.data(), &device), SAR_OK);
        vkey::Application& app = vbus::KeyOf(id).State().applications[0];
        app.used = true;
        app.name = "APP";
        app.verifiedPin = vkey::PinType::User;
        vkey::KeySlot& keySlot = vbus::KeyOf(id).State().keySlots[slot];
        signKey = sm2ref::Generate();
        encryptKey = sm2ref::Generate();
        // The members are filled in the order private value, X, Y, as PutPair does by name.
        keySlot.signKey = {signKey.d, signKey.x, signKey.y};
        keySlot.encryptKey = {encryptKey.d, encryptKey.x, encryptKey.y};
        keySlot.occupied = true;
        char applicationName[] = "APP";
        // The container name follows from the slot number, so slot 2 is opened as "Container2".
        std::string containerName = "Container" + std::to_string(slot);
        ASSERT_EQ(SKF_OpenApplication(device, applicationName, &application), SAR_OK);
        ASSERT_EQ(SKF_OpenContainer(application, containerName.data(), &container), SAR_OK);
    }

    void Close() {
        SKF_CloseContainer(container);
        SKF_CloseApplication(application);
        SKF_DisConnectDev(device);
    }

    // Agreement and session-key wrapping work with the encryption pair. The signature pair must
    // not be handed to the other side here.
    ECCPUBLICKEYBLOB EncryptionBlob() const { return sm2ref::Blob(encryptKey.Point()); }
};

// The two keys use different slots, 0 and 2, so a request that carried the wrong slot number would
// not match the expected frame. Both keys are set up before the log is cleared.
class TwoKeysTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        initiator_.Set(0);
        responder_.Set(2);
        vbus::ClearLog();
    }
    void TearDown() override {
        initiator_.Close();
        responder_.Close();
    }

    KeyWithContainer initiator_, responder_;
};

// SM4 under a session-key handle, through the library, from a fresh Init.
Bytes Sm4WithHandle(HANDLE key, const Bytes& data, const Bytes& iv, bool encrypt) {
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    EXPECT_EQ(encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param), SAR_OK);
    Bytes in = data, out(data.size());
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(encrypt ? SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length)
                      : SKF_Decrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length),
              SAR_OK);
    return out;
}

TEST_F(TwoKeysTest, AgreementGivesBothSidesTheKeyComputedIndependently) {
    std::string initiatorId = "alice@example.org";  // 17 bytes
    std::string responderId(32, 'B');               // the longest identity
    // The agreement handle starts as a non-null dummy, so the call has to replace it for the later
    // steps to work.
    HANDLE agreement = reinterpret_cast<HANDLE>(1), initiatorKey = nullptr, responderKey = nullptr;
    ECCPUBLICKEYBLOB initiatorTemp, responderTemp;
    std::memset(&initiatorTemp, 0xFF, sizeof initiatorTemp);

    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(initiator_.container, SGD_SM4_CBC, &initiatorTemp,
                                               reinterpret_cast<BYTE*>(initiatorId.data()), 17, &agreement),
              SAR_OK);
    // Command, slot 0 and identity length take 3 bytes, and the 17-byte identity brings the
    // request to 20.
    EXPECT_EQ(OnlyFrame(20), sm2ref::Concat({Bytes{219, 0, 17}, Bytes(initiatorId.begin(), initiatorId.end())}));
    EXPECT_EQ(initiatorTemp.BitLen, 256u);
    EXPECT_EQ(Slice(initiatorTemp.XCoordinate, 0, 32), Bytes(32, 0));
    EXPECT_EQ(Slice(initiatorTemp.YCoordinate, 0, 32), Bytes(32, 0));
    // The initiator's temporary private value, which the key keeps until the last step.
    Bytes initiatorTempPrivate = vbus::KeyOf(initiator_.id).State().agreement.tempKey.privateKey;

    ECCPUBLICKEYBLOB initiatorPublic = sm2ref::Blob(initiator_.encryptKey.Point(), 0x99);  // left halves ignored
    ECCPUBLICKEYBLOB initiatorTempSent = sm2ref::Blob(sm2ref::PointOf(initiatorTemp), 0x99);
    vbus::ClearLog();
    ASSERT_EQ(
        SKF_GenerateAgreementDataAndKeyWithECC(responder_.container, SGD_SM4_ECB, &initiatorPublic, &initiatorTempSent,
                                               &responderTemp, reinterpret_cast<BYTE*>(responderId.data()), 32,
                                               reinterpret_cast<BYTE*>(initiatorId.data()), 17, &responderKey),
        SAR_OK);
    // 132 is 4 bytes of header plus two 64-byte points. Mind the order: the header gives the
    // responder's length (32) before the initiator's (17), but the identities follow with the
    // initiator's first.
    EXPECT_EQ(
        OnlyFrame(132 + 17 + 32),
        sm2ref::Concat({Bytes{220, 2, 32, 17}, initiator_.encryptKey.Point(), sm2ref::PointOf(initiatorTemp),
                        Bytes(initiatorId.begin(), initiatorId.end()), Bytes(responderId.begin(), responderId.end())}));

    ECCPUBLICKEYBLOB responderPublic = responder_.EncryptionBlob();
    vbus::ClearLog();
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPublic, &responderTemp,
                                     reinterpret_cast<BYTE*>(responderId.data()), 32, &initiatorKey),
              SAR_OK);
    // 2 bytes of header, two points and the responder's identity: 130 + 32 = 162. Neither the slot
    // nor the initiator's identity is sent again.
    EXPECT_EQ(OnlyFrame(130 + 32),
              sm2ref::Concat({Bytes{221, 32}, responder_.encryptKey.Point(), sm2ref::PointOf(responderTemp),
                              Bytes(responderId.begin(), responderId.end())}));
    EXPECT_FALSE(vbus::KeyOf(initiator_.id).State().agreement.tempKey.Present()) << "the temporary key is used once";

    // Party a has both private values, party b just public data. The expected key is thus derived
    // from the initiator's side, and the responder's handle must still match it.
    sm2ref::Party a{Bytes(initiatorId.begin(), initiatorId.end()), initiator_.encryptKey.d,
                    initiator_.encryptKey.Point(), initiatorTempPrivate, sm2ref::PointOf(initiatorTemp)};
    sm2ref::Party b{Bytes(responderId.begin(), responderId.end()),
                    {},
                    responder_.encryptKey.Point(),
                    {},
                    sm2ref::PointOf(responderTemp)};
    Bytes expected = sm2ref::AgreedKey(a, b, true, 16);

    // The initiator's handle is CBC (its algorithm came with the agreement), the
    // responder's ECB; both hold the expected key.
    Bytes data = Pattern(64, 0x5A), iv = Pattern(16, 0x0F);
    EXPECT_EQ(Sm4WithHandle(initiatorKey, data, iv, true), sm2ref::Sm4Encrypt(expected, data, iv));
    EXPECT_EQ(Sm4WithHandle(responderKey, data, {}, true), sm2ref::Sm4Encrypt(expected, data, {}));
    EXPECT_EQ(Sm4WithHandle(responderKey, sm2ref::Sm4Encrypt(expected, data, {}), {}, false), data);

    EXPECT_EQ(SKF_CloseHandle(initiatorKey), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(responderKey), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
}

TEST_F(TwoKeysTest, AgreementFunctionsCheckInOrderAndNullTheHandleAfterALaterFailure) {
    HCONTAINER c = initiator_.container;
    ECCPUBLICKEYBLOB key = responder_.EncryptionBlob(), shortKey = key;
    shortKey.BitLen = 192;
    ECCPUBLICKEYBLOB temp{};
    // 33 bytes, so the over-long identity cases point at real memory.
    Bytes id(33, 'i');
    BYTE* pid = id.data();
    // A recognisable non-null value. It tells apart a call that left the output alone and one that
    // set it to null, which is the distinction this test is about.
    HANDLE untouched = reinterpret_cast<HANDLE>(0x77);
    HANDLE out = untouched;
    FakeHandle application{kApplicationTag, {}};
    HANDLE agreement = nullptr;
    // A real agreement, needed for the "finish" cases. It uses 32 bytes, the longest identity
    // allowed, and it also leaves a valid curve point in temp for the last part of the test.
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, pid, 32, &agreement), SAR_OK);
    HANDLE sessionKey = nullptr;
    Bytes keyBytes(16, 1);
    // A genuine library handle of another kind, to show that the finishing call accepts agreement
    // handles and not just non-null ones.
    ASSERT_EQ(SKF_SetSymmKey(initiator_.device, keyBytes.data(), SGD_SM4_ECB, &sessionKey), SAR_OK);
    vbus::ClearLog();

    // Calls are stored as functions because the output must be reset before each one and inspected
    // right after. Several cases carry a second error to fix the order: algorithm 7 with an
    // identity of 0 must report the length, and a 192-bit key with an identity of 33 must too. The
    // order is handle, pointers, identity lengths, key sizes, algorithm.
    struct Case {
        const char* what;
        ULONG code;
        std::function<ULONG()> call;
    } cases[] = {
        {"start: null handle", SAR_INVALIDHANDLEERR,
         [&] { return SKF_GenerateAgreementDataWithECC(nullptr, SGD_SM4_ECB, &temp, pid, 16, &out); }},
        {"start: null ID", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, nullptr, 16, &out); }},
        {"start: null out", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, pid, 16, nullptr); }},
        {"start: null temporary key", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, nullptr, pid, 16, &out); }},
        {"start: ID of 0", SAR_INDATALENERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, 7, &temp, pid, 0, &out); }},
        {"start: ID of 33", SAR_INDATALENERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, pid, 33, &out); }},
        {"start: algorithm", SAR_NOTSUPPORTYETERR,
         [&] { return SKF_GenerateAgreementDataWithECC(c, SGD_SM1_ECB, &temp, pid, 16, &out); }},
        {"respond: application handle", SAR_INVALIDHANDLEERR,
         [&] {
             return SKF_GenerateAgreementDataAndKeyWithECC(&application, SGD_SM4_ECB, &key, &key, &temp, pid, 16, pid,
                                                           16, &out);
         }},
        {"respond: null sponsor ID", SAR_INVALIDPARAMERR,
         [&] {
             return SKF_GenerateAgreementDataAndKeyWithECC(c, SGD_SM4_ECB, &key, &key, &temp, pid, 16, nullptr, 16,
                                                           &out);
         }},
        {"respond: null sponsor key before lengths", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataAndKeyWithECC(c, 7, nullptr, &key, &temp, pid, 0, pid, 0, &out); }},
        {"respond: sponsor ID of 33", SAR_INDATALENERR,
         [&] { return SKF_GenerateAgreementDataAndKeyWithECC(c, 7, &shortKey, &key, &temp, pid, 16, pid, 33, &out); }},
        {"respond: ID of 0", SAR_INDATALENERR,
         [&] {
             // Both identities have their own length check. Here the sponsor's is a valid 16, so
             // the responder's 0 is the cause.
             return SKF_GenerateAgreementDataAndKeyWithECC(c, SGD_SM4_ECB, &key, &key, &temp, pid, 0, pid, 16, &out);
         }},
        {"respond: sponsor key of 192 bits", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataAndKeyWithECC(c, 7, &shortKey, &key, &temp, pid, 16, pid, 16, &out); }},
        {"respond: sponsor temporary key of 192 bits", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateAgreementDataAndKeyWithECC(c, 7, &key, &shortKey, &temp, pid, 16, pid, 16, &out); }},
        {"respond: algorithm", SAR_NOTSUPPORTYETERR,
         [&] {
             // All the other arguments are valid here, so the mode alone is refused. The cases
             // above that pass 7 and get a different code show that the algorithm is judged last.
             return SKF_GenerateAgreementDataAndKeyWithECC(c, SGD_SM4_OFB, &key, &key, &temp, pid, 16, pid, 16, &out);
         }},
        {"finish: container handle", SAR_INVALIDHANDLEERR,
         [&] { return SKF_GenerateKeyWithECC(c, &key, &key, pid, 16, &out); }},
        {"finish: session-key handle", SAR_INVALIDHANDLEERR,
         [&] { return SKF_GenerateKeyWithECC(sessionKey, &key, &key, pid, 16, &out); }},
        {"finish: null key", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateKeyWithECC(agreement, nullptr, &key, pid, 16, &out); }},
        {"finish: ID of 33", SAR_INDATALENERR,
         [&] { return SKF_GenerateKeyWithECC(agreement, &shortKey, &key, pid, 33, &out); }},
        {"finish: temporary key of 192 bits", SAR_INVALIDPARAMERR,
         [&] { return SKF_GenerateKeyWithECC(agreement, &key, &shortKey, pid, 16, &out); }},
    };
    // This c hides the container handle of the same name. The stored lambdas still use the
    // container, since they captured it outside the loop.
    for (const Case& c : cases) {
        out = untouched;
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(out, untouched) << c.what << ": a rejected call leaves the output";
    }
    EXPECT_EQ(Exchanges(), 0);

    // Failures on the key come after the output was set to null.
    vbus::KeyOf(responder_.id).State().applications[0].verifiedPin.reset();
    out = untouched;
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder_.container, SGD_SM4_ECB, &key, &key, &temp, pid, 16, pid,
                                                     16, &out),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(out, nullptr);
    out = untouched;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(responder_.container, SGD_SM4_ECB, &temp, pid, 16, &out),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(out, nullptr);
    out = untouched;
    // The rejected "finish" calls above were never sent, so the agreement is still open and can be
    // completed once. The initiator's own temporary point serves as the peer's: any valid point
    // will do, since the resulting key is not compared.
    EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &key, &temp, pid, 16, &out), SAR_OK) << "32-byte ID accepted before";
    EXPECT_EQ(SKF_CloseHandle(out), SAR_OK);
    out = untouched;
    // The same call with the same arguments now fails, because the success before it used up the
    // temporary private value.
    EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &key, &temp, pid, 16, &out), 0x0A00D110u)
        << "the temporary key is gone";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(sessionKey), SAR_OK);
}

TEST_F(TwoKeysTest, SessionKeyExportedOnOneKeyImportsOnTheOther) {
    ECCPUBLICKEYBLOB recipient = sm2ref::Blob(responder_.encryptKey.Point(), 0x3C);
    sm2ref::CipherRecord wrapped(16, 0xEE);
    HANDLE exported = nullptr, imported = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(initiator_.container, SGD_SM4_CBC, &recipient, wrapped.get(), &exported), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    // The exchanges are a request for 16 random bytes and then the encryption of those bytes to
    // the recipient.
    EXPECT_EQ(Prefix(frames[0], 3), (Bytes{182, 16, 0}));
    // Compared up to the point only. Behind it comes the session key itself, which the test learns
    // by decrypting the record below.
    EXPECT_EQ(Prefix(frames[1], 66), sm2ref::Concat({Bytes{189, 16}, responder_.encryptKey.Point()}));
    EXPECT_EQ(wrapped.get()->CipherLen, 16u);
    EXPECT_EQ(wrapped.bytes()[180], 0xEE);

    // OpenSSL unwraps the same 16 bytes the exported handle holds.
    Bytes key = sm2ref::Decrypt(responder_.encryptKey.pkey.get(), wrapped.Der());
    ASSERT_EQ(key.size(), 16u);
    Bytes data = Pattern(32, 1), iv = Pattern(16, 2);
    EXPECT_EQ(Sm4WithHandle(exported, data, iv, true), sm2ref::Sm4Encrypt(key, data, iv));

    // The wrapped key travels as plain bytes; an unaligned copy must do.
    Bytes transport(1 + 180);
    std::memcpy(transport.data() + 1, wrapped.bytes(), 180);
    vbus::ClearLog();
    ASSERT_EQ(SKF_ImportSessionKey(responder_.container, SGD_SM4_ECB, transport.data() + 1, 180, &imported), SAR_OK);
    // The import uses the same request as SKF_ECCDecrypt, command 190, here with slot 2: 3 + 3 *
    // 32 + 16 = 115 bytes.
    EXPECT_EQ(OnlyFrame(115),
              sm2ref::Concat({Bytes{190, 2, 16}, Slice(wrapped.bytes(), 32, 32), Slice(wrapped.bytes(), 96, 32),
                              Slice(wrapped.bytes(), 128, 32), wrapped.C2()}));
    // The exporter chose CBC and the importer ECB. The mode is not part of the wrapped record, so
    // each side sets its own.
    EXPECT_EQ(Sm4WithHandle(imported, data, {}, true), sm2ref::Sm4Encrypt(key, data, {}));
    EXPECT_EQ(SKF_CloseHandle(exported), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(imported), SAR_OK);
}

TEST_F(TwoKeysTest, SessionKeyWrappingChecks) {
    ECCPUBLICKEYBLOB recipient = responder_.EncryptionBlob(), shortKey = recipient;
    shortKey.BitLen = 192;
    sm2ref::CipherRecord wrapped(16);
    HANDLE untouched = reinterpret_cast<HANDLE>(0x77), out = untouched;
    HCONTAINER c = initiator_.container;
    EXPECT_EQ(SKF_ECCExportSessionKey(initiator_.device, SGD_SM4_ECB, &recipient, wrapped.get(), &out),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_ECB, nullptr, wrapped.get(), &out), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_ECB, &recipient, nullptr, &out), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_ECB, &recipient, wrapped.get(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_RSA, &recipient, wrapped.get(), &out), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(Exchanges(), 0);

    // The key's BitLen is judged by the encryption, after the random bytes.
    EXPECT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_ECB, &shortKey, wrapped.get(), &out), SAR_INDATALENERR);
    EXPECT_EQ(out, nullptr);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 182);

    // Produces a good record to damage in the cases that follow. The handle itself is not needed.
    ASSERT_EQ(SKF_ECCExportSessionKey(c, SGD_SM4_ECB, &recipient, wrapped.get(), &out), SAR_OK);
    SKF_CloseHandle(out);
    vbus::ClearLog();
    Bytes bytes(wrapped.bytes(), wrapped.bytes() + 180);
    // Extended so that the call below that claims 200 bytes does not read past the vector.
    bytes.resize(200);
    HCONTAINER r = responder_.container;
    out = untouched;
    EXPECT_EQ(SKF_ImportSessionKey(nullptr, SGD_SM4_ECB, bytes.data(), 180, &out), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_ECB, nullptr, 180, &out), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_ECB, bytes.data(), 180, nullptr), SAR_INVALIDPARAMERR);
    // Two errors at once: the algorithm is reported and not the length of 179. The agreement
    // functions check the other way round, length before algorithm.
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_MAC, bytes.data(), 179, &out), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_ECB, bytes.data(), 179, &out), SAR_INDATALENERR);
    // Byte 160 is the low byte of CipherLen. A 32-byte ciphertext would need 164 + 32 = 196 bytes
    // and 200 are offered, so the call refuses because the wrapped key is not 16 bytes long, not
    // because the data is short.
    bytes[160] = 32;  // CipherLen
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_ECB, bytes.data(), 200, &out), SAR_INDATALENERR);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(Exchanges(), 0);

    bytes[160] = 16;
    // Byte 170 lies in C2, which covers 164 to 179. The decrypted text changes with it, and so
    // does the hash that is compared with C3.
    bytes[170] ^= 1;  // C3 no longer matches
    EXPECT_EQ(SKF_ImportSessionKey(r, SGD_SM4_ECB, bytes.data(), 180, &out), kVerifyFailed);
    EXPECT_EQ(out, nullptr);
    bytes[170] ^= 1;
    out = untouched;
    // The record is intact again, but the initiator's container has a different encryption key, so
    // the same check on C3 fails. The output is null because the request had already gone to the
    // key.
    EXPECT_EQ(SKF_ImportSessionKey(c, SGD_SM4_ECB, bytes.data(), 180, &out), kVerifyFailed)
        << "wrapped for the other key";
    EXPECT_EQ(out, nullptr);
}

}  // namespace
