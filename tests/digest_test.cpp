// SM3 digests on the virtual key, checked against OpenSSL's SM3, the published
// vector, and for the signer preprocessing against a Z computed here from the
// published SM2 curve parameters and against OpenSSL's own SM2 verification.
#include <libusb-1.0/libusb.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "sym_support.h"

using namespace symtest;
using testsupport::Exchanges;
using testsupport::SentFrames;

namespace {

// The SM2 recommended curve (GB/T 32918.5).
const char kCurveA[] = "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffc";
const char kCurveB[] = "28e9fa9e9d9f5e344d5a9e4bcf6509a7f39789f515ab8f92ddbcbd414d940e93";
const char kCurveGx[] = "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7";
const char kCurveGy[] = "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";

// Z of GB/T 32918.2: SM3(ENTL || ID || a || b || Gx || Gy || x || y), ENTL the
// ID's length in bits, 16-bit big-endian.
Bytes ExpectedZ(const Bytes& id, const Bytes& x, const Bytes& y) {
    size_t bits = id.size() * 8;
    Bytes input = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    for (const Bytes& part : {id, FromHex(kCurveA), FromHex(kCurveB), FromHex(kCurveGx), FromHex(kCurveGy), x, y})
        input = Concat({input, part});
    return OpensslSm3(input);
}

// An SM2 key pair from OpenSSL, with its public key as the record the library reads.
struct Signer {
    Signer() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        EXPECT_NE(key, nullptr);
        uint8_t point[65];
        size_t length = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length), 1);
        EXPECT_EQ(length, 65u);
        x = Bytes(point + 1, point + 33);
        y = Bytes(point + 33, point + 65);
        blob.BitLen = 256;
        std::memcpy(blob.XCoordinate + 32, x.data(), 32);
        std::memcpy(blob.YCoordinate + 32, y.data(), 32);
    }
    ~Signer() { EVP_PKEY_free(key); }

    // A signature of the digest e as it is, the way the key signs what the digest functions produce.
    Bytes SignDigest(const Bytes& e) const {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        Bytes signature(128);
        size_t length = signature.size();
        EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
        EXPECT_EQ(EVP_PKEY_sign(context, signature.data(), &length, e.data(), e.size()), 1);
        EVP_PKEY_CTX_free(context);
        signature.resize(length);
        return signature;
    }

    // OpenSSL's own SM2 verification over the message, computing Z itself from the ID.
    bool Verify(const Bytes& id, const Bytes& message, const Bytes& signature) const {
        EVP_MD_CTX* digest = EVP_MD_CTX_new();
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        EXPECT_GT(EVP_PKEY_CTX_set1_id(context, id.data(), id.size()), 0);
        EVP_MD_CTX_set_pkey_ctx(digest, context);
        bool ok = EVP_DigestVerifyInit(digest, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(digest, signature.data(), signature.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(digest);
        EVP_PKEY_CTX_free(context);
        return ok;
    }

    EVP_PKEY* key = nullptr;
    Bytes x, y;
    ECCPUBLICKEYBLOB blob{};
};

class DigestTest : public SymTest {
protected:
    // Init, the data in calls of `split` bytes (0: one call), Final.
    Bytes DigestOf(const Bytes& data, size_t split = 0) {
        HANDLE hash = nullptr;
        EXPECT_EQ(SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
        for (size_t offset = 0; offset < data.size();) {
            ULONG size = static_cast<ULONG>(split ? std::min(split, data.size() - offset) : data.size() - offset);
            EXPECT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()) + offset, size), SAR_OK);
            offset += size;
        }
        Bytes digest(32);
        ULONG length = 32;
        EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), &length), SAR_OK);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
        return digest;
    }

    HANDLE OpenHash() {
        HANDLE hash = nullptr;
        EXPECT_EQ(SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
        Keep(hash);
        return hash;
    }

    // The session numbers the key answered to hash-open commands, in order.
    static std::vector<uint8_t> OpenedSessions() {
        std::vector<uint8_t> sessions;
        bool afterOpen = false;
        for (const auto& record : vbus::Log()) {
            if (record.requestType == testsupport::kSetReportType) {
                size_t opcode = testsupport::kBuild.leadingBytes;
                afterOpen = record.data.size() > opcode && record.data[opcode] == kOpHashOpen;
            } else if (afterOpen && record.data.size() > 2) {
                sessions.push_back(record.data[2]);  // the answer: status, then the session
            }
        }
        return sessions;
    }
};

