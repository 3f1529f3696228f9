// SM3 digests computed on the key. The library keeps no hash state of its
// own: the key holds the running hash under a session number, every update
// goes straight to it in chunks of at most 192 bytes, and the final command
// returns the digest. With a signer's SM2 public key, DigestInit first
// computes the signer's Z on the key and starts the caller's hash with it.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "TolvexSKF.h"
#include "skf/core/boundary.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/openssl_errors.h"
#include "skf/core/size_protocol.h"
#include "skf/core/status.h"
#include "skf/sym/digest.h"
#include "skf/core/secrets.h"

using namespace tolvex::skf;

namespace {

constexpr uint8_t kOpHashOpen = 193;
constexpr uint8_t kOpHashUpdate = 194;
constexpr uint8_t kOpHashFinal = 195;
constexpr ULONG kHashChunkSize = 192;
constexpr int kStatusSize = 2;

// The signer preprocessing of SM2 signatures (GB/T 32918.2).
constexpr int kSm2CurveId = 1172;
static_assert(NID_sm2 == kSm2CurveId, "libcrypto's identifier of the SM2 curve");
constexpr ULONG kSm2KeyBits = 256;
constexpr ULONG kMaxSignerIdLength = 8191;  // its length in bits must fit the 16-bit ENTL
constexpr int kFieldSize = 32;
constexpr size_t kCoordinateOffset = 32;    // a 256-bit coordinate is right-aligned in its 64-byte field
constexpr size_t kCurveDataSize = 4 * kFieldSize;             // a, b, Gx, Gy
constexpr size_t kZBlockSize = kCurveDataSize + 2 * kFieldSize;  // ... then the signer's x, y

ULONG OpenHash(DeviceContext* device, uint8_t* session) {
    CommandFrame frame(kOpHashOpen);
    uint8_t response[kStatusSize + 1];
    ULONG code = Transfer(device, frame, response, sizeof response);
    if (code == SAR_OK) *session = response[kStatusSize];
    return code;
}

// The data may be HMAC pad bytes, which are derived from a key.
ULONG SendHashChunk(const HashContext& hash, const BYTE* data, ULONG size) {
    SecretFrame frame(kOpHashUpdate);
    frame.Byte(hash.session).Le16(static_cast<uint16_t>(size)).Bytes(data, size);
    uint8_t response[kStatusSize];
    return Transfer(hash.device, frame, response, sizeof response);
}

// a, b, Gx and Gy of the SM2 curve, each 32 bytes big-endian, as libcrypto has them.
bool GatherCurveData(uint8_t* out) {
    OpensslErrorScope errors;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(kSm2CurveId);
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* gx = BN_new();
    BIGNUM* gy = BN_new();
    bool ok = group && context && p && a && b && gx && gy && EC_GROUP_get_curve_GFp(group, p, a, b, context) == 1;
    const EC_POINT* generator = ok ? EC_GROUP_get0_generator(group) : nullptr;
    ok = ok && generator && EC_POINT_get_affine_coordinates_GFp(group, generator, gx, gy, context) == 1;
    const BIGNUM* values[] = {a, b, gx, gy};
    for (size_t i = 0; ok && i < 4; ++i) ok = BN_bn2binpad(values[i], out + i * kFieldSize, kFieldSize) == kFieldSize;
    for (BIGNUM* number : {p, a, b, gx, gy}) BN_free(number);
    BN_CTX_free(context);
    EC_GROUP_free(group);
    return ok;
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || x || y) on the open hash handle.
// Every failure is SAR_FAIL, whatever its cause.
ULONG ComputeSignerZ(HANDLE hash, const ECCPUBLICKEYBLOB& publicKey, BYTE* id, ULONG idLength, uint8_t* z) {
    uint8_t block[kZBlockSize];
    WipeOnExit wipeBlock(block, sizeof block);
    if (!GatherCurveData(block)) return SAR_FAIL;
    std::memcpy(block + kCurveDataSize, publicKey.XCoordinate + kCoordinateOffset, kFieldSize);
    std::memcpy(block + kCurveDataSize + kFieldSize, publicKey.YCoordinate + kCoordinateOffset, kFieldSize);
    BYTE entl[2] = {static_cast<BYTE>(idLength >> 5), static_cast<BYTE>((idLength * 8) & 0xFF)};
    ULONG zLength = kSm3DigestSize;
    bool ok = SKF_DigestUpdate(hash, entl, sizeof entl) == SAR_OK && SKF_DigestUpdate(hash, id, idLength) == SAR_OK &&
              SKF_DigestUpdate(hash, block, sizeof block) == SAR_OK &&
              SKF_DigestFinal(hash, z, &zLength) == SAR_OK && zLength == kSm3DigestSize;
    return ok ? SAR_OK : SAR_FAIL;
}

void CloseAndForget(HANDLE* handle) {
    SKF_CloseHandle(*handle);
    *handle = nullptr;
}

// The rest of DigestInit when a public key is given: *out holds the hash just
// opened, which computes Z and is closed; a fresh hash that has taken in Z
// replaces it. No handle is left behind on failure.
ULONG StartWithSignerZ(DEVHANDLE device, const ECCPUBLICKEYBLOB& publicKey, BYTE* id, ULONG idLength, HANDLE* out) {
    if (!id || idLength == 0 || idLength > kMaxSignerIdLength || publicKey.BitLen != kSm2KeyBits) {
        CloseAndForget(out);
        return SAR_INVALIDPARAMERR;
    }
    uint8_t z[kSm3DigestSize];
    WipeOnExit wipeZ(z, sizeof z);
    ULONG code = ComputeSignerZ(*out, publicKey, id, idLength, z);
    CloseAndForget(out);
    if (code != SAR_OK) return code;
    code = SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, out);
    if (code != SAR_OK) return code;
    code = SKF_DigestUpdate(*out, z, sizeof z);
    if (code != SAR_OK) CloseAndForget(out);
    return code;
}

}  // namespace

