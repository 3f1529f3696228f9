// The record helpers that no exported SM2 function reaches in full: the chunked
// output read with outputs longer than a signature, and the RSA record helpers.
// They are compiled into this test from the library's sources and talk to the
// virtual key through the built library's exported channel.
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "skf/core/records.h"
#include "support.h"
#include "bytes.h"

using namespace testsupport;
using tolvex::skf::DeviceContext;

namespace {

using testbytes::Bytes;
using testbytes::Pattern;

// Bytes are little-endian: 04 01 00 00 gives 260. The top byte is widened before its shift, since
// a value of 0x80 or more would not fit a signed int at bit 24. Nothing checks that `at + 4` stays
// within the frame.
uint32_t Le32(const Bytes& frame, size_t at) {
    return frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16 | static_cast<uint32_t>(frame[at + 3]) << 24;
}

// Calls the record helpers with a hand-made DeviceContext instead of a library handle. Of that
// context the fixture sets just the name of the plugged key.
class RecordsTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        id_ = vbus::PlugKey();
        std::string name = KeyName(id_);
        std::strcpy(device_.name, name.c_str());
        LogInUser(id_);
    }

    // Plants a result straight into the key's slot, so a read can be tested with lengths that
    // signing or key generation would not leave there.
    void LeaveOutput(uint8_t slot, const Bytes& output) { vbus::KeyOf(id_).State().keySlots[slot].lastOutput = output; }

    int id_ = 0;
    DeviceContext device_;
};

// Each case lists the expected split. A count of 260 gives 128, 128 and 4, while an exact multiple
// such as 256 must not end in an empty third request.
TEST_F(RecordsTest, ReadFirmwareResultMovesChunksOfAtMost128Bytes) {
    struct Case {
        uint32_t count;
        std::vector<uint32_t> chunks;
    } cases[] = {{260, {128, 128, 4}}, {256, {128, 128}}, {64, {64}}, {129, {128, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes output = Pattern(c.count, 5);
        LeaveOutput(2, output);
        // Four extra bytes follow the count. The first of them must still be 0xCC after the read.
        Bytes read(c.count + 4, 0xCC);
        vbus::ClearLog();
        ASSERT_EQ(tolvex::skf::ReadFirmwareResult(&device_, 2, read.data(), c.count), SAR_OK);
        EXPECT_EQ(Bytes(read.begin(), read.begin() + c.count), output);
        EXPECT_EQ(read[c.count], 0xCC) << "written past the count";

        auto frames = SentFrames();
        // Fatal on purpose, because the loop below indexes `chunks` by frame number.
        ASSERT_EQ(frames.size(), c.chunks.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            // A request is 10 bytes: opcode, slot, 4-byte offset, 4-byte length. For 260 the third
            // frame carries offset 256 and length 4.
            EXPECT_EQ(Prefix(frames[i], 2), (Bytes{179, 2}));
            EXPECT_EQ(Le32(frames[i], 2), offset);
            EXPECT_EQ(Le32(frames[i], 6), c.chunks[i]);
            for (size_t b = 10; b < frames[i].size(); ++b) ASSERT_EQ(frames[i][b], 0) << "request longer than 10";
            offset += c.chunks[i];
        }
    }
}

TEST_F(RecordsTest, ReadFirmwareResultStopsAtTheFirstFailedChunkKeepingEarlierOnes) {
    Bytes output = Pattern(200, 9);
    LeaveOutput(0, output);  // the key holds less than the caller asks for
    Bytes read(260, 0xCC);
    vbus::ClearLog();
    // The second chunk would cover bytes 128 to 255, but the slot holds 200, so the key refuses
    // it. The third chunk is never requested.
    EXPECT_EQ(tolvex::skf::ReadFirmwareResult(&device_, 0, read.data(), 260), 0x0A00D114u);
    EXPECT_EQ(Exchanges(), 2);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 128), Bytes(output.begin(), output.begin() + 128));
    // The remaining 260 - 128 = 132 bytes keep their fill.
    EXPECT_EQ(Bytes(read.begin() + 128, read.end()), Bytes(132, 0xCC));

    vbus::InjectFault(vbus::Step::GetReport);
    EXPECT_EQ(tolvex::skf::ReadFirmwareResult(&device_, 0, read.data(), 64), SAR_FAIL);
    vbus::Unplug(id_);
    EXPECT_EQ(tolvex::skf::ReadFirmwareResult(&device_, 0, read.data(), 64), SAR_DEVICE_REMOVED);
    ExpectBalanced({0, 0, 0, 0, 0});
}