TEST_F(DigestTest, MatchesOpensslAndThePublishedVector) {
    EXPECT_EQ(ToHex(DigestOf({'a', 'b', 'c'})), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    for (size_t length : {0u, 1u, 191u, 192u, 193u, 1000u, 100000u}) {
        SCOPED_TRACE(length);
        Bytes data = Pattern(length);
        Bytes expected = OpensslSm3(data);
        EXPECT_EQ(DigestOf(data), expected);
        if (length <= 1000) {
            EXPECT_EQ(DigestOf(data, 7), expected);
        }

        HANDLE hash = OpenHash();
        Bytes digest(32);
        ULONG size = 32;
        ASSERT_EQ(SKF_Digest(hash, data.data(), static_cast<ULONG>(length), digest.data(), &size), SAR_OK);
        EXPECT_EQ(digest, expected);
    }
}

TEST_F(DigestTest, UpdateSendsChunksOfAtMost192Bytes) {
    Bytes data = Pattern(400);
    EXPECT_EQ(DigestOf(data), OpensslSm3(data));
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 5u);
    uint8_t session = OpenedSessions().at(0);
    EXPECT_TRUE(SentExactly(frames[0], {kOpHashOpen}));
    EXPECT_TRUE(SentExactly(frames[1], Concat({kOpHashUpdate, session, 192, 0}, Slice(data, 0, 192))));
    EXPECT_TRUE(SentExactly(frames[2], Concat({kOpHashUpdate, session, 192, 0}, Slice(data, 192, 192))));
    EXPECT_TRUE(SentExactly(frames[3], Concat({kOpHashUpdate, session, 16, 0}, Slice(data, 384, 16))));
    EXPECT_TRUE(SentExactly(frames[4], {kOpHashFinal, session}));
}

TEST_F(DigestTest, EmptyInputIsOneOpenAndOneFinal) {
    HANDLE hash = OpenHash();
    ASSERT_EQ(SKF_DigestUpdate(hash, nullptr, 0), SAR_OK);
    Bytes digest(32);
    ULONG size = 32;
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, OpensslSm3({}));
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], kOpHashOpen);
    EXPECT_EQ(frames[1][0], kOpHashFinal);
}

TEST_F(DigestTest, SeveralHashesAtOnce) {
    Bytes a = Pattern(500, 1), b = Pattern(300, 2);
    HANDLE first = OpenHash(), second = OpenHash();
    for (size_t offset = 0; offset < 500; offset += 100) {
        ASSERT_EQ(SKF_DigestUpdate(first, a.data() + offset, 100), SAR_OK);
        if (offset < 300) {
            ASSERT_EQ(SKF_DigestUpdate(second, b.data() + offset, 100), SAR_OK);
        }
    }
    Bytes digestA(32), digestB(32);
    ULONG size = 32;
    ASSERT_EQ(SKF_DigestFinal(second, digestB.data(), &size), SAR_OK);
    ASSERT_EQ(SKF_DigestFinal(first, digestA.data(), &size), SAR_OK);
    EXPECT_EQ(digestA, OpensslSm3(a));
    EXPECT_EQ(digestB, OpensslSm3(b));
    auto sessions = OpenedSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
}

TEST_F(DigestTest, InitChecksItsArgumentsBeforeAnyTraffic) {
    HANDLE hash = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_DigestInit(device_, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR);
    HANDLE key = SessionKey(SGD_SM4_ECB, Bytes(16, 1));
    EXPECT_EQ(SKF_DigestInit(key, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(hash, reinterpret_cast<HANDLE>(0x1));
    // Without a public key the identity arguments are not looked at.
    ASSERT_EQ(SKF_DigestInit(device_, SGD_SM3, nullptr, reinterpret_cast<BYTE*>(0x1), 99999, &hash), SAR_OK);
    Keep(hash);
    EXPECT_EQ(Exchanges(), 1);
}

TEST_F(DigestTest, StateRulesAndTheSizeProtocol) {
    Bytes data = Pattern(50);
    HANDLE hash = OpenHash();
    ASSERT_EQ(SKF_DigestUpdate(hash, data.data(), 50), SAR_OK);
    EXPECT_EQ(SKF_DigestUpdate(hash, nullptr, 5), SAR_INVALIDPARAMERR);
    Bytes digest(32, 0xEE);
    ULONG size = 0;
    EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF_DigestFinal(hash, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 32u);
    size = 31;
    EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(digest, Bytes(32, 0xEE));
    int before = Exchanges();
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_OK);
    EXPECT_EQ(Exchanges(), before + 1);  // the size questions sent nothing
    EXPECT_EQ(digest, OpensslSm3(data));

    EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 50), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_Digest(hash, data.data(), 50, digest.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_DigestUpdate(nullptr, data.data(), 50), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DigestFinal(device_, digest.data(), &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), before + 1);
}

