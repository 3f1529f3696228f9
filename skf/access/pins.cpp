// Device authentication and PINs. The key checks every PIN and authentication
// value and keeps the login state; the library only carries them there, and
// wipes its copies in the frames afterwards.
#include <cstring>

#include "skf/core/boundary.h"
#include "skf/core/applications.h"
#include "skf/core/secrets.h"
#include "skf/core/command.h"
#include "skf/core/handles.h"
#include "skf/core/status.h"

using namespace tolvex::skf;

namespace {

// Frames here carry a 16-byte block, PINs with their lengths, a PIN type to ask about, or nothing
// beyond the opcode. Small helpers build the shared shapes, and the exported functions check
// arguments around them. Verifying a PIN and reading its counters first select the handle's
// application, because those frames name a PIN type but no application. SKF_ChangePIN runs
// SKF_VerifyPIN before its own command and relies on the handle test and selection made there.
// Retry counts from the key go back through the caller's pointer, beside the returned result.
constexpr uint8_t kOpVerifyPin = 181;
constexpr uint8_t kOpClearPinAuth = 183;
constexpr uint8_t kOpGetPinInfo = 187;
constexpr uint8_t kOpChangePin = 188;
constexpr uint8_t kOpChangeDevAuthKey = 207;
constexpr uint8_t kOpDevAuth = 208;
constexpr uint8_t kOpUnblockPin = 209;
constexpr uint8_t kOpClearSecureState = 210;

constexpr ULONG kAuthValueLength = 16;
constexpr int kPinInfoResponseLength = 5;  // status, maximum, remaining, default flag
constexpr int kRetryResponseLength = 3;    // status, retry count

// The type is later cast to one byte, so this test must come first: without it, a large value
// could be cut down to one that looks valid.
bool PinTypeValid(ULONG type) { return type == ADMIN_TYPE || type == USER_TYPE; }

// 208 and 207: sixteen bytes to the key, its verdict back.
ULONG SendAuthBlock(DEVHANDLE hDev, uint8_t opcode, const BYTE* block, ULONG length) {
    DeviceContext* device = AsContext<DeviceContext>(hDev);
    if (!device) return SAR_INVALIDHANDLEERR;
    // The length must match exactly, so 15 and 17 are both refused. It is not sent, since the key
    // expects a fixed size.
    if (!block || length != kAuthValueLength) return SAR_INVALIDPARAMERR;
    SecretFrame frame(opcode);
    frame.Bytes(block, kAuthValueLength);
    uint8_t response[2];
    return Transfer(device, frame, response, sizeof response);
}

// 181 and 188: a PIN of a type, counted; the key answers with a retry count.
ULONG SendPin(ApplicationContext* application, uint8_t opcode, ULONG type, const char* pin, size_t length,
              uint8_t* retryCount) {
    // The application must already be selected when this runs, as the frame says only which type
    // of PIN is meant. A 6-byte PIN makes the type, then 6, then the six characters without a NUL.
    SecretFrame frame(opcode);
    frame.Byte(static_cast<uint8_t>(type)).Byte(static_cast<uint8_t>(length)).Bytes(pin, length);
    uint8_t response[kRetryResponseLength];
    ULONG result = Transfer(DeviceOf(application), frame, response, sizeof response);
    *retryCount = response[2];
    return result;
}

// 210 and 183 carry no slot: which application they clear is the key's affair.
ULONG SendClear(HAPPLICATION hApplication, uint8_t opcode) {
    // The handle serves to reach the device; its slot is neither sent nor selected first.
    ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
    if (!application) return SAR_INVALIDHANDLEERR;
    CommandFrame frame(opcode);
    uint8_t response[2];
    return Transfer(DeviceOf(application), frame, response, sizeof response);
}

}  // namespace

