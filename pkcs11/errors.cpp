/*
 * Translates SKF result codes into the CK_RV codes a PKCS#11 caller expects, through one switch
 * that keeps no state. The context the caller passes decides just two cases, a bad data length and
 * the key's status 115; the others ignore it. A code without a case of its own ends as
 * CKR_DEVICE_ERROR, so a new SKF code needs a case here to be told apart.
 */
#include "errors.h"

namespace tolvex {

// The mapping is many to one: SAR_NO_ROOM and status 112 both give CKR_DEVICE_MEMORY, so the CKR
// alone does not lead back to the SKF code.
CK_RV CkrOfSar(ULONG sar, ErrorContext context) {
    switch (sar) {
    case SAR_OK: return CKR_OK;
    case SAR_PIN_INCORRECT: return CKR_PIN_INCORRECT;
    case SAR_PIN_LOCKED: return CKR_PIN_LOCKED;
    case SAR_PIN_INVALID: return CKR_PIN_INVALID;
    case SAR_PIN_LEN_RANGE: return CKR_PIN_LEN_RANGE;
    case SAR_USER_NOT_LOGGED_IN: return CKR_USER_NOT_LOGGED_IN;
    case SAR_USER_ALREADY_LOGGED_IN: return CKR_USER_ALREADY_LOGGED_IN;
    case SAR_USER_PIN_NOT_INITIALIZED: return CKR_USER_PIN_NOT_INITIALIZED;
    case SAR_USER_TYPE_INVALID: return CKR_USER_TYPE_INVALID;
    case SAR_DEVICE_REMOVED: return CKR_DEVICE_REMOVED;
    case SAR_MEMORYERR: return CKR_HOST_MEMORY;
    case SAR_BUFFER_TOO_SMALL: return CKR_BUFFER_TOO_SMALL;
    // Pin is treated like General here, since only decryption takes ciphertext as its input.
    case SAR_INDATALENERR: return context == ErrorContext::Decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    case SAR_INVALIDPARAMERR: return CKR_ARGUMENTS_BAD;
    case SAR_NOTSUPPORTYETERR: return CKR_FUNCTION_NOT_SUPPORTED;
    case SAR_KEYNOTFOUNTERR: return CKR_KEY_HANDLE_INVALID;
    case SAR_APPLICATION_NOT_EXISTS: return CKR_TOKEN_NOT_PRESENT;
    case SAR_NO_ROOM: return CKR_DEVICE_MEMORY;
    case SAR_HASHNOTEQUALERR: return CKR_SIGNATURE_INVALID;
    case SAR_TIMEOUTERR: return CKR_DEVICE_ERROR;
    case TOLVEX_SAR_KEY_STATUS_110: return CKR_OBJECT_HANDLE_INVALID;   // the object is gone from the key
    case TOLVEX_SAR_KEY_STATUS_111: return CKR_ATTRIBUTE_VALUE_INVALID; // already there
    case TOLVEX_SAR_KEY_STATUS_112: return CKR_DEVICE_MEMORY;           // no room
    case TOLVEX_SAR_KEY_STATUS_113: return CKR_USER_NOT_LOGGED_IN;      // device authentication missing
    case TOLVEX_SAR_KEY_STATUS_114: return CKR_DATA_LEN_RANGE;          // beyond the object
    case TOLVEX_SAR_KEY_STATUS_115:                                     // the key's check failed
        return context == ErrorContext::Decrypt ? CKR_ENCRYPTED_DATA_INVALID
               : context == ErrorContext::Pin   ? CKR_PIN_INCORRECT
                                                : CKR_SIGNATURE_INVALID;
    case TOLVEX_SAR_KEY_STATUS_116: return CKR_OPERATION_NOT_INITIALIZED;   // hash session dropped by the key
    // These two would end at default anyway.
    case SAR_FAIL:
    case SAR_UNKNOWNERR:
    default: return CKR_DEVICE_ERROR;
    }
}

}  // namespace tolvex
