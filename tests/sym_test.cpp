// Random numbers, session keys, SM4 and SKF_CloseHandle on the virtual key,
// checked against OpenSSL's SM4 and the standard's test vector.
#include <libusb-1.0/libusb.h>

#include "sym_support.h"

using namespace symtest;
using testsupport::Exchanges;
using testsupport::SentFrames;

namespace {

// Adds nothing to SymTest but a suite name. Each test starts with a connected key and an empty
// log; handles made by SessionKey() are closed in TearDown, so a test that closes one itself must
// go through Close().
class Sm4Test : public SymTest {};

// 16 bytes that serve as the SM4 key in many tests and, in the standard's vector, as the plaintext
// too.
const Bytes kStandardKey = FromHex("0123456789abcdeffedcba9876543210");

// ---- random numbers ----

TEST_F(Sm4Test, GenRandomMakesOneExchangeOfUpTo128Bytes) {
    // One byte more than is requested, so that a write past the end shows up in the last byte.
    Bytes random(129, 0xEE);
    ASSERT_EQ(SKF_GenRandom(device_, random.data(), 128), SAR_OK);
    auto frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(SentExactly(frames[0], {kOpRandom, 128}));
    EXPECT_EQ(random[128], 0xEE);  // exactly 128 bytes written
    EXPECT_NE(Slice(random, 0, 128), Bytes(128, 0xEE));
    // The key's last answer is the device-authentication challenge: the bytes are the key's own.
    EXPECT_EQ(vbus::KeyOf(keyId_).State().lastRandom, Slice(random, 0, 8));

    Bytes one(1);
    ASSERT_EQ(SKF_GenRandom(device_, one.data(), 1), SAR_OK);
    // The log has not been cleared, so the second request is at index 1. One byte is the smallest
    // count accepted.
    EXPECT_TRUE(SentExactly(SentFrames()[1], {kOpRandom, 1}));
}

TEST_F(Sm4Test, GenRandomRefusesBadArgumentsWithoutTraffic) {
    Bytes random(200, 0xEE);
    EXPECT_EQ(SKF_GenRandom(device_, random.data(), 129), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(device_, random.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(device_, nullptr, 16), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenRandom(nullptr, random.data(), 16), SAR_INVALIDHANDLEERR);
    // A session key is a valid handle of the wrong kind, so the refusal shows that the kind is
    // checked and not just null. Making the key sends nothing either, or the count below would not
    // be 0.
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    EXPECT_EQ(SKF_GenRandom(key, random.data(), 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Exchanges(), 0);
    EXPECT_EQ(random, Bytes(200, 0xEE));
}

TEST_F(Sm4Test, GenRandomFailureLeavesTheBufferUntouched) {
    Bytes random(16, 0xEE);
    // The request goes out and its answer is lost, so the call fails after the key may have done
    // its work.
    vbus::InjectFault(vbus::Step::GetReport, LIBUSB_ERROR_IO);
    EXPECT_EQ(SKF_GenRandom(device_, random.data(), 16), SAR_FAIL);
    // A status from the key instead of random bytes. StatusAnswer() stores it low byte first: -912
    // is 0xFC70 and goes as 70 FC. The library turns it into its own error code.
    vbus::OverrideNextResponse(testsupport::StatusAnswer(-912));
    EXPECT_EQ(SKF_GenRandom(device_, random.data(), 16), SAR_INDATALENERR);
    EXPECT_EQ(random, Bytes(16, 0xEE));
}

// ---- session keys and Init ----

TEST_F(Sm4Test, SetSymmKeyChecksItsArguments) {
    // 32 bytes cover the HMAC key; the SM4 algorithms use 16, so one buffer serves every call
    // here.
    Bytes key = RandomBytes(32);
    // A marker that is not null, so that a failed call which cleared the handle would be noticed
    // as well.
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(SKF_SetSymmKey(nullptr, key.data(), SGD_SM4_ECB, &handle), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_SetSymmKey(device_, nullptr, SGD_SM4_ECB, &handle), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetSymmKey(device_, key.data(), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
    for (ULONG algId : {ULONG{0}, ULONG{SGD_SM3}, ULONG{SGD_SM4_CFB}, ULONG{SGD_SM4_MAC}, ULONG{SGD_SM1_ECB}})
        EXPECT_EQ(SKF_SetSymmKey(device_, key.data(), algId, &handle), SAR_INVALIDPARAMERR) << algId;
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));  // not written on failure
    for (ULONG algId : {ULONG{SGD_SM4_ECB}, ULONG{SGD_SM4_CBC}, ULONG{SGD_HMAC_KEY}}) {
        ASSERT_EQ(SKF_SetSymmKey(device_, key.data(), algId, &handle), SAR_OK);
        // These handles were not registered with the fixture, so Close() finds nothing to forget
        // and simply closes them.
        EXPECT_EQ(Close(handle), SAR_OK);
    }
    // Setting a session key is local to the library: the key bytes travel later, inside each SM4
    // command.
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(Sm4Test, InitChecksAlgorithmPaddingAndIvLength) {
    HANDLE ecb = SessionKey(SGD_SM4_ECB, kStandardKey);
    HANDLE cbc = SessionKey(SGD_SM4_CBC, kStandardKey);
    HANDLE hmac = SessionKey(SGD_HMAC_KEY, RandomBytes(32));
    Bytes iv16(16, 1), iv32(32, 1);
    struct Case {
        HANDLE key;
        BLOCKCIPHERPARAM param;
        ULONG expected;
    } cases[] = {
        {hmac, Param(iv16), SAR_INVALIDPARAMERR},
        {ecb, Param(iv16, 1), SAR_INVALIDPARAMERR},
        {cbc, Param(iv16, 1), SAR_INVALIDPARAMERR},
        {cbc, Param(), SAR_INVALIDPARAMERR},
        {cbc, Param(iv32), SAR_INVALIDPARAMERR},
        {cbc, Param(Bytes(8, 1)), SAR_INVALIDPARAMERR},
        {cbc, Param(iv16), SAR_OK},
        {ecb, Param(), SAR_OK},
        {ecb, Param(iv32), SAR_OK},
        {ecb, Param(Bytes(7, 1)), SAR_OK},
        {nullptr, Param(iv16), SAR_INVALIDHANDLEERR},
        {device_, Param(iv16), SAR_INVALIDHANDLEERR},
    };
    // Both Inits follow the same rules. Running them in turn on one handle also shows that an
    // initialized handle may be initialized again.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(SKF_EncryptInit(cases[i].key, cases[i].param), cases[i].expected) << i;
        EXPECT_EQ(SKF_DecryptInit(cases[i].key, cases[i].param), cases[i].expected) << i;
    }
    EXPECT_EQ(Exchanges(), 0);
}

TEST_F(Sm4Test, FailedInitLeavesTheHandleAsItWas) {
    HANDLE key = SessionKey(SGD_SM4_CBC, kStandardKey);
    Bytes iv = RandomBytes(16), data = Pattern(32);
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    // Had this call taken effect in part, the encryption below would show it: a changed direction
    // would make it fail as not initialized, and a changed IV would give another ciphertext.
    EXPECT_EQ(SKF_DecryptInit(key, Param(Bytes(8, 0))), SAR_INVALIDPARAMERR);
    Bytes out(32);
    ULONG size = 32;
    ASSERT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &size), SAR_OK);  // still encrypting, same IV
    EXPECT_EQ(out, OpensslSm4(true, true, kStandardKey, iv, data));
}

// ---- SM4 results against OpenSSL ----

TEST_F(Sm4Test, StandardVectorThroughEncryptAndDecrypt) {
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    Bytes plaintext = kStandardKey, ciphertext(16);
    ULONG size = 16;
    ASSERT_EQ(SKF_EncryptInit(key, Param()), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(key, plaintext.data(), 16, ciphertext.data(), &size), SAR_OK);
    EXPECT_EQ(ToHex(ciphertext), "681edf34d206965e86b3e94f536e4246");
    EXPECT_EQ(size, 16u);

    // The whole command: encrypt, ECB, 16 bytes, the key, a zero IV, the data.
    Bytes expected = Concat({{kOpSm4, 0, 0, 16}, kStandardKey, Bytes(16, 0), plaintext});
    // 52 bytes in all: a 4-byte head, then key, IV and data at 16 bytes each. The IV field is
    // present and zero although ECB does not use it.
    ASSERT_EQ(SentFrames().size(), 1u);
    EXPECT_TRUE(SentExactly(SentFrames()[0], expected));

    Bytes decrypted(16);
    ASSERT_EQ(SKF_DecryptInit(key, Param()), SAR_OK);
    ASSERT_EQ(SKF_Decrypt(key, ciphertext.data(), 16, decrypted.data(), &size), SAR_OK);
    EXPECT_EQ(decrypted, plaintext);
    EXPECT_EQ(SentFrames()[1][1], 1);  // direction: decrypt
}

// Every length from one block to 4096 bytes in a table of sizes, fed in calls
// of several sizes (one call, blocks, odd multiples, and chunks straddling the
// 128-byte command), in both modes; decryption splits differently from
// encryption, so chaining across calls is checked both ways.
TEST_F(Sm4Test, UpdateMatchesOpensslForManyLengthsAndSplits) {
    const size_t lengths[] = {16, 48, 112, 128, 144, 256, 304, 1024, 4096};
    // 80 and 208 are whole blocks but not multiples of 128, so calls end in the middle of a
    // command's worth of data. 208 bytes, for example, go as 128 + 80.
    const size_t splits[] = {0, 16, 80, 128, 208};  // 0: one call
    for (bool cbc : {false, true}) {
        // ECB has no chain; its IV here is only a filler argument for the OpenSSL helper, which
        // does not read it in that mode.
        Bytes keyBytes = RandomBytes(16), iv = cbc ? RandomBytes(16) : Bytes(16, 0);
        HANDLE key = SessionKey(cbc ? SGD_SM4_CBC : SGD_SM4_ECB, keyBytes);
        for (size_t length : lengths) {
            Bytes plaintext = Pattern(length, static_cast<uint8_t>(length));
            Bytes expected = OpensslSm4(true, cbc, keyBytes, iv, plaintext);
            for (size_t s = 0; s < std::size(splits); ++s) {
                SCOPED_TRACE(testing::Message() << "cbc " << cbc << " length " << length << " split " << splits[s]);
                // Puts the whole input through Init, as many Updates as the split needs, and
                // Final, all on the same handle. Each run starts with a fresh Init, so the chain
                // left by the run before has no effect.
                auto run = [&](bool encrypt, size_t split, const Bytes& input) {
                    BLOCKCIPHERPARAM param = Param(cbc ? iv : Bytes());
                    EXPECT_EQ(encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param), SAR_OK);
                    Bytes output(input.size());
                    // The step is taken at the end of the body, by the size just processed: 304
                    // bytes split by 208 give calls of 208 and 96.
                    for (size_t offset = 0; offset < input.size();) {
                        ULONG size = static_cast<ULONG>(split ? std::min(split, input.size() - offset)
                                                              : input.size() - offset);
                        // Goes in as the room left for the output and comes back as the number of
                        // bytes written, which is the input size because nothing is held back
                        // between calls.
                        ULONG produced = size;
                        BYTE* in = const_cast<BYTE*>(input.data()) + offset;
                        ULONG code = encrypt ? SKF_EncryptUpdate(key, in, size, output.data() + offset, &produced)
                                             : SKF_DecryptUpdate(key, in, size, output.data() + offset, &produced);
                        EXPECT_EQ(code, SAR_OK);
                        EXPECT_EQ(produced, size);
                        offset += size;
                    }
                    // A marker, so that the 0 expected after Final must have been stored by the
                    // call.
                    ULONG finalSize = 99;
                    EXPECT_EQ(encrypt ? SKF_EncryptFinal(key, nullptr, &finalSize)
                                      : SKF_DecryptFinal(key, nullptr, &finalSize),
                              SAR_OK);
                    EXPECT_EQ(finalSize, 0u);
                    return output;
                };
                EXPECT_EQ(run(true, splits[s], plaintext), expected);
                // Two places further in the table, wrapping round: an encryption in steps of 16 is
                // paired with a decryption in steps of 128. The input is OpenSSL's ciphertext, so
                // an error in the library's encryption cannot cancel out here.
                EXPECT_EQ(run(false, splits[(s + 2) % std::size(splits)], expected), plaintext);
            }
        }
    }
}

