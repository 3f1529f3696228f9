// RSA-2048 in a key slot: key generation, the raw private-key operation and the
// import of a private key. Results are handed out by the output read (179).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "vkey/key.h"

namespace vkey {

namespace {

constexpr size_t kModulusSize = 256;          // RSA-2048
constexpr size_t kExponentSize = 4;           // e as the host sees it
constexpr size_t kFactorSize = kModulusSize / 2;
constexpr size_t kHalfSize = 128;             // a block travels in two halves
constexpr size_t kImportSize = kModulusSize * 2 + kExponentSize;   // n, d, e
constexpr size_t kMaxImportChunk = 128;
constexpr unsigned kPublicExponent = 65537;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

void Require(bool ok) {
    if (!ok) throw Failure(kInternalError);
}

Bn BnFrom(const Bytes& bytes) {
    Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    Require(bn != nullptr);
    return bn;
}

// A big-endian value of exactly `size` bytes, as the slot keeps it.
Bytes FixedWidth(const BIGNUM* value, size_t size) {
    Bytes bytes(size);
    Require(BN_bn2binpad(value, bytes.data(), static_cast<int>(size)) == static_cast<int>(size));
    return bytes;
}

Bytes KeyParam(const EVP_PKEY* pkey, const char* name, size_t size) {
    BIGNUM* raw = nullptr;
    Require(EVP_PKEY_get_bn_param(pkey, name, &raw) == 1);
    Bn value(raw);
    return FixedWidth(value.get(), size);
}

// The key type by its OID: OpenSSL then takes the provider's RSA directly, so
// an ENGINE the host program made the default for RSA (openssl -engine pkcs11
// in the process that also runs this key) never takes the key's own work.
constexpr const char* kRsaKeyType = "1.2.840.113549.1.1.1";

// A fresh RSA-2048 pair with e = 65537, CRT values included.
RsaKeyPair GenerateRsaPair() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyType, nullptr));
    Require(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(kModulusSize * 8)) == 1);
    Bn e(BN_new());
    Require(e != nullptr && BN_set_word(e.get(), kPublicExponent) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) == 1);
    EVP_PKEY* raw = nullptr;
    Require(EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    Pkey pkey(raw);

    RsaKeyPair pair;
    pair.n = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N, kModulusSize);
    pair.e = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E, kExponentSize);
    pair.d = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D, kModulusSize);
    pair.p = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, kFactorSize);
    pair.q = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, kFactorSize);
    pair.dp = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, kFactorSize);
    pair.dq = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, kFactorSize);
    pair.qinv = KeyParam(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, kFactorSize);
    return pair;
}

// The slot's pair as an OpenSSL private key. An imported pair has no CRT values;
// OpenSSL then works with d directly.
Pkey PrivateKeyOf(const RsaKeyPair& pair) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    Require(build != nullptr);
    Bn n = BnFrom(pair.n), e = BnFrom(pair.e), d = BnFrom(pair.d);
    Require(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1);
    Bn p, q, dp, dq, qinv;
    if (!pair.p.empty()) {
        p = BnFrom(pair.p), q = BnFrom(pair.q), dp = BnFrom(pair.dp), dq = BnFrom(pair.dq), qinv = BnFrom(pair.qinv);
        Require(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
                OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) == 1);
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyType, nullptr));
    EVP_PKEY* raw = nullptr;
    Require(params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1);
    return Pkey(raw);
}

// block^d mod n, the whole 256 bytes. A block not below the modulus is no input
// of this key.
Bytes ApplyPrivateKey(const RsaKeyPair& pair, const Bytes& block) {
    Bn input = BnFrom(block), n = BnFrom(pair.n);
    if (BN_cmp(input.get(), n.get()) >= 0) throw Failure(kBadParameter);
    Pkey pkey = PrivateKeyOf(pair);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    Require(ctx != nullptr && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1);
    Bytes result(kModulusSize);
    size_t length = result.size();
    Require(EVP_PKEY_decrypt(ctx.get(), result.data(), &length, block.data(), block.size()) == 1 &&
            length == kModulusSize);
    return result;
}

// An imported pair must be a working 2048-bit key: a full-length modulus, an odd
// e above 1, 0 < d < n, and (m^e)^d = m for a random m. A key that stored garbage
// would sign garbage for the rest of its life.
bool IsWorkingPair(const RsaKeyPair& pair) {
    Bn n = BnFrom(pair.n), e = BnFrom(pair.e), d = BnFrom(pair.d);
    if (BN_num_bits(n.get()) != static_cast<int>(kModulusSize * 8) || !BN_is_odd(e.get()) || BN_is_one(e.get()) ||
        BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0)
        return false;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn m(BN_new()), c(BN_new()), back(BN_new());
    Require(ctx && m && c && back && BN_rand_range(m.get(), n.get()) == 1 &&
            BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) == 1 &&
            BN_mod_exp(back.get(), c.get(), d.get(), n.get(), ctx.get()) == 1);
    return BN_cmp(m.get(), back.get()) == 0;
}

