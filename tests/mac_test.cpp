// SM4 CBC-MACs and HMAC-SM3 on the virtual key, checked against OpenSSL's
// SM4-CBC and OpenSSL's HMAC with SM3.
#include <libusb-1.0/libusb.h>

#include "sym_support.h"

using namespace symtest;
using testsupport::Exchanges;
using testsupport::SentFrames;

namespace {

// Fixture for both streams. Its helpers check with EXPECT, since ASSERT returns without a value
// and cannot stand in a function that returns one; after a failed init the test therefore goes on
// with whatever handle the call left, nullptr at the start.
class MacTest : public SymTest {
protected:
    HANDLE MacHandle(HANDLE key, const Bytes& iv = Bytes()) {
        HANDLE mac = nullptr;
        EXPECT_EQ(SKF_MacInit(key, Param(iv), &mac), SAR_OK);
        Keep(mac);
        return mac;
    }

    // Unlike MacHandle it takes no parameter block: HMAC has no IV.
    HANDLE HmacHandle(HANDLE key) {
        HANDLE hmac = nullptr;
        EXPECT_EQ(SKF_HMACInit(key, &hmac), SAR_OK);
        Keep(hmac);
        return hmac;
    }

    // Final into a fresh buffer; `size` is the buffer size given.
    static Bytes Final(ULONG (*final)(HANDLE, BYTE*, ULONG*), HANDLE handle, ULONG size, ULONG expected = SAR_OK) {
        // The buffer starts as zeros, so a caller expecting a failure can tell whether anything
        // was written. The call may change `size`, but that is this function's own copy; the
        // returned length stays the one asked for.
        Bytes out(size);
        EXPECT_EQ(final(handle, out.data(), &size), expected);
        return out;
    }
};

// ---- MAC ----

// The last block of SM4-CBC over the zero-padded message, for a zero and a
// given IV. Every block is one SM4-CBC encryption command at Final, whose IV
// is the chaining value so far; Update sends nothing.
TEST_F(MacTest, MacMatchesOpensslCbcOverTheZeroPaddedMessage) {
    Bytes keyBytes = RandomBytes(16);
    HANDLE key = SessionKey(SGD_SM4_ECB, keyBytes);
    for (const Bytes& iv : {Bytes(), RandomBytes(16)}) {
        Bytes chainStart = iv.empty() ? Bytes(16, 0) : iv;
        // The lengths sit around the block edge: 0 still makes one block, 1 and 15 are padded, 16
        // needs no padding, 17 spills into a second block, and 100 makes seven.
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
            SCOPED_TRACE(testing::Message() << "iv " << iv.size() << " length " << length);
            Bytes message = Pattern(length);
            HANDLE mac = MacHandle(key, iv);
            // Cleared for each length, so the counts and frames below belong to this one MAC.
            vbus::ClearLog();
            ASSERT_EQ(SKF_MacUpdate(mac, message.data(), static_cast<ULONG>(length)), SAR_OK);
            EXPECT_EQ(Exchanges(), 0);
            Bytes result = Final(SKF_MacFinal, mac, 16);
            EXPECT_EQ(result, OpensslCbcMac(keyBytes, chainStart, message));

            // Rounds up to whole blocks: 17 gives 32 / 16 = 2, 100 gives 115 / 16 = 7. Length 0
            // would give 0, but the empty message is still MACed as one block of zeros, hence the
            // minimum of 1.
            size_t blocks = std::max<size_t>(1, (length + 15) / 16);
            auto frames = SentFrames();
            ASSERT_EQ(frames.size(), blocks);
            Bytes padded = message;
            padded.resize(blocks * 16, 0);
            Bytes chain = chainStart;
            for (size_t i = 0; i < blocks; ++i) {
                Bytes block = Slice(padded, i * 16, 16);
                // Each frame is a 4-byte header, then key, chaining value and block of 16 bytes
                // each, 52 bytes in all. The key bytes travel with every block, so a frame depends
                // on the earlier ones only through the chaining value.
                EXPECT_TRUE(SentExactly(frames[i], Concat({{kOpSm4, 0, 1, 16}, keyBytes, chain, block})))
                    << i;
                // The next chaining value comes from OpenSSL, not from the key's answer, so a
                // wrong chain shows at the first block that carries it.
                chain = OpensslSm4(true, true, keyBytes, chain, block);
            }
        }
    }
}

