// The RSA forms skftool reads and writes with libcrypto: key files, the key's
// public- and private-key records, PEM, DigestInfo, and a key pair wrapped for a
// container the way a provisioning tool wraps it.
#include "rsa_formats.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>

#include "api.h"
#include "commands.h"
#include "output.h"

namespace skftool {

namespace {

// SM4 takes a 128-bit key, so 16 random bytes are exactly one key.
constexpr size_t kSessionKeySize = 16;
constexpr size_t kSm4Block = 16;

}  // namespace

// Returns the error instead of throwing it, so the `throw` stays visible at the call. Failures
// inside libcrypto end with kExitSkfFailed, while input that cannot be used is reported as a usage
// error.
ToolError CryptoFailure(const std::string& what) { return ToolError(kExitSkfFailed, what); }

// Keys in files are PEM, or DER when they do not look like PEM.
Pkey ReadKeyFile(const char* command, const std::string& path, bool privateKey) {
    std::vector<uint8_t> bytes = ReadFileBytes(command, path);
    // The BIO reads from `bytes` in place, so the vector must stay unchanged until parsing is
    // over.
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw CryptoFailure("out of memory");
    // With no passphrase callback, libcrypto's default one asks on the terminal when the PEM
    // private key is encrypted.
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key) {
        // The d2i functions advance the pointer they are given, so they get a separate variable.
        const unsigned char* der = bytes.data();
        key = privateKey ? d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size()))
                         : d2i_PUBKEY(nullptr, &der, static_cast<long>(bytes.size()));
    }
    // A parsed key holds its own copy of the values. Clearing comes before the two rejections
    // below, so a refused file does not leave its bytes in memory either.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key)
        throw UsageError(std::string(command) + ": " + path + " is not a " + (privateKey ? "private" : "public") +
                         " key");
    // The key is still a raw pointer here and has to be freed by hand before the throw. RSA-PSS
    // keys are refused as well, because their type name is "RSA-PSS".
    if (!EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        throw UsageError(std::string(command) + ": " + path + " is not an RSA key");
    }
    return Pkey(key);
}

namespace {

// A big-endian value of exactly `size` bytes; false when it does not fit.
bool KeyValue(const EVP_PKEY* key, const char* name, uint8_t* out, size_t size) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which this function then
    // owns.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return false;
    // BN_bn2binpad pads with leading zeros and returns -1 when the number is too long. The
    // exponent 65537 in 4 bytes becomes 00 01 00 01.
    bool fits = BN_bn2binpad(value, out, static_cast<int>(size)) == static_cast<int>(size);
    // Private values pass through here too, so the number is wiped as it is freed.
    BN_clear_free(value);
    return fits;
}

}  // namespace

RSAPUBLICKEYBLOB PublicRecordOf(const EVP_PKEY* key, const std::string& origin) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    // The length tests come first because they bound the write into Modulus. The modulus starts at
    // the front of the field: a 1024-bit key fills 128 bytes and leaves the rest zero, and a
    // 2047-bit key is refused because it is not whole bytes.
    if (blob.BitLen % 8 != 0 || blob.BitLen / 8 > sizeof blob.Modulus ||
        !KeyValue(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, blob.BitLen / 8) ||
        !KeyValue(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent))
        throw ToolError(kExitUsage, origin + ": the key does not fit an RSA public-key record");
    return blob;
}

// The private-key record of a 2048-bit key, as the import expects it.
void PrivateRecordOf(const EVP_PKEY* key, const std::string& origin, RSAPRIVATEKEYBLOB& record) {
    // The caller owns the record and, after a successful return, has the private key in it
    // unencrypted. Clearing it is the caller's task.
    std::memset(&record, 0, sizeof record);
    record.AlgID = SGD_RSA;
    record.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    // Primes, CRT exponents and the coefficient are half as long as the modulus: 2048 / 16 = 128
    // bytes.
    constexpr size_t kHalf = kRsaBits / 16;
    // The chain stops at the first value that is absent or too long, so a key without its CRT
    // values fails here even when n, e and d are present.
    bool ok = record.BitLen == kRsaBits &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_N, record.Modulus, kRsaBits / 8) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_E, record.PublicExponent, sizeof record.PublicExponent) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_D, record.PrivateExponent, kRsaBits / 8) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_FACTOR1, record.Prime1, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_FACTOR2, record.Prime2, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, record.Prime1Exponent, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, record.Prime2Exponent, kHalf) &&
              KeyValue(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, record.Coefficient, kHalf);
    // Some private values may already have been copied when a later one fails, so the whole record
    // is wiped before the throw.
    if (!ok) {
        OPENSSL_cleanse(&record, sizeof record);
        throw ToolError(kExitUsage, origin + ": the key must be a 2048-bit RSA key with its CRT values");
    }
}