extern "C" {

// The value goes to the key exactly as given; no challenge is fetched and nothing is computed from
// it here.
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) noexcept {
    return Boundary([&]() -> ULONG {
        return SendAuthBlock(hDev, kOpDevAuth, pbAuthData, ulLen);
    });
}

ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) noexcept {
    return Boundary([&]() -> ULONG {
        return SendAuthBlock(hDev, kOpChangeDevAuthKey, pbKeyValue, ulKeyLen);
    });
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        // Selection comes before these checks, so a call with a bad argument may already have
        // changed which application is selected.
        if (!PinTypeValid(ulPINType) || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
            return SAR_INVALIDPARAMERR;
        CommandFrame frame(kOpGetPinInfo);
        frame.Byte(static_cast<uint8_t>(ulPINType));
        // The first two bytes are the status. If the next three are 6, 4 and 1, the maximum is 6,
        // 4 tries remain and the default flag becomes TRUE.
        uint8_t response[kPinInfoResponseLength];
        ULONG result = Transfer(DeviceOf(application), frame, response, sizeof response);
        // The three outputs are written together after this test, so a failed query leaves the
        // caller's variables as they were.
        if (result != SAR_OK) return result;
        *pulMaxRetryCount = response[2];
        *pulRemainRetryCount = response[3];
        *pbDefaultPin = response[4] != 0 ? TRUE : FALSE;
        return SAR_OK;
    });
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = nullptr;
        ULONG selected = SelectApplicationOf(hApplication, &application);
        if (selected != SAR_OK) return selected;
        if (!szPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
        // A bad type has its own code here, while SKF_GetPINInfo answers the same mistake with
        // SAR_INVALIDPARAMERR. SKF_ChangePIN passes this code on.
        if (!PinTypeValid(ulPINType)) return SAR_USER_TYPE_INVALID;
        size_t length = BoundedLength(szPIN, kMaxPinLength);
        if (!LengthWithin(length, kMaxPinLength)) return SAR_INVALIDPARAMERR;
        uint8_t retryCount = 0;
        ULONG result = SendPin(application, kOpVerifyPin, ulPINType, szPIN, length, &retryCount);
        *pulRetryCount = retryCount;  // whatever the result: a wrong PIN's count is the point
        return result;
    });
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount) noexcept {
    return Boundary([&]() -> ULONG {
        // Null pointers are refused before the verification, so such a call does not use up a try
        // at the old PIN.
        if (!szNewPin || !pulRetryCount || !szOldPin) return SAR_INVALIDPARAMERR;
        // The key proves the old PIN by a verification just before the change.
        ULONG verified = SKF_VerifyPIN(hApplication, ulPINType, szOldPin, pulRetryCount);
        if (verified != SAR_OK) return verified;
        // By this point the old PIN has been verified and the caller's count written; refusing the
        // new PIN's length undoes neither.
        size_t length = BoundedLength(szNewPin, kMaxPinLength);
        if (!LengthWithin(length, kMaxPinLength)) return SAR_INVALIDPARAMERR;
        uint8_t retryCount = 0;
        // The plain cast is enough because SKF_VerifyPIN has just accepted this same handle.
        ULONG result = SendPin(static_cast<ApplicationContext*>(hApplication), kOpChangePin, ulPINType, szNewPin,
                               length, &retryCount);
        // If the change fails, the caller keeps the count from the verification: with 6 stored
        // there, 6 is still what it reads.
        if (result == SAR_OK) *pulRetryCount = retryCount;
        return result;
    });
}

// Both PINs travel in one command, so no separate verification comes before it as it does in
// SKF_ChangePIN.
ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                     ULONG* pulRetryCount) noexcept {
    return Boundary([&]() -> ULONG {
        ApplicationContext* application = AsContext<ApplicationContext>(hApplication);
        if (!application) return SAR_INVALIDHANDLEERR;
        if (!szAdminPIN || !szNewUserPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
        size_t adminLength = BoundedLength(szAdminPIN, kMaxPinLength);
        size_t userLength = BoundedLength(szNewUserPIN, kMaxPinLength);
        if (!LengthWithin(adminLength, kMaxPinLength) || !LengthWithin(userLength, kMaxPinLength))
            return SAR_INVALIDPARAMERR;
        SecretFrame frame(kOpUnblockPin);
        // Both lengths precede both PINs, since the key has no other mark to split them by. PINs
        // of 8 and 6 bytes give 8, 6 and then 14 characters, the administrator's first.
        frame.Byte(static_cast<uint8_t>(adminLength))
            .Byte(static_cast<uint8_t>(userLength))
            .Bytes(szAdminPIN, adminLength)
            .Bytes(szNewUserPIN, userLength);
        uint8_t response[kRetryResponseLength];
        ULONG result = Transfer(DeviceOf(application), frame, response, sizeof response);
        *pulRetryCount = response[2];
        return result;
    });
}

// This differs from TolvexSKF_ClearPINAuth only in the opcode, 210 against 183; what each one
// clears is decided in the key.
ULONG SKF_ClearSecureState(HAPPLICATION hApplication) noexcept {
    return Boundary([&]() -> ULONG { return SendClear(hApplication, kOpClearSecureState); });
}

ULONG TolvexSKF_ClearPINAuth(HAPPLICATION hApplication) noexcept {
    return Boundary([&]() -> ULONG { return SendClear(hApplication, kOpClearPinAuth); });
}

}  // extern "C"