// 304 bytes go as 128 + 128 + 48, and in CBC mode each command starts from the
// last ciphertext block of the one before, in both directions.
TEST_F(Sm4Test, UpdateChunksAndChainsAcrossCommands) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), plaintext = Pattern(304);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    Bytes ciphertext(304);
    ULONG size = 304;
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    ASSERT_EQ(SKF_EncryptUpdate(key, const_cast<BYTE*>(plaintext.data()), 304, ciphertext.data(), &size), SAR_OK);
    EXPECT_EQ(ciphertext, OpensslSm4(true, true, keyBytes, iv, plaintext));

    // Compares the three logged commands with the expected pieces of input. It reads the whole
    // log, so the log must hold the frames of one direction only.
    auto checkCommands = [&](uint8_t direction, const Bytes& input) {
        auto frames = SentFrames();
        ASSERT_EQ(frames.size(), 3u);
        const size_t sizes[] = {128, 128, 48};
        size_t offset = 0;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // The second command starts from ciphertext bytes 112 to 127 and the third from 240 to
            // 255. In CBC the chain runs over ciphertext in both directions, so when decrypting
            // these blocks come from the input rather than the output.
            Bytes commandIv = i == 0 ? iv : Slice(ciphertext, offset - 16, 16);
            // The head is opcode, direction (0 encrypts, 1 decrypts), mode (1 for CBC) and data
            // length.
            Bytes expected = Concat({{kOpSm4, direction, 1, static_cast<uint8_t>(sizes[i])},
                                     keyBytes,
                                     commandIv,
                                     Slice(input, offset, sizes[i])});
            EXPECT_TRUE(SentExactly(frames[i], expected));
            offset += sizes[i];
        }
    };
    checkCommands(0, plaintext);

    // Without this the encryption's three frames would still be in the log and the count of 3
    // would fail.
    vbus::ClearLog();
    Bytes decrypted(304);
    ASSERT_EQ(SKF_DecryptInit(key, Param(iv)), SAR_OK);
    ASSERT_EQ(SKF_DecryptUpdate(key, ciphertext.data(), 304, decrypted.data(), &size), SAR_OK);
    EXPECT_EQ(decrypted, plaintext);
    checkCommands(1, ciphertext);
}

