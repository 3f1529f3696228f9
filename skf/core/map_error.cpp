#include "channel/frame.h"
#include "skf/core/status.h"

namespace tolvex::skf {

ULONG MapError(int result) noexcept {
    if (result == 0) return SAR_OK;
    switch (result) {
        case -24: return SAR_PIN_INCORRECT;
        case -25: return SAR_NOTSUPPORTYETERR;
        case -51: return SAR_DEVICE_REMOVED;
        case -67: return SAR_INDATALENERR;
        case -92: return SAR_DEVICE_REMOVED;
        case -97: return SAR_PIN_LOCKED;
        case -98: return SAR_PIN_INCORRECT;
        case -99: return SAR_USER_NOT_LOGGED_IN;
        case -110: return TOLVEX_SAR_KEY_STATUS_110;
        case -111: return TOLVEX_SAR_KEY_STATUS_111;
        case -112: return TOLVEX_SAR_KEY_STATUS_112;
        case -113: return TOLVEX_SAR_KEY_STATUS_113;
        case -114: return TOLVEX_SAR_KEY_STATUS_114;
        case -115: return TOLVEX_SAR_KEY_STATUS_115;
        case -116: return TOLVEX_SAR_KEY_STATUS_116;
        case tolvex::channel::kKeyBusy: return SAR_TIMEOUTERR;  // another caller kept the key past the bound
        case -911: return SAR_INVALIDPARAMERR;
        case -912: return SAR_INDATALENERR;
        case -913: return SAR_INVALIDPARAMERR;
        case -914: return SAR_MEMORYERR;
        default: return SAR_FAIL;  // positive values, -93, -94, -50 and unknown statuses
    }
}

}  // namespace tolvex::skf