TEST_F(MacTest, MacOverSeveralUpdatesEqualsOneUpdate) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), message = Pattern(100);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    HANDLE mac = MacHandle(key, iv);
    // The pieces are 33, 33, 33 and 1 bytes. None is a multiple of 16, so the bytes left over from
    // one Update must join the next; padding each piece by itself would give another MAC.
    for (size_t offset = 0; offset < 100; offset += 33) {
        ULONG size = static_cast<ULONG>(std::min<size_t>(33, 100 - offset));
        ASSERT_EQ(SKF_MacUpdate(mac, message.data() + offset, size), SAR_OK);
    }
    // A null pointer is accepted when the length is 0, and it leaves the message as it was.
    ASSERT_EQ(SKF_MacUpdate(mac, nullptr, 0), SAR_OK);
    EXPECT_EQ(Final(SKF_MacFinal, mac, 16), OpensslCbcMac(keyBytes, iv, message));
}

TEST_F(MacTest, MacInitChecks) {
    Bytes keyBytes = RandomBytes(16);
    HANDLE ecb = SessionKey(SGD_SM4_ECB, keyBytes);
    HANDLE cbc = SessionKey(SGD_SM4_CBC, keyBytes);
    HANDLE hmacKey = SessionKey(SGD_HMAC_KEY, RandomBytes(32));
    // A marker value no call here should replace: the check after the refused inits shows that
    // none of them wrote to the output handle.
    HANDLE mac = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_MacInit(nullptr, Param(), &mac), SAR_INVALIDHANDLEERR);
    // A live handle of the wrong kind is refused with the same error as a null one.
    EXPECT_EQ(SKF_MacInit(device_, Param(), &mac), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_MacInit(ecb, Param(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_MacInit(ecb, Param({}, 1), &mac), SAR_INVALIDPARAMERR);
    // An IV must be exactly one block: 8 bytes are too few, and the 32 below are too many rather
    // than cut to 16.
    EXPECT_EQ(SKF_MacInit(ecb, Param(Bytes(8, 1)), &mac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_MacInit(ecb, Param(Bytes(32, 1)), &mac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_MacInit(hmacKey, Param(), &mac), SAR_INVALIDPARAMERR);  // and nothing leaks
    EXPECT_EQ(mac, reinterpret_cast<HANDLE>(0x1));

    // IVLen 0 means a zero IV whatever the IV field holds; ECB and CBC keys make the same MAC.
    BLOCKCIPHERPARAM param = Param(RandomBytes(16));
    param.IVLen = 0;
    Bytes message = Pattern(40);
    Bytes expected = OpensslCbcMac(keyBytes, Bytes(16, 0), message);
    for (HANDLE key : {ecb, cbc}) {
        ASSERT_EQ(SKF_MacInit(key, param, &mac), SAR_OK);
        Keep(mac);
        Bytes result(16);
        ULONG size = 16;
        ASSERT_EQ(SKF_Mac(mac, message.data(), 40, result.data(), &size), SAR_OK);
        EXPECT_EQ(result, expected);
    }
    // Two keys times three blocks, as 40 bytes pad to 48. The refused inits therefore sent nothing
    // to the key.
    EXPECT_EQ(Exchanges(), 6);
}

// The MAC and the HMAC share one streaming shape: the same state rules and the
// same size protocol, each checked against OpenSSL.
struct StreamKind {
    const char* name;
    // Also tells the tests which kind a row is: SGD_HMAC_KEY selects HmacHandle and the HMAC
    // reference, anything else the MAC.
    ULONG keyAlg;
    size_t keySize;
    // One SM4 block for the MAC, one SM3 digest for the HMAC.
    ULONG resultSize;
    ULONG messageSize;
    // The MAC and HMAC functions have matching signatures, which lets one loop drive both through
    // these pointers.
    ULONG (*update)(HANDLE, BYTE*, ULONG);
    ULONG (*final)(HANDLE, BYTE*, ULONG*);
    ULONG (*oneShot)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
};
// Rows fill StreamKind by position. The three sizes convert freely into each other's types, so
// swapping those fields there without swapping them here would still compile.
const StreamKind kStreamKinds[] = {
    {"MAC", SGD_SM4_ECB, 16, 16, 20, SKF_MacUpdate, SKF_MacFinal, SKF_Mac},
    {"HMAC", SGD_HMAC_KEY, 32, 32, 40, SKF_HMACUpdate, SKF_HMACFinal, SKF_HMAC},
};

TEST_F(MacTest, StreamStateRulesAndTheSizeProtocol) {
    for (const StreamKind& kind : kStreamKinds) {
        SCOPED_TRACE(kind.name);
        // Needed for each kind: the MAC's successful Final leaves exchanges in the log, and the
        // HMAC's turn expects none before its own Final.
        vbus::ClearLog();
        bool hmac = kind.keyAlg == SGD_HMAC_KEY;
        Bytes keyBytes = RandomBytes(kind.keySize), message = Pattern(kind.messageSize);
        HANDLE key = SessionKey(kind.keyAlg, keyBytes);
        HANDLE stream = hmac ? HmacHandle(key) : MacHandle(key);
        ASSERT_EQ(kind.update(stream, message.data(), kind.messageSize), SAR_OK);
        // Null data with a non-zero length is refused. The stream stays usable and its message
        // unchanged, as the comparison with OpenSSL further down shows.
        EXPECT_EQ(kind.update(stream, nullptr, 1), SAR_INVALIDPARAMERR);
        ULONG size = 0;
        EXPECT_EQ(kind.final(stream, nullptr, nullptr), SAR_INVALIDPARAMERR);
        // A null buffer asks for the size only; the stream is not finished by it.
        ASSERT_EQ(kind.final(stream, nullptr, &size), SAR_OK);
        EXPECT_EQ(size, kind.resultSize);
        Bytes out(kind.resultSize, 0xEE);
        // One byte short: the call must report the full size, leave the buffer untouched and keep
        // the stream active. The size it writes back is what the successful Final below passes in.
        size = kind.resultSize - 1;
        EXPECT_EQ(kind.final(stream, out.data(), &size), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, kind.resultSize);
        EXPECT_EQ(out, Bytes(kind.resultSize, 0xEE));
        EXPECT_EQ(Exchanges(), 0);
        ASSERT_EQ(kind.final(stream, out.data(), &size), SAR_OK);
        EXPECT_EQ(out, hmac ? OpensslHmacSm3(keyBytes, message) : OpensslCbcMac(keyBytes, Bytes(16, 0), message));

        // A successful Final ends the stream. The handle is still recognised, so the error is "not
        // initialized"; a key handle or null, tried last, is an invalid handle instead.
        EXPECT_EQ(kind.final(stream, out.data(), &size), SAR_NOTINITIALIZEERR);
        EXPECT_EQ(kind.update(stream, message.data(), kind.messageSize), SAR_NOTINITIALIZEERR);
        EXPECT_EQ(kind.oneShot(stream, message.data(), kind.messageSize, out.data(), &size), SAR_NOTINITIALIZEERR);
        EXPECT_EQ(kind.update(key, message.data(), kind.messageSize), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(kind.final(nullptr, out.data(), &size), SAR_INVALIDHANDLEERR);
    }
}

// A size query through the one-shot call appends nothing: the call after it
// covers the message once (the MAC: one exchange per 16-byte block).
TEST_F(MacTest, StreamSizeQueryDoesNotAppendTheData) {
    for (const StreamKind& kind : kStreamKinds) {
        SCOPED_TRACE(kind.name);
        vbus::ClearLog();
        bool hmac = kind.keyAlg == SGD_HMAC_KEY;
        // 33 bytes make three MAC blocks. Had the size query appended them too, the message would
        // be 66 bytes and five blocks, so both the value and the exchange count would differ.
        ULONG length = hmac ? 77 : 33;
        Bytes keyBytes = RandomBytes(kind.keySize), message = Pattern(length);
        HANDLE key = SessionKey(kind.keyAlg, keyBytes);
        HANDLE stream = hmac ? HmacHandle(key) : MacHandle(key);
        ULONG size = 0;
        EXPECT_EQ(kind.oneShot(stream, nullptr, 5, nullptr, &size), SAR_INVALIDPARAMERR);
        EXPECT_EQ(kind.oneShot(stream, message.data(), length, nullptr, nullptr), SAR_INVALIDPARAMERR);
        ASSERT_EQ(kind.oneShot(stream, message.data(), length, nullptr, &size), SAR_OK);
        EXPECT_EQ(size, kind.resultSize);
        Bytes out(kind.resultSize);
        ASSERT_EQ(kind.oneShot(stream, message.data(), length, out.data(), &size), SAR_OK);
        EXPECT_EQ(out, hmac ? OpensslHmacSm3(keyBytes, message) : OpensslCbcMac(keyBytes, Bytes(16, 0), message));
        if (!hmac) {
            EXPECT_EQ(Exchanges(), 3);
        }
    }
}

// A failed Final keeps the message as the caller gave it: a repeated Final
// gives the MAC of that message, and so does an Update after the failure,
// whose bytes follow the message itself and not its padding.
TEST_F(MacTest, FailedMacFinalKeepsTheUnpaddedMessage) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16);
    Bytes message = Pattern(17), more = Pattern(9, 77);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);

    HANDLE repeated = MacHandle(key, iv);
    ASSERT_EQ(SKF_MacUpdate(repeated, message.data(), 17), SAR_OK);
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);  // the second block
    // The first block has gone through by now, so a chaining value exists. The repeated Final must
    // start again from the IV and not from that value.
    Final(SKF_MacFinal, repeated, 16, SAR_FAIL);
    EXPECT_EQ(Final(SKF_MacFinal, repeated, 16), OpensslCbcMac(keyBytes, iv, message));

    HANDLE extended = MacHandle(key, iv);
    ASSERT_EQ(SKF_MacUpdate(extended, message.data(), 17), SAR_OK);
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);
    Final(SKF_MacFinal, extended, 16, SAR_FAIL);
    // The message is now 17 + 9 = 26 bytes. If the failed Final had left its padding in place,
    // these bytes would start at offset 32 instead of 17 and the MAC would differ.
    ASSERT_EQ(SKF_MacUpdate(extended, more.data(), 9), SAR_OK);
    EXPECT_EQ(Final(SKF_MacFinal, extended, 16), OpensslCbcMac(keyBytes, iv, Concat({message, more})));
}

