// The virtual key's SM4 and hash-session commands, driven with raw command
// reports built from the command tables; no library code. Results are
// checked against OpenSSL.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vkey/key.h"
#include "bytes.h"

namespace {

using testbytes::Bytes;
using testbytes::Pattern;
using testbytes::Concat;

struct Answer {
    int16_t status;
    Bytes data;  // everything after the status, zeros included
};

Answer Execute(vkey::Key& key, const Bytes& command) {
    Bytes report = key.Execute(command.data(), command.size());
    return {static_cast<int16_t>(report[0] | report[1] << 8), Bytes(report.begin() + 2, report.end())};
}

Bytes Head(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

Bytes Sm4Command(uint8_t direction, uint8_t mode, const Bytes& key, const Bytes& iv, const Bytes& data) {
    return Concat({{186, direction, mode, static_cast<uint8_t>(data.size())}, key, iv, data});
}

Bytes OpensslSm4(bool encrypt, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& data) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int produced = 0, last = 0;
    EVP_CipherInit_ex(context, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr,
                      encrypt);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, out.data(), &produced, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(context, out.data() + produced, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<size_t>(produced + last));
    return out;
}

Bytes OpensslSm3(const Bytes& data) {
    Bytes digest(32);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr);
    return digest;
}

Bytes UpdateCommand(uint8_t session, const Bytes& data) {
    return Concat({194, session, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)}, data);
}

uint8_t Open(vkey::Key& key) {
    Answer answer = Execute(key, {193});
    EXPECT_EQ(answer.status, 0);
    return answer.data[0];
}

TEST(VirtualKeySm4, AnswersAsOpensslComputesAndKeepsNothing) {
    vkey::Key key;
    vkey::json before = key.ToJson();
    Bytes sm4Key = Pattern(16, 1), iv = Pattern(16, 2);
    for (uint8_t mode : {0, 1}) {
        for (size_t length : {16u, 48u, 128u}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " length " << length);
            Bytes data = Pattern(length, 3);
            Bytes expected = OpensslSm4(true, mode == 1, sm4Key, iv, data);
            Answer encrypted = Execute(key, Sm4Command(0, mode, sm4Key, iv, data));
            ASSERT_EQ(encrypted.status, 0);
            EXPECT_EQ(Head(encrypted.data, length), expected);
            Answer decrypted = Execute(key, Sm4Command(1, mode, sm4Key, iv, expected));
            ASSERT_EQ(decrypted.status, 0);
            EXPECT_EQ(Head(decrypted.data, length), data);
        }
    }
    // The standard's block, in ECB with whatever IV bytes.
    Bytes standard = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    Answer vector = Execute(key, Sm4Command(0, 0, standard, Bytes(16, 0x77), standard));
    EXPECT_EQ(Head(vector.data, 16), Bytes({0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e, 0x86, 0xb3, 0xe9, 0x4f,
                                            0x53, 0x6e, 0x42, 0x46}));
    EXPECT_EQ(key.ToJson(), before);
}

TEST(VirtualKeySm4, RefusesMalformedCommands) {
    vkey::Key key;
    Bytes k(16, 1), iv(16, 2), block(16, 3);
    struct Case {
        Bytes command;
        int16_t status;
    } cases[] = {
        {Sm4Command(2, 0, k, iv, block), -913},
        {Sm4Command(0, 2, k, iv, block), -913},
        {Sm4Command(0, 0, k, iv, Bytes(144, 1)), -912},
        {Sm4Command(0, 0, k, iv, Bytes(17, 1)), -912},
        {Sm4Command(0, 0, k, iv, Bytes()), -912},
        {Head(Sm4Command(0, 0, k, iv, block), 40), -912},  // data cut short
        {{186, 0, 0}, -912},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Execute(key, cases[i].command).status, cases[i].status) << i;
    }
}