// An OpenSSL key made from a public-key record.
Pkey PublicKeyOf(const RSAPUBLICKEYBLOB& blob) {
    // Reads the modulus from the front of the field, matching how PublicRecordOf lays it out.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(blob.Modulus, static_cast<int>(blob.BitLen / 8), nullptr),
                                                  BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(blob.PublicExponent, 4, nullptr), BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        throw CryptoFailure("cannot build the public key");
    // The builder refers to n and e until this call turns them into a parameter array, so both
    // must still be alive here.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw CryptoFailure("cannot build the public key");
    return Pkey(key);
}

// SubjectPublicKeyInfo, the form `openssl` reads with -pubin.
std::string PublicKeyPem(const RSAPUBLICKEYBLOB& blob) {
    Pkey key = PublicKeyOf(blob);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw CryptoFailure("cannot encode the public key");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into the string before
    // the BIO is freed on return.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string PublicKeyText(const RSAPUBLICKEYBLOB& blob) {
    std::ostringstream text;
    text << "RSA public key, " << blob.BitLen << " bits\n"
         << "modulus:  " << ToHex(blob.Modulus, blob.BitLen / 8) << '\n'
         << "exponent: " << ToHex(blob.PublicExponent, sizeof blob.PublicExponent) << '\n';
    return text.str();
}

const HashKind& ChooseHash(const char* command, const std::string& name) {
    // The table is static, so the reference handed out stays valid for the rest of the program.
    static const HashKind kinds[] = {
        {"sha256", EVP_sha256,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
        {"sm3", EVP_sm3,
         {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    };
    // Names are compared exactly: "SHA256" is not accepted.
    for (const HashKind& kind : kinds)
        if (name == kind.name) return kind;
    throw UsageError(std::string(command) + ": --hash must be sha256 or sm3, not \"" + name + "\"");
}

// What the key signs: the DigestInfo of the file's hash. The library adds only
// the padding, so the tool says which hash it was.
std::vector<uint8_t> DigestInfoOf(const HashKind& hash, const std::vector<uint8_t>& message) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, hash.md(), nullptr) != 1)
        throw CryptoFailure(std::string("cannot compute ") + hash.name);
    // Works on a copy, since the table's prefix is shared by later calls. For sha256 the result is
    // 19 + 32 = 51 bytes, for sm3 18 + 32 = 50.
    std::vector<uint8_t> info = hash.digestInfoPrefix;
    info.insert(info.end(), digest, digest + length);
    return info;
}

WrappedKeyPair WrapForContainer(const RSAPUBLICKEYBLOB& wrappingKey, const RSAPRIVATEKEYBLOB& record) {
    uint8_t sessionKey[kSessionKeySize];
    // Rounds the record up to whole cipher blocks: 100 bytes would give 115 / 16 * 16 = 112, while
    // 112 stays 112. The added bytes are zero.
    std::vector<uint8_t> plain((sizeof record + kSm4Block - 1) / kSm4Block * kSm4Block, 0);
    WrappedKeyPair result;
    // From here failures are collected in `ok` instead of being thrown on the spot, so that the
    // clearing at the end runs before the error is raised.
    bool ok = RAND_bytes(sessionKey, sizeof sessionKey) == 1;
    if (ok) {
        Pkey key = PublicKeyOf(wrappingKey);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
        // An RSA ciphertext is as long as the modulus, 256 bytes for a 2048-bit key. The
        // encryption takes this as the room available and writes back the length used.
        size_t length = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        result.wrappedKey.resize(length);
        ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_encrypt(ctx.get(), result.wrappedKey.data(), &length, sessionKey, sizeof sessionKey) == 1;
        result.wrappedKey.resize(length);
    }
    if (ok) {
        // The private record is copied into the work buffer after the session key has been
        // wrapped, so a failure there leaves no copy of it.
        std::memcpy(plain.data(), &record, sizeof record);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        result.encryptedRecord.resize(plain.size());
        int written = 0, tail = 0;
        ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, sessionKey, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
             EVP_EncryptUpdate(ctx.get(), result.encryptedRecord.data(), &written, plain.data(),
                               static_cast<int>(plain.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx.get(), result.encryptedRecord.data() + written, &tail) == 1;
    }
    // The session key and the plain record are wiped on success and failure alike, before the
    // result is judged.
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) throw CryptoFailure("cannot wrap the key pair");
    return result;
}


}  // namespace skftool