TEST_F(MacTest, MacFinalFailuresAreReportedAsTheKeyGaveThem) {
    HANDLE key = SessionKey(SGD_SM4_ECB, RandomBytes(16));
    // No Update follows: Final sends one block even for an empty message, so there is an exchange
    // for the overridden answer to replace.
    HANDLE mac = MacHandle(key);
    Bytes out(16, 0xEE);
    ULONG size = 16;
    vbus::OverrideNextResponse(testsupport::StatusAnswer(-116));
    // The status's decimal digits reappear as the last hex digits of the error: -116 becomes
    // 0x...D116.
    EXPECT_EQ(SKF_MacFinal(mac, out.data(), &size), 0x0A00D116u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    vbus::Unplug(keyId_);
    // The failure before left the stream active, so this Final gets as far as the missing device
    // instead of stopping at "not initialized".
    EXPECT_EQ(SKF_MacFinal(mac, out.data(), &size), SAR_DEVICE_REMOVED);
}

TEST_F(MacTest, MacAndHmacHandlesOutliveTheirSessionKeys) {
    Bytes sm4Key = RandomBytes(16), hmacKeyBytes = RandomBytes(32), message = Pattern(70);
    HANDLE sm4 = SessionKey(SGD_SM4_ECB, sm4Key);
    HANDLE hmacKey = SessionKey(SGD_HMAC_KEY, hmacKeyBytes);
    HANDLE mac = MacHandle(sm4);
    HANDLE hmac = HmacHandle(hmacKey);
    // Both session keys are closed before any data arrives. Since the key bytes are needed only at
    // Final, the stream handles must keep them on their own.
    ASSERT_EQ(Close(sm4), SAR_OK);
    ASSERT_EQ(Close(hmacKey), SAR_OK);
    ASSERT_EQ(SKF_MacUpdate(mac, message.data(), 70), SAR_OK);
    ASSERT_EQ(SKF_HMACUpdate(hmac, message.data(), 70), SAR_OK);
    EXPECT_EQ(Final(SKF_MacFinal, mac, 16), OpensslCbcMac(sm4Key, Bytes(16, 0), message));
    EXPECT_EQ(Final(SKF_HMACFinal, hmac, 32), OpensslHmacSm3(hmacKeyBytes, message));
}

// ---- HMAC ----

// HMAC-SM3 with all 32 key bytes; the inner pass hashes pad and message as one
// buffer (ceil((64 + n) / 192) updates), the outer one pad and inner hash (96).
TEST_F(MacTest, HmacMatchesOpensslWithTheExpectedExchanges) {
    Bytes keyBytes = RandomBytes(32);
    HANDLE key = SessionKey(SGD_HMAC_KEY, keyBytes);
    // With the 64-byte pad these hash 64, 65, 192, 256 and 1064 bytes, giving 1, 1, 1, 2 and 6
    // inner updates; 128 fills one update exactly.
    for (size_t length : {0u, 1u, 128u, 192u, 1000u}) {
        SCOPED_TRACE(length);
        Bytes message = Pattern(length);
        HANDLE hmac = HmacHandle(key);
        vbus::ClearLog();
        ASSERT_EQ(SKF_HMACUpdate(hmac, message.data(), static_cast<ULONG>(length)), SAR_OK);
        EXPECT_EQ(Exchanges(), 0);
        EXPECT_EQ(Final(SKF_HMACFinal, hmac, 32), OpensslHmacSm3(keyBytes, message));

        size_t innerUpdates = (64 + length + 191) / 192;
        auto frames = SentFrames();
        // Open, the inner updates and final, then open, one update and final for the outer pass.
        ASSERT_EQ(frames.size(), 1 + innerUpdates + 1 + 1 + 1 + 1);
        std::vector<uint8_t> opcodes;
        for (const Bytes& frame : frames) opcodes.push_back(frame[0]);
        std::vector<uint8_t> expected = {kOpHashOpen};
        expected.insert(expected.end(), innerUpdates, kOpHashUpdate);
        expected.insert(expected.end(), {kOpHashFinal, kOpHashOpen, kOpHashUpdate, kOpHashFinal});
        EXPECT_EQ(opcodes, expected);
        // What is left after the full updates: for 1000 bytes, 1064 - 5 * 192 = 104.
        size_t lastInner = (64 + length) - (innerUpdates - 1) * 192;
        // Frame 0 is the open, so the last inner update has index innerUpdates. Bytes 2 and 3 hold
        // the data length, low byte first.
        EXPECT_EQ(frames[innerUpdates][2] | frames[innerUpdates][3] << 8, static_cast<int>(lastInner));
        // Three frames on, past the inner final and the outer open, is the outer update: 64 bytes
        // of pad and the 32-byte inner hash.
        EXPECT_EQ(frames[innerUpdates + 3][2], 96);

        // The pads are the key XORed with 0x36 and 0x5C, never the key itself.
        Bytes innerPad(64, 0x36);
        // Only the first 32 bytes change: the key is zero-padded to the 64-byte hash block, so the
        // rest stays 0x36.
        for (size_t i = 0; i < 32; ++i) innerPad[i] ^= keyBytes[i];
        EXPECT_EQ(Slice(frames[1], 4, 64), innerPad);
    }
}

TEST_F(MacTest, HmacOverSeveralUpdatesEqualsOneUpdate) {
    Bytes keyBytes = RandomBytes(32), message = Pattern(500);
    HANDLE key = SessionKey(SGD_HMAC_KEY, keyBytes);
    HANDLE hmac = HmacHandle(key);
    // Four pieces of 123 bytes and a last one of 8.
    for (size_t offset = 0; offset < 500; offset += 123) {
        ULONG size = static_cast<ULONG>(std::min<size_t>(123, 500 - offset));
        ASSERT_EQ(SKF_HMACUpdate(hmac, message.data() + offset, size), SAR_OK);
    }
    EXPECT_EQ(Final(SKF_HMACFinal, hmac, 32), OpensslHmacSm3(keyBytes, message));
}

TEST_F(MacTest, HmacInitAcceptsOnlyHmacKeys) {
    HANDLE ecb = SessionKey(SGD_SM4_ECB, RandomBytes(16));
    HANDLE cbc = SessionKey(SGD_SM4_CBC, RandomBytes(16));
    HANDLE hmacKey = SessionKey(SGD_HMAC_KEY, RandomBytes(32));
    HANDLE hmac = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_HMACInit(ecb, &hmac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_HMACInit(cbc, &hmac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_HMACInit(hmacKey, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_HMACInit(nullptr, &hmac), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_HMACInit(device_, &hmac), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(hmac, reinterpret_cast<HANDLE>(0x1));
    // The key type is checked without asking the device, and making the session keys sent nothing
    // either.
    EXPECT_EQ(Exchanges(), 0);
}


// A failed pass leaves the handle active with its data: the call may be repeated.
TEST_F(MacTest, FailedHmacFinalCanBeRepeated) {
    Bytes keyBytes = RandomBytes(32), message = Pattern(300);
    HANDLE key = SessionKey(SGD_HMAC_KEY, keyBytes);
    // 300 bytes take seven exchanges: open, two updates, final, open, update, final. Skipping 1
    // fails the first inner update; skipping 5 fails the outer update, when the inner hash is
    // already known.
    for (int failing : {1, 5}) {  // an inner and an outer exchange
        SCOPED_TRACE(failing);
        HANDLE hmac = HmacHandle(key);
        ASSERT_EQ(SKF_HMACUpdate(hmac, message.data(), 300), SAR_OK);
        vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, failing);
        Bytes out = Final(SKF_HMACFinal, hmac, 32, SAR_FAIL);
        // Final's buffer began as zeros, so this shows that no partial result, such as the inner
        // hash, reached the caller.
        EXPECT_EQ(out, Bytes(32, 0));
        EXPECT_EQ(Final(SKF_HMACFinal, hmac, 32), OpensslHmacSm3(keyBytes, message));
    }
}

}  // namespace