namespace tolvex::skf {

ULONG DeviceSm3(DEVHANDLE device, const uint8_t* data, size_t length, uint8_t* digest) noexcept {
    HANDLE hash = nullptr;
    ULONG code = SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash);
    if (code != SAR_OK) return code;
    // A buffer longer than one call can take goes in pieces that keep the 192-byte chunking.
    constexpr size_t kLargestPiece = (ULONG{0xFFFFFFFF} / kHashChunkSize) * kHashChunkSize;
    for (size_t offset = 0; code == SAR_OK && offset < length; offset += kLargestPiece) {
        ULONG piece = static_cast<ULONG>(std::min(length - offset, kLargestPiece));
        code = SKF_DigestUpdate(hash, const_cast<uint8_t*>(data) + offset, piece);
    }
    ULONG digestLength = kSm3DigestSize;
    if (code == SAR_OK) code = SKF_DigestFinal(hash, digest, &digestLength);
    SKF_CloseHandle(hash);
    return code;
}

}  // namespace tolvex::skf

extern "C" {

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                     HANDLE* phHash) noexcept {
    return Boundary([&]() -> ULONG {
        DeviceContext* device = AsContext<DeviceContext>(hDev);
        if (!device) return SAR_INVALIDHANDLEERR;
        if (ulAlgID != SGD_SM3 || !phHash) return SAR_INVALIDPARAMERR;
        uint8_t session = 0;
        ULONG code = OpenHash(device, &session);
        if (code != SAR_OK) return code;
        auto* hash = new (std::nothrow) HashContext;
        if (!hash) return SAR_MEMORYERR;
        hash->device = device;
        hash->session = session;
        hash->active = true;
        *phHash = hash;
        if (!pPubKey) return SAR_OK;
        return StartWithSignerZ(hDev, *pPubKey, pucID, ulIDLen, phHash);
    });
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) noexcept {
    return Boundary([&]() -> ULONG {
        HashContext* hash = AsContext<HashContext>(hHash);
        if (!hash) return SAR_INVALIDHANDLEERR;
        if (!hash->active) return SAR_NOTINITIALIZEERR;
        if (!pbData && ulDataLen != 0) return SAR_INVALIDPARAMERR;
        for (ULONG offset = 0; offset < ulDataLen;) {
            ULONG size = std::min(ulDataLen - offset, kHashChunkSize);
            ULONG code = SendHashChunk(*hash, pbData + offset, size);
            if (code != SAR_OK) return code;
            offset += size;
        }
        return SAR_OK;
    });
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) noexcept {
    return Boundary([&]() -> ULONG {
        HashContext* hash = AsContext<HashContext>(hHash);
        if (!hash) return SAR_INVALIDHANDLEERR;
        if (!hash->active) return SAR_NOTINITIALIZEERR;
        if (!pulHashLen) return SAR_INVALIDPARAMERR;
        if (ULONG answer = SAR_OK; !HasRoom(kSm3DigestSize, pHashData, pulHashLen, answer)) return answer;
        CommandFrame frame(kOpHashFinal);
        frame.Byte(hash->session);
        // The inner hash of an HMAC comes back here; it is as secret as the key.
        uint8_t response[kStatusSize + kSm3DigestSize];
        WipeOnExit wipeResponse(response, sizeof response);
        ULONG code = Transfer(hash->device, frame, response, sizeof response);
        if (code != SAR_OK) return code;
        std::memcpy(pHashData, response + kStatusSize, kSm3DigestSize);
        *pulHashLen = kSm3DigestSize;
        hash->active = false;
        return SAR_OK;
    });
}

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) noexcept {
    return Boundary([&]() -> ULONG {
        if (!pulHashLen) return SAR_INVALIDPARAMERR;
        if (!pbHashData) {
            *pulHashLen = kSm3DigestSize;
            return SAR_OK;
        }
        ULONG code = SKF_DigestUpdate(hHash, pbData, ulDataLen);
        if (code != SAR_OK) return code;
        return SKF_DigestFinal(hHash, pbHashData, pulHashLen);
    });
}

}  // extern "C"