TEST_F(DigestTest, DigestSizeQueryDoesNotAbsorbTheData) {
    Bytes data = Pattern(300);
    ULONG size = 0;
    EXPECT_EQ(SKF_Digest(nullptr, data.data(), 300, nullptr, &size), SAR_OK);  // not even the handle is looked at
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(SKF_Digest(nullptr, data.data(), 300, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Exchanges(), 0);

    HANDLE hash = OpenHash();
    size = 0;
    ASSERT_EQ(SKF_Digest(hash, data.data(), 300, nullptr, &size), SAR_OK);
    Bytes digest(32);
    size = 32;
    ASSERT_EQ(SKF_Digest(hash, data.data(), 300, digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, OpensslSm3(data));

    // A buffer too small for the digest comes after the data went to the key:
    // the hash holds it and stays open for a Final.
    hash = OpenHash();
    size = 16;
    EXPECT_EQ(SKF_Digest(hash, data.data(), 300, digest.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u);
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, OpensslSm3(data));
}

// A failed exchange ends the call; the key keeps what it got, and the handle
// stays usable, so the caller can go on.
TEST_F(DigestTest, FailuresLeaveTheHashUsable) {
    Bytes data = Pattern(400);
    HANDLE hash = OpenHash();
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(SKF_DigestUpdate(hash, data.data(), 400), SAR_FAIL);  // the second chunk
    ASSERT_EQ(SKF_DigestUpdate(hash, data.data() + 192, 208), SAR_OK);
    Bytes digest(32, 0xEE);
    ULONG size = 32;
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO);
    EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_FAIL);
    EXPECT_EQ(digest, Bytes(32, 0xEE));
    ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_OK);
    EXPECT_EQ(digest, OpensslSm3(data));
}

// ---- the signer preprocessing ----

TEST_F(DigestTest, SignerZIsComputedOnTheKeyInTheDocumentedOrder) {
    Signer signer;
    Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    Bytes z = ExpectedZ(id, signer.x, signer.y);
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(device_, SGD_SM3, &signer.blob, id.data(), 16, &hash), SAR_OK);
    Keep(hash);

    auto frames = SentFrames();
    auto sessions = OpenedSessions();
    ASSERT_EQ(frames.size(), 7u);
    ASSERT_EQ(sessions.size(), 2u);
    Bytes block;
    for (const char* part : {kCurveA, kCurveB, kCurveGx, kCurveGy}) block = Concat({block, FromHex(part)});
    block = Concat({block, signer.x, signer.y});
    EXPECT_TRUE(SentExactly(frames[0], {kOpHashOpen}));
    EXPECT_TRUE(SentExactly(frames[1], {kOpHashUpdate, sessions[0], 2, 0, 0, 128}));  // ENTL of 16 bytes
    EXPECT_TRUE(SentExactly(frames[2], Concat({kOpHashUpdate, sessions[0], 16, 0}, id)));
    EXPECT_TRUE(SentExactly(frames[3], Concat({kOpHashUpdate, sessions[0], 192, 0}, block)));
    EXPECT_TRUE(SentExactly(frames[4], {kOpHashFinal, sessions[0]}));
    EXPECT_TRUE(SentExactly(frames[5], {kOpHashOpen}));
    EXPECT_TRUE(SentExactly(frames[6], Concat({kOpHashUpdate, sessions[1], 32, 0}, z)));

    // The caller's message is hashed after Z: a signature over that digest is
    // what OpenSSL's own SM2 verification accepts for the message and ID.
    Bytes message = Pattern(1000);
    Bytes e(32);
    ULONG size = 32;
    ASSERT_EQ(SKF_Digest(hash, message.data(), 1000, e.data(), &size), SAR_OK);
    EXPECT_EQ(e, OpensslSm3(Concat({z, message})));
    EXPECT_TRUE(signer.Verify(id, message, signer.SignDigest(e)));
    EXPECT_FALSE(signer.Verify(Bytes(16, 'x'), message, signer.SignDigest(e)));
}