TEST_F(Sm4Test, UpdateWorksInPlaceInBothDirections) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), plaintext = Pattern(400);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    // A copy, because the call overwrites its input and the plaintext is needed again for both
    // comparisons.
    Bytes buffer = plaintext;
    ULONG size = 400;
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    ASSERT_EQ(SKF_EncryptUpdate(key, buffer.data(), 400, buffer.data(), &size), SAR_OK);
    EXPECT_EQ(buffer, OpensslSm4(true, true, keyBytes, iv, plaintext));
    ASSERT_EQ(SKF_DecryptInit(key, Param(iv)), SAR_OK);
    // The delicate direction: the next command's IV is the last ciphertext block of this one, and
    // the output lands on top of it. It has to be saved before the plaintext is stored. 400 bytes
    // make four commands, so this happens three times within the call.
    ASSERT_EQ(SKF_DecryptUpdate(key, buffer.data(), 400, buffer.data(), &size), SAR_OK);
    EXPECT_EQ(buffer, plaintext);
}

// SKF_Encrypt does not advance the chain: two calls on the same block give
// the same ciphertext, where an Update would move on.
TEST_F(Sm4Test, EncryptStartsFromTheInitIvEachTime) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), block = Pattern(16);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    Bytes first(16), second(16), third(16);
    ULONG size = 16;
    ASSERT_EQ(SKF_Encrypt(key, block.data(), 16, first.data(), &size), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(key, block.data(), 16, second.data(), &size), SAR_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, OpensslSm4(true, true, keyBytes, iv, block));
    // The same block twice through Update: the second call chains from the first one's ciphertext,
    // so the results differ.
    ASSERT_EQ(SKF_EncryptUpdate(key, block.data(), 16, second.data(), &size), SAR_OK);
    ASSERT_EQ(SKF_EncryptUpdate(key, block.data(), 16, third.data(), &size), SAR_OK);
    EXPECT_NE(second, third);
}