TEST(VirtualKeyHash, SessionsHashIndependentlyAndEndAtFinal) {
    vkey::Key key;
    uint8_t a = Open(key), b = Open(key);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    Bytes dataA = Pattern(400, 5), dataB = Pattern(10, 6);
    EXPECT_EQ(Execute(key, UpdateCommand(a, Head(dataA, 192))).status, 0);
    EXPECT_EQ(Execute(key, UpdateCommand(b, dataB)).status, 0);
    // The running state survives the key being saved and loaded between two commands.
    key = vkey::Key::FromJson(key.ToJson());
    EXPECT_EQ(Execute(key, UpdateCommand(a, Bytes(dataA.begin() + 192, dataA.begin() + 384))).status, 0);
    EXPECT_EQ(Execute(key, UpdateCommand(a, Bytes(dataA.begin() + 384, dataA.end()))).status, 0);
    Answer finalA = Execute(key, {195, a});
    ASSERT_EQ(finalA.status, 0);
    EXPECT_EQ(Head(finalA.data, 32), OpensslSm3(dataA));
    EXPECT_EQ(Head(Execute(key, {195, b}).data, 32), OpensslSm3(dataB));
    EXPECT_EQ(Execute(key, {195, a}).status, -116);
    EXPECT_EQ(Execute(key, UpdateCommand(b, dataB)).status, -116);
    EXPECT_TRUE(key.State().hashSessions.empty());
}

TEST(VirtualKeyHash, RefusesBadUpdatesAndUnknownSessions) {
    vkey::Key key;
    uint8_t session = Open(key);
    EXPECT_EQ(Execute(key, UpdateCommand(session, Bytes(193, 1))).status, -912);
    EXPECT_EQ(Execute(key, UpdateCommand(session, Bytes())).status, -912);
    EXPECT_EQ(Execute(key, {194, session, 10, 0, 1, 2}).status, -912);  // shorter than its length says
    EXPECT_EQ(Execute(key, UpdateCommand(0, Bytes(5, 1))).status, -116);   // 0 is never handed out
    EXPECT_EQ(Execute(key, UpdateCommand(99, Bytes(5, 1))).status, -116);
    EXPECT_EQ(Execute(key, {195, 99}).status, -116);
    EXPECT_EQ(Execute(key, {195}).status, -912);
    EXPECT_EQ(Execute(key, UpdateCommand(session, Bytes(192, 1))).status, 0);
}

// Eight sessions at most: a ninth open drops the session opened longest ago.
TEST(VirtualKeyHash, OpeningBeyondEightDropsTheOldestSession) {
    vkey::Key key;
    std::vector<uint8_t> sessions;
    for (int i = 0; i < 8; ++i) sessions.push_back(Open(key));
    EXPECT_EQ(Execute(key, {195, sessions[3]}).status, 0);  // finishing one frees a place
    uint8_t ninth = Open(key);
    EXPECT_EQ(key.State().hashSessions.size(), 8u);
    for (uint8_t s : sessions) {
        if (s == sessions[3]) continue;
        EXPECT_EQ(Execute(key, UpdateCommand(s, {1})).status, 0) << int(s);
    }
    uint8_t tenth = Open(key);
    EXPECT_EQ(Execute(key, UpdateCommand(sessions[0], {1})).status, -116);
    for (uint8_t s : {sessions[1], sessions[2], sessions[4], ninth, tenth})
        EXPECT_EQ(Execute(key, UpdateCommand(s, {1})).status, 0) << int(s);
}

// Numbers go round 1..255; a session still unfinished when its number comes
// round again (254 opens later) is dropped, even with few sessions open.
TEST(VirtualKeyHash, NumbersWrapAndAnAbandonedSessionLosesItsNumber) {
    vkey::Key key;
    uint8_t abandoned = Open(key);
    ASSERT_EQ(Execute(key, UpdateCommand(abandoned, {1, 2, 3})).status, 0);
    for (int i = 0; i < 254; ++i) {
        uint8_t s = Open(key);
        EXPECT_NE(s, 0);
        ASSERT_EQ(Execute(key, {195, s}).status, 0);
    }
    uint8_t reused = Open(key);
    EXPECT_EQ(reused, abandoned);
    Answer fresh = Execute(key, {195, reused});
    EXPECT_EQ(Head(fresh.data, 32), OpensslSm3({}));  // a new session, not the abandoned one
    EXPECT_EQ(Open(key), 2);
}

}  // namespace