TEST(RsaRecords, MakePublicRsaTakesWholeByteModuliFrom1024To4096Bits) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);  // beyond BitLen/8 nothing is read
    blob.AlgID = SGD_RSA;
    Bytes modulus = Pattern(512, 0x81);
    std::memcpy(blob.Modulus, modulus.data(), modulus.size());
    const uint8_t exponent[4] = {0, 1, 0, 1};
    std::memcpy(blob.PublicExponent, exponent, 4);
    struct Case {
        ULONG bits;
        bool accepted;
    } cases[] = {{1024, true},  {1032, true},  {2048, true},  {4096, true},
                 {1016, false}, {1028, false}, {4104, false}, {0, false}};
    // 1032 bits is 129 whole bytes and passes. 1028 lies in the range but is not a multiple of 8,
    // and 1016 and 4104 fall one byte outside the limits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        blob.BitLen = c.bits;
        RSA* rsa = tolvex::skf::MakePublicRsa(&blob);
        ASSERT_EQ(rsa != nullptr, c.accepted);
        if (!rsa) continue;
        Bytes n(c.bits / 8);
        BN_bn2binpad(RSA_get0_n(rsa), n.data(), static_cast<int>(n.size()));
        // The modulus sits at the front of its field: for 1024 bits it is the first 128 of the 512
        // bytes.
        EXPECT_EQ(n, Bytes(modulus.begin(), modulus.begin() + c.bits / 8));
        EXPECT_EQ(BN_get_word(RSA_get0_e(rsa)), 65537u);
        EXPECT_EQ(RSA_get0_d(rsa), nullptr);
        RSA_free(rsa);
    }
    // Back to an accepted size, so that AlgID alone can cause the refusal.
    blob.BitLen = 2048;
    blob.AlgID = SGD_SM2_1;
    EXPECT_EQ(tolvex::skf::MakePublicRsa(&blob), nullptr);
    EXPECT_EQ(tolvex::skf::MakePublicRsa(nullptr), nullptr);
}

TEST(RsaRecords, RsaKeyBytesMapOntoTheirRecordFields) {
    Bytes ne = Pattern(260, 3);
    RSAPUBLICKEYBLOB publicKey;
    // The 0xEE fill shows that the unused upper half of the modulus field is written with zeros
    // and not skipped.
    std::memset(&publicKey, 0xEE, sizeof publicKey);
    tolvex::skf::WriteRsaPublicKey(&publicKey, ne.data());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&publicKey);
    EXPECT_EQ(publicKey.AlgID, SGD_RSA);
    EXPECT_EQ(publicKey.BitLen, 2048u);
    EXPECT_EQ(Bytes(bytes + 8, bytes + 264), Bytes(ne.begin(), ne.begin() + 256));
    EXPECT_EQ(Bytes(bytes + 264, bytes + 520), Bytes(256, 0));
    EXPECT_EQ(Bytes(bytes + 520, bytes + 524), Bytes(ne.begin() + 256, ne.end()));

    RSAPRIVATEKEYBLOB privateKey;
    // AlgID and BitLen stay zero here, so the copy below must not depend on them.
    std::memset(&privateKey, 0, sizeof privateKey);
    Bytes n = Pattern(256, 1), d = Pattern(256, 2), e = {0, 1, 0, 1};
    std::memcpy(privateKey.Modulus, n.data(), 256);
    std::memcpy(privateKey.PrivateExponent, d.data(), 256);
    std::memcpy(privateKey.PublicExponent, e.data(), 4);
    // 256 + 256 + 4 bytes in the order n, d, e, the order in which a key import sends them.
    Bytes nde(516);
    tolvex::skf::ReadRsaPrivateKey(privateKey, nde.data());
    Bytes expected = n;
    expected.insert(expected.end(), d.begin(), d.end());
    expected.insert(expected.end(), e.begin(), e.end());
    EXPECT_EQ(nde, expected);
}

}  // namespace