// Final produces nothing and leaves the chain where it was, so further
// Updates continue the same CBC stream.
TEST_F(Sm4Test, FinalStoresZeroAndKeepsTheHandleUsable) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), plaintext = Pattern(256);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    Bytes out(256, 0xEE);
    Bytes untouched(16, 0xEE);
    ULONG size = 128;
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    ASSERT_EQ(SKF_EncryptUpdate(key, plaintext.data(), 128, out.data(), &size), SAR_OK);
    // Neither the marker nor the buffer filled with 0xEE gives Final anything to deliver: the size
    // becomes 0 and the buffer stays as it is.
    size = 77;
    ASSERT_EQ(SKF_EncryptFinal(key, untouched.data(), &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(untouched, Bytes(16, 0xEE));
    size = 128;
    ASSERT_EQ(SKF_EncryptUpdate(key, plaintext.data() + 128, 128, out.data() + 128, &size), SAR_OK);
    // OpenSSL encrypts all 256 bytes as one stream, so the second half matches only if it was
    // chained from bytes 112 to 127 of the first.
    EXPECT_EQ(out, OpensslSm4(true, true, keyBytes, iv, plaintext));

    EXPECT_EQ(SKF_EncryptFinal(key, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DecryptFinal(nullptr, nullptr, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptFinal(device_, nullptr, &size), SAR_INVALIDHANDLEERR);
}

// ---- state rules and argument checks ----

TEST_F(Sm4Test, WrongDirectionOrNoInitIsNotInitialized) {
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    Bytes data = Pattern(32), out(32);
    ULONG size = 32;
    // A fresh session key has an algorithm but no direction or IV yet, so one-shot calls and
    // Updates are refused alike.
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_Decrypt(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    ASSERT_EQ(SKF_DecryptInit(key, Param()), SAR_OK);
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    ASSERT_EQ(SKF_EncryptInit(key, Param()), SAR_OK);  // Init switches direction at any time
    EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &size), SAR_OK);
    // An HMAC key can never be initialized for SM4.
    HANDLE hmac = SessionKey(SGD_HMAC_KEY, RandomBytes(32));
    EXPECT_EQ(SKF_EncryptUpdate(hmac, data.data(), 32, out.data(), &size), SAR_NOTINITIALIZEERR);
    // Only the successful 32-byte encryption reached the key; the refused calls ended in the
    // library.
    EXPECT_EQ(Exchanges(), 1);
}

TEST_F(Sm4Test, EncryptChecksLengthsAndHonoursTheSizeProtocol) {
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    ASSERT_EQ(SKF_EncryptInit(key, Param()), SAR_OK);
    Bytes data = Pattern(160), out(160, 0xEE);
    ULONG size = 160;
    // 0 is empty, 20 is not a multiple of 16, and 144 and 160 are whole blocks but exceed the 128
    // bytes of one command, which SKF_Encrypt, unlike Update, does not split.
    for (ULONG length : {ULONG{0}, ULONG{20}, ULONG{144}, ULONG{160}})
        EXPECT_EQ(SKF_Encrypt(key, data.data(), length, out.data(), &size), SAR_INVALIDPARAMERR) << length;
    EXPECT_EQ(SKF_Encrypt(key, nullptr, 16, out.data(), &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Encrypt(nullptr, data.data(), 16, out.data(), &size), SAR_INVALIDHANDLEERR);

    size = 0;
    // With no output buffer the call only reports the size, and the count of 0 exchanges below
    // covers it.
    ASSERT_EQ(SKF_Encrypt(key, data.data(), 128, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 128u);
    // Seven blocks of room for eight: refused, with the needed size stored and nothing written.
    size = 112;
    EXPECT_EQ(SKF_Encrypt(key, data.data(), 128, out.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(out, Bytes(160, 0xEE));
    EXPECT_EQ(Exchanges(), 0);
    // size still holds the 128 stored by the refusal, which is now exactly enough room.
    ASSERT_EQ(SKF_Encrypt(key, data.data(), 128, out.data(), &size), SAR_OK);
    EXPECT_EQ(Slice(out, 0, 128), OpensslSm4(true, false, kStandardKey, {}, Slice(data, 0, 128)));
    EXPECT_EQ(out[128], 0xEE);
}

TEST_F(Sm4Test, UpdateChecksInTheirOrder) {
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    ASSERT_EQ(SKF_EncryptInit(key, Param()), SAR_OK);
    Bytes data = Pattern(304), out(304, 0xEE);
    ULONG size = 77;
    // Length 0 succeeds before the handle is looked at.
    EXPECT_EQ(SKF_EncryptUpdate(nullptr, nullptr, 0, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SKF_DecryptUpdate(nullptr, nullptr, 0, nullptr, &size), SAR_OK);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EncryptUpdate(nullptr, data.data(), 16, out.data(), &size), SAR_INVALIDHANDLEERR);
    // Large enough for all three calls that follow, so each is refused for its own reason: 300 is
    // not a multiple of 16, then the output is missing, then the input.
    size = 304;
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 300, out.data(), &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 304, nullptr, &size), SAR_INVALIDPARAMERR);  // no size query
    EXPECT_EQ(SKF_EncryptUpdate(key, nullptr, 304, out.data(), &size), SAR_INVALIDPARAMERR);
    // 18 blocks of room for 19. The room is checked for the whole call before the first command,
    // so not even the chunks that would fit are written.
    size = 288;
    EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 304, out.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 304u);
    EXPECT_EQ(out, Bytes(304, 0xEE));
    EXPECT_EQ(Exchanges(), 0);
    ASSERT_EQ(SKF_EncryptUpdate(key, data.data(), 304, out.data(), &size), SAR_OK);
    EXPECT_EQ(size, 304u);
    EXPECT_EQ(out, OpensslSm4(true, false, kStandardKey, {}, data));
}

// A chunk that fails ends the call: what went before stays written and the
// chain stays advanced, so sending the rest again completes the stream.
TEST_F(Sm4Test, FailingChunkKeepsEarlierChunksAndTheAdvancedChain) {
    Bytes keyBytes = RandomBytes(16), iv = RandomBytes(16), plaintext = Pattern(304);
    Bytes expected = OpensslSm4(true, true, keyBytes, iv, plaintext);
    HANDLE key = SessionKey(SGD_SM4_CBC, keyBytes);
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv)), SAR_OK);
    Bytes out(304, 0xEE);
    ULONG size = 304;
    // Lets one SET_REPORT through and fails the next, so the command for bytes 128 to 255 is not
    // sent.
    vbus::InjectFault(vbus::Step::SetReport, LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(SKF_EncryptUpdate(key, plaintext.data(), 304, out.data(), &size), SAR_FAIL);
    EXPECT_EQ(size, 304u);
    EXPECT_EQ(Slice(out, 0, 128), Slice(expected, 0, 128));
    // 176 = 304 - 128: everything after the first chunk is untouched.
    EXPECT_EQ(Slice(out, 128, 176), Bytes(176, 0xEE));
    // Resumes at the first byte not yet processed, without a new Init, as that would put the chain
    // back to the starting IV. The caller has to know how far the call got, because the size does
    // not tell.
    ASSERT_EQ(SKF_EncryptUpdate(key, plaintext.data() + 128, 176, out.data() + 128, &size), SAR_OK);
    EXPECT_EQ(out, expected);
}

TEST_F(Sm4Test, KeyStatusIsMappedAndLeavesOutputAndSize) {
    HANDLE key = SessionKey(SGD_SM4_ECB, kStandardKey);
    ASSERT_EQ(SKF_DecryptInit(key, Param()), SAR_OK);
    Bytes data = Pattern(32), out(32, 0xEE);
    // More room than needed on purpose: a success would store 32, so an unchanged 40 shows that
    // the failure did not touch it.
    ULONG size = 40;
    vbus::OverrideNextResponse(testsupport::StatusAnswer(-913));
    EXPECT_EQ(SKF_Decrypt(key, data.data(), 32, out.data(), &size), SAR_INVALIDPARAMERR);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    int id = keyId_;
    // The session key handle outlives the device. Its use now reports the removal, and TearDown
    // still closes it along with the device handle.
    vbus::Unplug(id);
    EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 32, out.data(), &size), SAR_DEVICE_REMOVED);
    EXPECT_EQ(out, Bytes(32, 0xEE));
}