// A slot holds either SM2 pairs or an RSA pair: a new RSA pair replaces whatever
// key the slot held. Certificates are the host's to manage and stay.
void InstallRsaPair(KeySlot& slot, RsaKeyPair pair) {
    slot.signKey = Sm2KeyPair();
    slot.encryptKey = Sm2KeyPair();
    slot.rsaKey = std::move(pair);
    slot.occupied = true;
}

void Forget(Bytes& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// 222 slot: a new RSA-2048 pair in the slot; the output n (256) and e (4) waits
// for the output read, and the answer gives its length.
void GenerateRsaKeyPair(Key& key, const Request& request, Response& response) {
    KeySlot& slot = key.SlotAt(request.U8(1));
    key.RequireUserLogin();
    InstallRsaPair(slot, GenerateRsaPair());
    slot.lastOutput = slot.rsaKey.n;
    slot.lastOutput.insert(slot.lastOutput.end(), slot.rsaKey.e.begin(), slot.rsaKey.e.end());
    response.Put32le(static_cast<uint32_t>(slot.lastOutput.size()));
}

// 178 slot offset(16) 128 data(128): one half of a 256-byte block for the slot's
// private key. The half at offset 0 starts a block (and drops any earlier result);
// the half at 128 completes it and runs the operation. The answer gives the length
// of the result held: 0 after the first half, 256 after the second.
void PrivateKeyOperation(Key& key, const Request& request, Response& response) {
    uint16_t offset = request.U16le(2);
    uint8_t length = request.U8(4);
    if (length != kHalfSize) throw Failure(kMalformed);
    const uint8_t* half = request.Span(5, kHalfSize);
    if (offset != 0 && offset != kHalfSize) throw Failure(kBadParameter);
    KeySlot& slot = key.SlotAt(request.U8(1));
    key.RequireUserLogin();
    if (!slot.rsaKey.Present()) throw Failure(kNotFound);

    if (offset == 0) {
        Forget(slot.lastOutput);
        Forget(slot.rsaBlockInput);
        slot.rsaBlockInput.assign(half, half + kHalfSize);
        response.Put32le(0);
        return;
    }
    if (slot.rsaBlockInput.size() != kHalfSize) throw Failure(kOutOfRange);   // no first half
    Bytes block = std::move(slot.rsaBlockInput);
    slot.rsaBlockInput.clear();
    block.insert(block.end(), half, half + kHalfSize);
    slot.lastOutput = ApplyPrivateKey(slot.rsaKey, block);
    Forget(block);
    response.Put32le(static_cast<uint32_t>(slot.lastOutput.size()));
}

// 223 slot offset(16) n data(n): one chunk of the 516-byte string n, d, e. Chunks
// arrive in order (offset 0 starts over); the last one stores the pair if it works.
void ImportRsaKeyPair(Key& key, const Request& request, Response&) {
    uint16_t offset = request.U16le(2);
    uint8_t length = request.U8(4);
    if (length == 0 || length > kMaxImportChunk) throw Failure(kMalformed);
    const uint8_t* chunk = request.Span(5, length);
    KeySlot& slot = key.SlotAt(request.U8(1));
    key.RequireUserLogin();

    if (offset == 0) Forget(slot.rsaImportInput);
    if (offset != slot.rsaImportInput.size() || offset + length > kImportSize) {
        Forget(slot.rsaImportInput);
        throw Failure(kOutOfRange);
    }
    slot.rsaImportInput.insert(slot.rsaImportInput.end(), chunk, chunk + length);
    if (slot.rsaImportInput.size() < kImportSize) return;

    Bytes staged = std::move(slot.rsaImportInput);
    slot.rsaImportInput.clear();
    RsaKeyPair pair;
    pair.n.assign(staged.begin(), staged.begin() + kModulusSize);
    pair.d.assign(staged.begin() + kModulusSize, staged.begin() + 2 * kModulusSize);
    pair.e.assign(staged.begin() + 2 * kModulusSize, staged.end());
    Forget(staged);
    if (!IsWorkingPair(pair)) {
        Forget(pair.d);
        throw Failure(kBadParameter);
    }
    InstallRsaPair(slot, std::move(pair));
}

}  // namespace

void RegisterRsaHandlers(HandlerTable& table) {
    table[178] = PrivateKeyOperation;
    table[222] = GenerateRsaKeyPair;
    table[223] = ImportRsaKeyPair;
}

}  // namespace vkey
