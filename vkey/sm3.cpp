// SM3 as published in GB/T 32905: 512-bit blocks, Merkle-Damgard with the same
// length padding as SHA-256.
#include "vkey/sm3.h"

#include <algorithm>
#include <stdexcept>

#include "codec.h"

namespace vkey {

namespace {

constexpr std::array<uint32_t, 8> kInitialValue = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                                   0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

uint32_t Rotl(uint32_t x, unsigned n) {
    n %= 32;
    return n == 0 ? x : (x << n | x >> (32 - n));
}

uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

uint32_t LoadBe(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void StoreBe(uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

Sm3::Sm3() : v_(kInitialValue) {}

void Sm3::Compress(const uint8_t* block) {
    uint32_t w[68];
    uint32_t w1[64];
    for (int j = 0; j < 16; ++j) w[j] = LoadBe(block + 4 * j);
    for (int j = 16; j < 68; ++j)
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

    uint32_t a = v_[0], b = v_[1], c = v_[2], d = v_[3], e = v_[4], f = v_[5], g = v_[6], h = v_[7];
    for (int j = 0; j < 64; ++j) {
        uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
        uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
        uint32_t ss2 = ss1 ^ Rotl(a, 12);
        uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    v_[0] ^= a; v_[1] ^= b; v_[2] ^= c; v_[3] ^= d;
    v_[4] ^= e; v_[5] ^= f; v_[6] ^= g; v_[7] ^= h;
}

void Sm3::Update(const uint8_t* data, size_t length) {
    length_ += length;
    while (length > 0) {
        size_t take = std::min(length, kBlockSize - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        length -= take;
        if (pending_.size() == kBlockSize) {
            Compress(pending_.data());
            pending_.clear();
        }
    }
}

std::array<uint8_t, Sm3::kDigestSize> Sm3::Final() const {
    Sm3 copy = *this;
    uint64_t bits = length_ * 8;
    uint8_t padding[kBlockSize + 8] = {0x80};
    size_t padLength = (pending_.size() < 56 ? 56 : 120) - pending_.size();
    copy.Update(padding, padLength);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    copy.Update(lengthBytes, 8);

    std::array<uint8_t, kDigestSize> digest;
    for (int i = 0; i < 8; ++i) StoreBe(copy.v_[i], digest.data() + 4 * i);
    return digest;
}

nlohmann::json Sm3::ToJson() const { return nlohmann::json::parse(ToJsonText()); }

// Written by hand: a hash session is saved after every chunk in standalone mode.
std::string Sm3::ToJsonText() const {
    uint8_t chain[32];
    for (int i = 0; i < 8; ++i) StoreBe(v_[i], chain + 4 * i);
    return "{\"chain\":\"" + ToHex(chain, sizeof chain) + "\",\"pending\":\"" + ToHex(pending_) +
           "\",\"length\":" + std::to_string(length_) + "}";
}

Sm3 Sm3::FromJson(const nlohmann::json& j) {
    Sm3 sm3;
    std::vector<uint8_t> chain = FromHex(j.at("chain").get<std::string>());
    sm3.pending_ = FromHex(j.at("pending").get<std::string>());
    sm3.length_ = j.at("length").get<uint64_t>();
    if (chain.size() != 32 || sm3.pending_.size() >= kBlockSize || sm3.length_ % kBlockSize != sm3.pending_.size())
        throw std::invalid_argument("inconsistent SM3 state");
    for (int i = 0; i < 8; ++i) sm3.v_[i] = LoadBe(chain.data() + 4 * i);
    return sm3;
}

}  // namespace vkey