TEST_F(DigestTest, SignerIdentityLengthsAndChunks) {
    Signer signer;
    // Garbage in the unused left halves of the coordinates changes nothing.
    std::memset(signer.blob.XCoordinate, 0xA5, 32);
    std::memset(signer.blob.YCoordinate, 0x5A, 32);
    for (size_t length : {1u, 200u, 8191u}) {
        SCOPED_TRACE(length);
        vbus::ClearLog();
        Bytes id = Pattern(length, 9);
        HANDLE hash = nullptr;
        ASSERT_EQ(SKF_DigestInit(device_, SGD_SM3, &signer.blob, id.data(), static_cast<ULONG>(length), &hash), SAR_OK);
        Keep(hash);
        size_t bits = length * 8;
        auto frames = FramesOf(kOpHashUpdate);
        size_t idChunks = (length + 191) / 192;
        ASSERT_EQ(frames.size(), 1 + idChunks + 2);
        EXPECT_EQ(Slice(frames[0], 4, 2), Bytes({static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}));
        EXPECT_EQ(frames[idChunks][2] | frames[idChunks][3] << 8, static_cast<int>(length - (idChunks - 1) * 192));
        Bytes z = Slice(frames.back(), 4, 32);
        EXPECT_EQ(z, ExpectedZ(id, signer.x, signer.y));
        Bytes e(32);
        ULONG size = 32;
        ASSERT_EQ(SKF_DigestFinal(hash, e.data(), &size), SAR_OK);
        EXPECT_EQ(e, OpensslSm3(z));
        // OpenSSL takes identities only up to 8190 bytes.
        if (length < 8191) {
            EXPECT_TRUE(signer.Verify(id, {}, signer.SignDigest(e)));
        }
    }
}

// A bad identity or key size is found only after the hash is open: one
// exchange, then SAR_INVALIDPARAMERR and no handle.
TEST_F(DigestTest, BadSignerArgumentsLeaveNoHandle) {
    Signer signer;
    Bytes id(8192, 'i');
    ECCPUBLICKEYBLOB wide = signer.blob;
    wide.BitLen = 512;
    struct Case {
        ECCPUBLICKEYBLOB* key;
        BYTE* id;
        ULONG length;
    } cases[] = {
        {&signer.blob, id.data(), 0},
        {&signer.blob, id.data(), 8192},
        {&signer.blob, nullptr, 16},
        {&wide, id.data(), 16},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        vbus::ClearLog();
        HANDLE hash = reinterpret_cast<HANDLE>(0x1);
        EXPECT_EQ(SKF_DigestInit(device_, SGD_SM3, cases[i].key, cases[i].id, cases[i].length, &hash),
                  SAR_INVALIDPARAMERR);
        EXPECT_EQ(hash, nullptr);
        EXPECT_EQ(Exchanges(), 1);
    }
}

// Any failure while Z is computed is SAR_FAIL; a failure of the first open or
// of the fresh hash that takes Z in is returned as it is. No handle is left.
TEST_F(DigestTest, FailuresDuringThePreprocessing) {
    Signer signer;
    Bytes id(16, 'i');
    // Exchange k (1 to 7) cannot reach the key: -92, SAR_DEVICE_REMOVED where passed on.
    const ULONG expected[] = {SAR_DEVICE_REMOVED, SAR_FAIL, SAR_FAIL, SAR_FAIL, SAR_FAIL,
                              SAR_DEVICE_REMOVED, SAR_DEVICE_REMOVED};
    for (int k = 1; k <= 7; ++k) {
        SCOPED_TRACE(k);
        vbus::InjectFault(vbus::Step::Open, LIBUSB_ERROR_IO, k - 1);
        HANDLE hash = reinterpret_cast<HANDLE>(0x1);
        EXPECT_EQ(SKF_DigestInit(device_, SGD_SM3, &signer.blob, id.data(), 16, &hash), expected[k - 1]);
        EXPECT_EQ(hash, k == 1 ? reinterpret_cast<HANDLE>(0x1) : nullptr);  // a failed open writes nothing
    }
}

}  // namespace