// ---- SKF_CloseHandle ----

struct FakeHandle {
    // The first four bytes are what CloseHandle is expected to tell handle kinds by; the rest
    // gives it room to look further without leaving the object.
    uint32_t tag;
    uint8_t rest[64];
};

TEST_F(Sm4Test, CloseHandleRefusesDeviceApplicationAndContainerHandles) {
    // These live on the stack, so a CloseHandle that accepted one would try to free memory that
    // was not allocated. The unchanged tags below show that they were not marked as closed either.
    FakeHandle application{0x53414644, {}};
    FakeHandle container{0x53434644, {}};
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(device_), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(&application), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(&container), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(application.tag, 0x53414644u);
    EXPECT_EQ(container.tag, 0x53434644u);
    // The device handle was not freed: it still works and still disconnects.
    Bytes random(8);
    EXPECT_EQ(SKF_GenRandom(device_, random.data(), 8), SAR_OK);
}

TEST_F(Sm4Test, CloseHandleClosesEveryKindItOwnsWithoutTraffic) {
    HANDLE sm4 = SessionKey(SGD_SM4_CBC, kStandardKey);
    HANDLE hmacKey = SessionKey(SGD_HMAC_KEY, RandomBytes(32));
    HANDLE hash = nullptr, mac = nullptr, hmac = nullptr;
    ASSERT_EQ(SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(SKF_MacInit(sm4, Param(), &mac), SAR_OK);
    Bytes data = Pattern(100);
    // 100 bytes are not a whole number of blocks, so the MAC is closed in the middle of a message,
    // without a Final.
    ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 100), SAR_OK);
    ASSERT_EQ(SKF_HMACInit(hmacKey, &hmac), SAR_OK);
    ASSERT_EQ(SKF_HMACUpdate(hmac, data.data(), 100), SAR_OK);
    // Creating and feeding the objects may have used the bus; only the closing is to be counted.
    vbus::ClearLog();
    // The MAC and the HMAC go before the keys they were made from. Close() also strikes the two
    // session keys from the fixture's list, so TearDown does not close them twice; the other three
    // were not on it.
    for (HANDLE handle : {hash, mac, hmac, sm4, hmacKey}) EXPECT_EQ(Close(handle), SAR_OK);
    EXPECT_EQ(Exchanges(), 0);
}

}  // namespace
