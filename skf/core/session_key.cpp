// Session-key handles and the one SM4 command: what the symmetric functions, the
// MAC, key agreement and session-key wrapping all build on.
#include "skf/core/session_key.h"

#include <cstring>
#include <new>

#include "skf/core/command.h"
#include "skf/core/secrets.h"
#include "skf/core/size_protocol.h"

namespace tolvex::skf {
namespace {

constexpr uint8_t kOpSm4 = 186;
constexpr uint8_t kDirectionEncrypt = 0;
constexpr uint8_t kDirectionDecrypt = 1;
constexpr uint8_t kModeEcb = 0;
constexpr uint8_t kModeCbc = 1;
constexpr ULONG kSm4KeySize = 16;
constexpr ULONG kHmacKeySize = 32;
constexpr int kStatusSize = 2;

// Key bytes a session key of this algorithm holds; 0 for an algorithm it cannot have.
ULONG KeyLengthOf(ULONG algId) {
    switch (algId) {
        case SGD_SM4_ECB:
        case SGD_SM4_CBC: return kSm4KeySize;
        case SGD_HMAC_KEY: return kHmacKeySize;
        default: return 0;
    }
}

}  // namespace

// The key bytes are copied into the handle, so the caller may wipe its own copy as soon as this
// returns. The new handle belongs to the caller.
ULONG MakeSessionKey(DeviceContext* device, const uint8_t* key, ULONG algId, HANDLE* out) noexcept {
    if (!device) return SAR_INVALIDHANDLEERR;
    // A length of 0 marks an unsupported algorithm and is refused before anything is allocated, so
    // the copy below runs with 16 or 32 bytes.
    ULONG keyLength = KeyLengthOf(algId);
    if (!key || !out || keyLength == 0) return SAR_INVALIDPARAMERR;
    auto* context = new (std::nothrow) SessionKeyContext;
    if (!context) return SAR_MEMORYERR;
    context->device = device;
    context->keyLength = keyLength;
    context->algId = algId;
    context->cbc = algId == SGD_SM4_CBC;
    std::memcpy(context->key, key, keyLength);
    *out = context;
    return SAR_OK;
}

ULONG CryptSm4(HANDLE hKey, const BYTE* input, ULONG inputLength, BYTE* output, ULONG* outputLength,
               bool encrypt) noexcept {
    SessionKeyContext* key = AsContext<SessionKeyContext>(hKey);
    if (!key) return SAR_INVALIDHANDLEERR;
    // A handle serves one direction at a time: one set up for encryption is refused here when
    // asked to decrypt.
    if (!key->initialized || key->encrypting != encrypt) return SAR_NOTINITIALIZEERR;
    // 48 bytes pass, 40 fail because 8 are left over after two blocks. The upper bound also keeps
    // the length within its single byte and the answer within response. A size query must meet
    // these rules too, with a non-null input.
    if (inputLength == 0 || inputLength > kSm4MaxCommandData || !input || inputLength % kSm4BlockSize != 0 ||
        !outputLength)
        return SAR_INVALIDPARAMERR;
    if (ULONG answer = SAR_OK; !HasRoom(inputLength, output, outputLength, answer)) return answer;
    // Key and IV travel with each command, and the IV is sent in ECB mode as well.
    SecretFrame frame(kOpSm4);
    frame.Byte(encrypt ? kDirectionEncrypt : kDirectionDecrypt)
        .Byte(key->cbc ? kModeCbc : kModeEcb)
        .Byte(static_cast<uint8_t>(inputLength))
        .Bytes(key->key, kSm4KeySize)
        .Bytes(key->iv, kSm4BlockSize)
        .Bytes(input, inputLength);
    uint8_t response[kStatusSize + kSm4MaxCommandData];
    WipeOnExit wipeResponse(response, sizeof response);
    // The answer is as long as the input plus the status: 48 bytes in, 50 back.
    ULONG code = Transfer(key->device, frame, response, kStatusSize + static_cast<int>(inputLength));
    if (code != SAR_OK) return code;
    // Copied after success alone, so a failed exchange leaves output and outputLength as they
    // were.
    std::memcpy(output, response + kStatusSize, inputLength);
    *outputLength = inputLength;
    return SAR_OK;
}

}  // namespace tolvex::skf
